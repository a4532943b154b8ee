/*
 * Profiles one app on a connected headset by running the device's simpleperf through adb and
 * turning its text output into result records. The three operations (classify, record,
 * kernel_overhead) begin with the same front steps: find adb, bind the backend to the headset,
 * check that simpleperf is there, and settle on a process name and pid. Each then runs its own
 * simpleperf command and hands the text to a parser that touches no device. Failures travel back
 * as SimpleperfError values, and an answer lacking the text a step is expected to print is
 * reported as a failure, not as zero results. Only record leaves something behind: a local data
 * file in a new folder, named in its result.
 */
#include "core/simpleperf.h"

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>

#include "adb/device.h"
#include "adb/path.h"
#include "adb/protocol/scratch.h"
#include "adb/runner.h"
#include "config/settings.h"
#include "utils/log.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::core::simpleperf {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::logger("simpleperf"); }

using utils::shell_quote;

// Lets grouped counts reach the number parser: "1,234,567" becomes "1234567". Commas are dropped
// wherever they stand, so grouping is not checked.
std::string without_commas(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ',') out.push_back(c);
  }
  return out;
}

// Plain comparisons instead of std::isspace, which depends on the locale and is undefined for a
// negative char, such as a UTF-8 byte where char is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at runs of whitespace, so no piece is empty. The pieces are views into `line`: the text
// behind it must outlive the returned vector.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// JSON has no infinity or NaN, so such a value is written as null. A rate over a duration of 0
// seconds is one way to get one.
nlohmann::ordered_json number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Every step runs through the chosen backend; `step` names it in a failure.
adb::DeviceRunner runner(const adb::Headset& adb) { return adb.runner(); }

// What a device step said when it failed: the device's own words bare,
// any other bridge error in its full text.
std::string said(const adb::AdbError& e) {
  return e.kind() == adb::AdbError::Kind::CommandFailed ? e.text() : e.message();
}

// An IoError means adb itself could not be run, so the message speaks of adb and leaves the step
// out. In every other case the step's name leads the text, as in "pidof failed: ...".
SimpleperfError step_failed(std::string_view step, const adb::AdbError& e) {
  if (e.kind() == adb::AdbError::Kind::IoError) {
    return SimpleperfError::adb_error("Failed to execute ADB: " + e.message());
  }
  return SimpleperfError::adb_error(std::string(step) + " failed: " + said(e));
}

// A step that ended 0 but printed none of what it always prints: no
// reading, so the device's words (both streams) or that it said nothing.
SimpleperfError no_reading(std::string_view step, std::string_view what, std::string_view out,
                           std::string_view err = {}) {
  std::string words_said;
  // Standard error comes first, as it is the likelier place for the cause. Each stream gives at
  // most 500 bytes, which keeps a long dump out of the error message.
  for (std::string_view part : {utils::trim(err), utils::trim(out)}) {
    if (part.empty()) continue;
    if (!words_said.empty()) words_said += "; ";
    words_said += std::string(part.substr(0, 500));
  }
  if (words_said.empty()) return SimpleperfError::adb_error(std::string(step) + " answered nothing");
  return SimpleperfError::adb_error(std::string(step) + " did not answer with " + std::string(what) +
                                    "; it said: " + words_said);
}

// Lines are trimmed before the comparison, so indentation does not matter, but a head in the
// middle of a line does not count. Callers use this to tell a real table or report from some other
// answer.
bool has_line_starting(std::string_view text, std::initializer_list<std::string_view> heads) {
  for (const std::string& raw : utils::split_lines(text)) {
    const std::string_view line = utils::trim(raw);
    for (std::string_view head : heads) {
      if (line.starts_with(head)) return true;
    }
  }
  return false;
}

// A step whose status is judged: its standard output, or the step's failure.
SpResult<std::string> judged(const adb::Headset& adb, std::string_view step, const std::vector<std::string>& args) {
  auto out = runner(adb).output(args);
  if (!out) return unexpected(step_failed(step, out.error()));
  return std::move(*out);
}

// A step whose status is read here.
SpResult<adb::DeviceRun> with_status(const adb::Headset& adb, std::string_view step,
                                     const std::vector<std::string>& args) {
  auto run = runner(adb).run_status(args);
  if (!run) return unexpected(step_failed(step, run.error()));
  // A cut run is turned into a failure here, so callers can judge `status` without looking at
  // `cut` themselves.
  if (run->cut) return unexpected(step_failed(step, adb::run_failure(*run)));
  return std::move(*run);
}

// `pidof`: status 1 with nothing said is "no such process"; any other
// failure is the device's.
SpResult<std::optional<std::uint32_t>> pid_of(const adb::Headset& adb, const std::string& package) {
  // There are three outcomes: an error when the device could not answer, an empty optional when
  // the process is not running, and a pid. The name is quoted because adb shell joins its
  // arguments into one line that the device's shell parses again.
  auto run = with_status(adb, "pidof", {"shell", "pidof", shell_quote(package)});
  if (!run) return unexpected(run.error());
  if (run->status == 1 && utils::trim(run->out()).empty() && utils::trim(run->err()).empty()) {
    return std::optional<std::uint32_t>();
  }
  if (!run->success()) return unexpected(step_failed("pidof", adb::run_failure(*run, adb.target.serial)));
  // Status 0 names the process: anything but a number is no reading.
  const std::optional<std::uint32_t> pid = parse_pid(run->out());
  if (!pid) return unexpected(no_reading("pidof", "a process id", run->out(), run->err()));
  return pid;
}

// The current time in UTC as 15 characters, such as "20250430_230133", which sorts by time and
// holds no character that is special in a file name.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// What the front steps hand to an operation: a headset that passed the device check, and the
// process to measure. The pid is the one read at that moment; it is not looked up again later.
struct Front {
  adb::Headset adb;
  std::string name;
  std::uint32_t pid = 0;
};

// The order matters: the path and the backend are needed to build the headset, the device check
// must pass before a process is looked up, and the first failure ends the sequence. `settings` and
// `backend` may themselves hold an error, which is reported here as an adb error.
SpResult<Front> front_steps(const SimpleperfOps::Settings& settings, const SimpleperfOps::Backend& backend,
                            const std::optional<std::string>& package, const std::optional<std::string>& device,
                            std::stop_token stop) {
  auto path = SimpleperfOps::get_adb_path(settings);
  if (!path) return unexpected(path.error());
  if (!backend) return unexpected(SimpleperfError::adb_error(backend.error().message()));
  // The chosen backend, bound to the chosen headset: a long record holds
  // only the lock of this command's own backend.
  std::shared_ptr<const adb::AdbBackend> chosen = *backend;
  // Without a chosen device the backend is used as it came; the device check then requires that
  // only one headset can be meant.
  if (device) chosen = std::shared_ptr<const adb::AdbBackend>((*backend)->with_device(*device));
  const adb::Headset adb{adb::AdbTarget{*path, device, std::move(stop)}, std::move(chosen)};
  if (auto ok = SimpleperfOps::check_device(adb); !ok) return unexpected(ok.error());
  auto proc = SimpleperfOps::resolve_process(adb, package);
  if (!proc) return unexpected(proc.error());
  return Front{adb, proc->first, proc->second};
}

std::string quoted_number(std::uint64_t n) { return shell_quote(std::to_string(n)); }

}  // namespace

// --- errors ------------------------------------------------------------------

std::string SimpleperfError::message() const {
  // A new Kind needs a case here and in debug(): a value without one falls through to the empty
  // string. IoError is the one kind whose text comes from `io_` instead of `payload_`.
  switch (kind_) {
    case Kind::NotAvailable: return "simpleperf not available on device: " + payload_;
    case Kind::NoDeviceConnected: return "No device connected";
    case Kind::NoRunningApp: return "No running app found and no --app specified";
    case Kind::ProcessNotFound: return "Process not found: " + payload_;
    case Kind::AdbError: return "ADB error: " + payload_;
    case Kind::ParseError: return "Failed to parse simpleperf output: " + payload_;
    case Kind::RecordFailed: return "simpleperf recording failed: " + payload_;
    case Kind::IoError: return "I/O error: " + io_.message();
  }
  return {};
}

// Only an IoError has an underlying error to show; the other kinds already carry their whole story
// in the message.
std::optional<Error> SimpleperfError::cause() const {
  if (kind_ == Kind::IoError) return Error(io_.message());
  return std::nullopt;
}

std::string SimpleperfError::debug() const {
  switch (kind_) {
    case Kind::NotAvailable: return "NotAvailable(\"" + payload_ + "\")";
    case Kind::NoDeviceConnected: return "NoDeviceConnected";
    case Kind::NoRunningApp: return "NoRunningApp";
    case Kind::ProcessNotFound: return "ProcessNotFound(\"" + payload_ + "\")";
    case Kind::AdbError: return "AdbError(\"" + payload_ + "\")";
    case Kind::ParseError: return "ParseError(\"" + payload_ + "\")";
    case Kind::RecordFailed: return "RecordFailed(\"" + payload_ + "\")";
    case Kind::IoError: return "IoError(" + io_.message() + ")";
  }
  return {};
}

// --- records -----------------------------------------------------------------

nlohmann::ordered_json PmuCounters::to_json() const {
  // ordered_json keeps insertion order, so the order of these pairs is the order of the keys in
  // the output. The same holds for the other to_json methods.
  return {{"cpu_cycles", cpu_cycles},
          {"instructions", instructions},
          {"cache_misses", cache_misses},
          {"context_switches", context_switches},
          {"stalled_cycles_backend", stalled_cycles_backend}};
}

// Each ratio goes through number(), so a metric that is not finite appears as null while its key
// stays in place.
nlohmann::ordered_json DerivedMetrics::to_json() const {
  return {{"ipc", number(ipc)},
          {"stall_ratio", number(stall_ratio)},
          {"context_switches_per_sec", number(context_switches_per_sec)},
          {"cache_miss_rate", number(cache_miss_rate)}};
}

std::string_view classification_display(WorkloadClassification c) {
  switch (c) {
    case WorkloadClassification::CpuBound: return "CPU-BOUND";
    case WorkloadClassification::MemoryBound: return "MEMORY-BOUND";
    case WorkloadClassification::IoBound: return "I/O-BOUND";
    case WorkloadClassification::Mixed: return "MIXED";
  }
  return "MIXED";
}

// The spelling for JSON output, apart from the display text so that either can change alone. As
// there, a value outside the enum reads as mixed.
std::string_view classification_json(WorkloadClassification c) {
  switch (c) {
    case WorkloadClassification::CpuBound: return "cpu_bound";
    case WorkloadClassification::MemoryBound: return "memory_bound";
    case WorkloadClassification::IoBound: return "io_bound";
    case WorkloadClassification::Mixed: return "mixed";
  }
  return "mixed";
}

std::string_view classification_diagnosis(WorkloadClassification c) {
  switch (c) {
    case WorkloadClassification::CpuBound:
      return "App is compute-bound. High IPC with low memory stalls indicates the CPU is executing efficiently but "
             "has too much work to complete within the frame budget. Focus on algorithmic optimization, reducing "
             "per-frame workload, or offloading to GPU.";
    case WorkloadClassification::MemoryBound:
      return "App is memory-bound. High stall ratio indicates the CPU is frequently waiting for data from memory. "
             "Focus on improving data locality, reducing cache misses, and shrinking the working set.";
    case WorkloadClassification::IoBound:
      return "App is I/O-bound. High context switch rate indicates frequent blocking operations. Focus on moving I/O "
             "to background threads, using async APIs, and reducing thread contention.";
    case WorkloadClassification::Mixed:
      return "Workload doesn't clearly fit one category. Multiple bottleneck types may be present. Use Perfetto "
             "tracing (qlix perf capture) to investigate which phases of the frame are affected.";
  }
  return {};
}

nlohmann::ordered_json ClassifyResult::to_json() const {
  return {{"classification", classification_json(classification)},
          {"process", process},
          {"pid", pid},
          {"duration_seconds", number(duration_seconds)},
          {"counters", counters.to_json()},
          {"metrics", metrics.to_json()},
          {"diagnosis", diagnosis}};
}

nlohmann::ordered_json HotspotEntry::to_json() const {
  return {{"percent", number(percent)}, {"samples", samples}, {"function", function}, {"module", module}};
}

nlohmann::ordered_json RecordResult::to_json() const {
  // Started as an explicit array so that a recording without hotspots gives [] and not null, which
  // is what a default-constructed JSON value would be.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const HotspotEntry& h : hotspots) list.push_back(h.to_json());
  return {{"process", process},
          {"pid", pid},
          {"duration_seconds", number(duration_seconds)},
          {"frequency", frequency},
          {"total_samples", total_samples},
          {"output_path", output_path},
          {"hotspots", std::move(list)}};
}

nlohmann::ordered_json ThreadKernelOverhead::to_json() const {
  return {{"thread_name", thread_name},
          {"tid", tid},
          {"user_cycles", user_cycles},
          {"kernel_cycles", kernel_cycles},
          {"kernel_percent", number(kernel_percent)}};
}

nlohmann::ordered_json KernelOverheadResult::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ThreadKernelOverhead& t : threads) list.push_back(t.to_json());
  return {
      {"process", process}, {"pid", pid}, {"duration_seconds", number(duration_seconds)}, {"threads", std::move(list)}};
}

// --- parsers -----------------------------------------------------------------

SpResult<PmuCounters> parse_stat_output(std::string_view output) {
  // Each event is recognised by its name anywhere in the line and its count is the first word:
  // "1,234,567  cpu-cycles" sets cpu_cycles to 1234567. Events that never appear keep their
  // initial value, and a repeated event keeps its last count.
  PmuCounters c;
  for (const std::string& line : utils::split_lines(output)) {
    const std::vector<std::string_view> w = words(line);
    if (w.size() < 2) continue;
    // A first word that is not a number, such as a "not supported" marker, counts as 0 instead of
    // failing the whole table.
    const std::uint64_t count = utils::parse_unsigned<std::uint64_t>(without_commas(w[0])).value_or(0);
    if (contains(line, "cpu-cycles") && !contains(line, "stalled")) {
      c.cpu_cycles = count;
    } else if (contains(line, "instructions")) {
      c.instructions = count;
    } else if (contains(line, "cache-misses")) {
      c.cache_misses = count;
    } else if (contains(line, "context-switches")) {
      c.context_switches = count;
    } else if (contains(line, "stalled-cycles-backend")) {
      c.stalled_cycles_backend = count;
    }
  }
  // Cycles and instructions both at 0 means nothing usable was counted. One of them alone is
  // enough to go on, because compute_metrics guards each division by a counter.
  if (c.cpu_cycles == 0 && c.instructions == 0) {
    return unexpected(SimpleperfError::parse_error(
        "No PMU counter data found in simpleperf output. The device may not support hardware counters."));
  }
  return c;
}

std::vector<HotspotEntry> parse_report_output(std::string_view output) {
  std::vector<HotspotEntry> out;
  for (const std::string& raw : utils::split_lines(output)) {
    const std::string_view line = utils::trim(raw);
    if (line.empty() || line.starts_with("Cmdline") || line.starts_with("Arch")) continue;
    // Three single whitespace characters end the first three pieces; the
    // fourth is the rest, spaces and all.
    std::string_view pieces[4];
    size_t cur = 0;
    bool complete = true;
    for (int i = 0; i < 3; ++i) {
      size_t pos = cur;
      while (pos < line.size() && !is_space(line[pos])) ++pos;
      // The line ended before three separators were found, so there is no fourth piece and the
      // line is no sample row.
      if (pos >= line.size()) {
        complete = false;
        break;
      }
      pieces[i] = line.substr(cur, pos - cur);
      cur = pos + 1;
    }
    if (!complete) continue;
    pieces[3] = line.substr(cur);
    const auto samples = utils::parse_unsigned<std::uint64_t>(without_commas(pieces[0]));
    if (!samples || *samples == 0) continue;
    std::string_view pct = pieces[1];
    while (!pct.empty() && pct.back() == '%') pct.remove_suffix(1);
    double percent = 0;
    if (!pct.empty()) {
      double v = 0;
      auto [p, ec] = std::from_chars(pct.data(), pct.data() + pct.size(), v);
      // The number must use up the whole piece: "4.5x" leaves `percent` at 0 and the row is
      // dropped below. from_chars also accepts "inf" and "nan", hence the finiteness check.
      if (ec == std::errc() && p == pct.data() + pct.size() && std::isfinite(v)) percent = v;
    }
    if (!(percent > 0)) continue;
    out.push_back(
        HotspotEntry{percent, *samples, std::string(utils::trim(pieces[3])), std::string(utils::trim(pieces[2]))});
  }
  // A stable sort, so rows with equal percentages keep the order the report gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const HotspotEntry& a, const HotspotEntry& b) { return a.percent > b.percent; });
  return out;
}

// Adds up user and kernel cycles per thread and lists the busiest thread first. "1,000
// cpu-cycles:u (123 RenderThread)" adds 1000 user cycles to RenderThread with tid 123; the
// matching "cpu-cycles:k" line adds to the kernel side of the same entry.
std::vector<ThreadKernelOverhead> parse_per_thread_output(std::string_view output) {
  struct Acc {
    std::uint32_t tid = 0;
    std::uint64_t user = 0;
    std::uint64_t kernel = 0;
  };
  // Keyed by thread name, so lines with the same name share one entry, and the tid is the one from
  // the first such line.
  std::map<std::string, Acc> threads;
  for (const std::string& line : utils::split_lines(output)) {
    const std::vector<std::string_view> w = words(line);
    if (w.size() < 4) continue;
    const auto count = utils::parse_unsigned<std::uint64_t>(without_commas(w[0]));
    if (!count || *count == 0) continue;
    const bool user = contains(line, "cpu-cycles:u");
    if (!user && !contains(line, "cpu-cycles:k")) continue;
    const size_t open = line.find('(');
    if (open == std::string::npos) continue;
    const size_t close = line.find(')', open + 1);
    if (close == std::string::npos) continue;
    const std::string_view inside = std::string_view(line).substr(open + 1, close - open - 1);
    const size_t space = inside.find(' ');
    // The text in the brackets is split at its first space only, so a thread name may contain
    // spaces. A tid that is not a number becomes 0, and brackets without a space give the name
    // "unknown".
    const std::uint32_t tid = utils::parse_unsigned<std::uint32_t>(inside.substr(0, space)).value_or(0);
    const std::string name = space == std::string_view::npos ? std::string("unknown")
                                                             : std::string(utils::trim(inside.substr(space + 1)));
    // try_emplace leaves an existing entry as it is; either way `it` points at the entry to add
    // to, so first and later lines take the same path.
    auto [it, inserted] = threads.try_emplace(name, Acc{tid, 0, 0});
    (user ? it->second.user : it->second.kernel) += *count;
  }
  std::vector<ThreadKernelOverhead> out;
  for (const auto& [name, acc] : threads) {
    const std::uint64_t total = acc.user + acc.kernel;
    // The kernel's share of the thread's own cycles: 750 user and 250 kernel cycles give 25.0.
    const double pct = total == 0 ? 0.0 : static_cast<double>(acc.kernel) / static_cast<double>(total) * 100.0;
    out.push_back(ThreadKernelOverhead{name, acc.tid, acc.user, acc.kernel, pct});
  }
  // Sorted by total cycles, not by kernel share. Equal totals stay in name order, because the map
  // is walked in that order and the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const ThreadKernelOverhead& a, const ThreadKernelOverhead& b) {
    return a.user_cycles + a.kernel_cycles > b.user_cycles + b.kernel_cycles;
  });
  return out;
}

// Package names in the order of the dump, repeats included. "  ACTIVITY
// com.example.game/.MainActivity 1a2b3c" gives "com.example.game". The two leading spaces are part
// of the match.
std::vector<std::string> parse_top_packages(std::string_view output) {
  std::vector<std::string> out;
  constexpr std::string_view kPrefix = "  ACTIVITY ";
  for (const std::string& line : utils::split_lines(output)) {
    if (!line.starts_with(kPrefix)) continue;
    std::string_view rest = std::string_view(line).substr(kPrefix.size());
    rest = rest.substr(0, rest.find('/'));
    const std::string pkg(utils::trim(rest));
    // Packages under these prefixes are passed over, so that a system screen in front is not
    // picked as the app to profile.
    if (pkg.starts_with("com.ambrel") || pkg.starts_with("com.android") || pkg.starts_with("android")) continue;
    out.push_back(pkg);
  }
  return out;
}

// Takes the first word only: for "1234 5678", several processes of one name, the result is 1234.
// Empty output or a first word that is not a number gives nothing.
std::optional<std::uint32_t> parse_pid(std::string_view output) {
  const std::vector<std::string_view> w = words(utils::trim(output));
  if (w.empty()) return std::nullopt;
  return utils::parse_unsigned<std::uint32_t>(w[0]);
}

bool has_attached_device(std::string_view devices_output) {
  const std::vector<std::string> lines = utils::split_lines(devices_output);
  // Starts at the second line: the first is the heading "List of devices attached", which itself
  // contains the word "device".
  for (size_t i = 1; i < lines.size(); ++i) {
    if (contains(lines[i], "device") && !contains(lines[i], "offline")) return true;
  }
  return false;
}

// ipc and stall_ratio are per cycle, while cache_miss_rate is misses per 100 instructions. With
// 2,000,000 cycles, 1,000,000 instructions, 800,000 stalled cycles and 20,000 misses they are 0.5,
// 0.4 and 2.0. A zero counter as divisor gives 0.0; the duration has no such guard, and a value of
// 0 makes the rate infinite or NaN.
DerivedMetrics compute_metrics(const PmuCounters& c, double duration_seconds) {
  DerivedMetrics m;
  const auto d = [](std::uint64_t v) { return static_cast<double>(v); };
  m.ipc = c.cpu_cycles == 0 ? 0.0 : d(c.instructions) / d(c.cpu_cycles);
  m.stall_ratio = c.cpu_cycles == 0 ? 0.0 : d(c.stalled_cycles_backend) / d(c.cpu_cycles);
  m.context_switches_per_sec = d(c.context_switches) / duration_seconds;
  m.cache_miss_rate = c.instructions == 0 ? 0.0 : d(c.cache_misses) / d(c.instructions) * 100.0;
  return m;
}

// The first matching rule wins, so the order is part of the result: 6000 switches per second with
// a stall ratio of 0.1 and an ipc of 2.0 is IoBound, although it meets the CpuBound rule too. The
// gaps between the limits are Mixed, for example a stall ratio of 0.35 with an ipc of 1.2.
WorkloadClassification classify_metrics(const DerivedMetrics& m) {
  // Strict comparisons; NaN satisfies none of them.
  if (m.context_switches_per_sec > 5000.0 && m.stall_ratio < 0.3) return WorkloadClassification::IoBound;
  if (m.stall_ratio > 0.3 && m.ipc < 1.0) return WorkloadClassification::MemoryBound;
  if (m.ipc > 1.5 && m.stall_ratio < 0.2) return WorkloadClassification::CpuBound;
  return WorkloadClassification::Mixed;
}

// Makes a new folder and returns a file path inside it; the file itself is not created. The folder
// then belongs to the caller, who removes it if nothing gets stored there.
SpResult<std::string> make_local_data_path() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // A folder of our own (mode 0700), so no other user can place or read the file.
  std::string templ = (tmp / "qlix-simpleperf-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `templ` holds the real folder name afterwards.
  // This is why it needs a writable string and not a constant.
  if (::mkdtemp(templ.data()) == nullptr) return unexpected(SimpleperfError::io_error(IoError::last()));
  return templ + "/simpleperf_" + utc_stamp() + ".data";
}

// --- operations --------------------------------------------------------------

SpResult<std::string> SimpleperfOps::get_adb_path(const Settings& settings) {
  if (!settings) return unexpected(SimpleperfError::adb_error(settings.error().message()));
  auto adb = adb::find_adb(*settings);
  if (!adb) return unexpected(SimpleperfError::adb_error(adb.error().message()));
  return utils::lossy_utf8(adb->string());
}

SpResult<std::string> SimpleperfOps::run_adb(const adb::Headset& adb, const std::vector<std::string>& args) {
  return judged(adb, "adb", args);
}

SpResult<void> SimpleperfOps::check_device(const adb::Headset& adb) {
  // Exactly one headset is addressed (the chosen one, or the only one).
  if (auto refused = adb::check_adb_target(adb.target)) {
    // No headset at all has its own error kind, so callers can tell it from other refusals, which
    // keep adb's text.
    if (refused->kind() == adb::AdbError::Kind::NoDevices) return unexpected(SimpleperfError::no_device_connected());
    return unexpected(SimpleperfError::adb_error(refused->message()));
  }
  // `which` answers "not there" with status 1 and nothing said; any other
  // failure (a shell that cannot run it, a refused call) is the device's.
  auto which = with_status(adb, "which simpleperf", {"shell", "which", "simpleperf"});
  if (!which) return unexpected(which.error());
  const std::string out = which->out();
  const bool silent = utils::trim(out).empty() && utils::trim(which->err()).empty();
  if (which->status == 1 && silent) {
    return unexpected(SimpleperfError::not_available("simpleperf binary not found on device"));
  }
  if (!which->success()) return unexpected(step_failed("which simpleperf", adb::run_failure(*which, adb.target.serial)));
  // The text is judged as well as the status: a success that printed no path, or a "not found"
  // message, also means that simpleperf is missing.
  if (utils::trim(out).empty() || contains(out, "not found")) {
    return unexpected(SimpleperfError::not_available("simpleperf binary not found on device"));
  }
  return {};
}

SpResult<std::pair<std::string, std::uint32_t>> SimpleperfOps::resolve_process(
    const adb::Headset& adb, const std::optional<std::string>& package) {
  // A named package is looked up alone. If it is not running, that is an error; there is no
  // falling back to whichever app is in front.
  if (package) {
    auto pid = pid_of(adb, *package);
    if (!pid) return unexpected(pid.error());
    if (*pid) return std::make_pair(*package, **pid);
    return unexpected(SimpleperfError::process_not_found("Process '" + *package + "' not running on device"));
  }
  auto top = judged(adb, "dumpsys activity top", {"shell", "dumpsys", "activity", "top"});
  if (!top) return unexpected(top.error());
  // The dump names at least the task in front; nothing, or dumpsys's line
  // for a service that did not answer in time, says nothing about the apps.
  if (!has_line_starting(*top, {"TASK ", "ACTIVITY "})) {
    return unexpected(no_reading("dumpsys activity top", "its task list", *top));
  }
  // The first listed package with a running process is taken. A package without one is passed
  // over, but a failed lookup ends the search, since it says something about the device and not
  // about that package.
  for (const std::string& pkg : parse_top_packages(*top)) {
    auto pid = pid_of(adb, pkg);
    if (!pid) return unexpected(pid.error());
    if (*pid) return std::make_pair(pkg, **pid);
  }
  return unexpected(SimpleperfError::no_running_app());
}

// Counts hardware events for `duration` seconds, derives the metrics and names the likely
// bottleneck. The call blocks at least as long as the measurement runs.
SpResult<ClassifyResult> SimpleperfOps::classify(const Settings& settings, const Backend& backend,
                                                 const std::optional<std::string>& package,
                                                 std::uint32_t duration, const std::optional<std::string>& device,
                                                 std::stop_token stop) {
  auto f = front_steps(settings, backend, package, device, std::move(stop));
  if (!f) return unexpected(f.error());
  // Uses run() and not judged(), because standard error is needed further down to explain a table
  // without counts.
  auto stat = runner(f->adb).run({"shell", "simpleperf", "stat", "-p", quoted_number(f->pid), "-e",
                                   "cpu-cycles,instructions,cache-misses,context-switches,stalled-cycles-backend",
                                   "--duration", quoted_number(duration)});
  if (!stat) return unexpected(step_failed("simpleperf stat", stat.error()));
  auto counters = parse_stat_output(stat->out());
  if (!counters) {
    // A table without counts may be the hardware's; an answer without the
    // table is no reading, whose words name the cause better than a guess.
    if (!has_line_starting(stat->out(), {"Performance counter statistics", "#"})) {
      return unexpected(no_reading("simpleperf stat", "its counter table", stat->out(), stat->err()));
    }
    // The table is there but holds no counts: simpleperf's own words are preferred, and the
    // general text about hardware counters is used only when it said nothing.
    const std::string_view why = utils::trim(stat->err());
    if (!why.empty()) {
      return unexpected(
          SimpleperfError::parse_error("No PMU counter data found in simpleperf output: " + std::string(why)));
    }
    return unexpected(counters.error());
  }
  ClassifyResult r;
  r.process = f->name;
  r.pid = f->pid;
  r.duration_seconds = static_cast<double>(duration);
  r.counters = *counters;
  r.metrics = compute_metrics(*counters, r.duration_seconds);
  r.classification = classify_metrics(r.metrics);
  r.diagnosis = std::string(classification_diagnosis(r.classification));
  return r;
}

// Samples cpu-cycles into a file on the device, has the device write the report, then pulls the
// file. The remote folder is removed before the outcome is looked at, so success and failure share
// one clean-up.
SpResult<RecordResult> SimpleperfOps::record(const Settings& settings, const Backend& backend,
                                             const std::optional<std::string>& package,
                                             std::uint32_t duration, std::uint32_t frequency,
                                             const std::optional<std::string>& device, std::stop_token stop) {
  auto f = front_steps(settings, backend, package, device, std::move(stop));
  if (!f) return unexpected(f.error());
  // The recording goes into a folder of this run's own: a data file of
  // that name already on the device (a developer's own recording, or
  // another run's at the same time) is never read, written over or removed.
  const adb::protocol::ScratchFolder scratch = adb::protocol::ScratchFolder::fresh();
  const std::string data_path = scratch.file("perf.data");
  auto made = with_status(f->adb, "mkdir", {"shell", scratch.make_command()});
  if (!made) return unexpected(made.error());
  // Nothing needs removing on this path: without the folder no later step has run.
  if (!made->success()) {
    return unexpected(SimpleperfError::adb_error("Failed to make a folder for the perf data on the device: " +
                                                 made->words()));
  }
  // Set as the last act of a successful `steps`, so a report without an error implies that a local
  // path is present.
  std::optional<std::string> local;
  // The steps sit in a lambda so that each early return ends up at the clean-up below and not
  // outside record().
  auto steps = [&]() -> SpResult<std::string> {
    auto rec = with_status(f->adb, "simpleperf record",
                           {"shell", "simpleperf", "record", "-e", "cpu-cycles", "-f", quoted_number(frequency), "-p",
                            quoted_number(f->pid), "-o", data_path, "--duration", quoted_number(duration)});
    if (!rec) return unexpected(rec.error());
    // The status is read here: a recording that ended non-zero failed,
    // whatever it printed.
    if (!rec->success()) return unexpected(SimpleperfError::record_failed(rec->words()));
    const std::string rec_out = rec->out();
    // A recording can end with status 0 and still print that it failed, so the output is searched
    // for such phrases before the data file is used.
    if (!utils::trim(rec_out).empty() &&
        (contains(rec_out, "failed to") || contains(rec_out, "Cannot ") || contains(rec_out, "error:"))) {
      return unexpected(SimpleperfError::record_failed(rec_out));
    }
    // The report is made on the device and before the pull, so a failing report leaves no local
    // folder behind.
    auto report = judged(f->adb, "simpleperf report",
                         {"shell", "simpleperf", "report", "-i", data_path, "--sort", "dso,symbol", "-n",
                          "--print-event-count"});
    if (!report) return unexpected(report.error());
    // A report always opens with its header, samples or none; without it
    // the answer is no report, not "0 samples".
    if (!has_line_starting(*report, {"Cmdline:", "Samples:", "Event count:"})) {
      return unexpected(no_reading("simpleperf report", "a report", *report));
    }

    auto made_local = make_local_data_path();
    if (!made_local) return unexpected(made_local.error());
    // The result names the local file, so a pull that did not produce it
    // is a failure.
    auto pulled = runner(f->adb).pull(data_path, *made_local);
    std::error_code ec;
    if (!pulled || !fs::is_regular_file(*made_local, ec)) {
      // make_local_data_path made the parent folder for this one file, so removing the whole
      // folder deletes nothing else, including a partly pulled file. `ec` keeps a failed removal
      // from throwing and hiding the pull's own error.
      fs::remove_all(fs::path(*made_local).parent_path(), ec);
      if (!pulled && pulled.error().kind() == adb::AdbError::Kind::IoError) {
        return unexpected(step_failed("pull", pulled.error()));
      }
      const std::string why =
          pulled ? "the pull left no file at " + *made_local : adb::transfer_words(said(pulled.error()));
      return unexpected(SimpleperfError::adb_error("Failed to pull perf data from device: " + why));
    }
    local = std::move(*made_local);
    return std::move(*report);
  };
  auto report = steps();
  // The folder goes on every path, also after a stop request; the
  // samples, when they arrived, are here, so a failed clean-up is only
  // reported.
  adb::Headset after = f->adb;
  // The headset's own stop token may already be triggered, which could end the removal before it
  // began. The copy gets a token from `never` instead, which must live until the removal has run.
  const adb::protocol::RemovalStop never;
  after.target.stop = never.token();
  adb::DeviceRunner remover = runner(after);
  // As the caller's stop no longer reaches this command, the time limit is what keeps an
  // unresponsive device from holding it up.
  remover.limit_time(adb::protocol::kScratchRemovalLimit);
  if (auto removed = remover.run({"shell", scratch.remove_command()}); !removed) {
    logger()->warn("Could not remove {} from the device: {}", scratch.path(), said(removed.error()));
  }
  if (!report) return unexpected(report.error());

  RecordResult r;
  r.process = f->name;
  r.pid = f->pid;
  r.duration_seconds = static_cast<double>(duration);
  r.frequency = frequency;
  r.output_path = *local;
  r.hotspots = parse_report_output(*report);
  // The total is the sum over the rows that were kept, not a figure read from the report's header.
  // Rows of 120 and 30 samples give 150.
  for (const HotspotEntry& h : r.hotspots) r.total_samples += h.samples;
  return r;
}

// Measures how each thread's cycles divide between user and kernel mode. The same event is
// requested twice, with the suffixes ":u" and ":k", and the parser pairs the two counts again.
SpResult<KernelOverheadResult> SimpleperfOps::kernel_overhead(const Settings& settings, const Backend& backend,
                                                              const std::optional<std::string>& package,
                                                              std::uint32_t duration,
                                                              const std::optional<std::string>& device, std::stop_token stop) {
  auto f = front_steps(settings, backend, package, device, std::move(stop));
  if (!f) return unexpected(f.error());
  auto out = judged(f->adb, "simpleperf stat",
                    {"shell", "simpleperf", "stat", "-p", quoted_number(f->pid), "-e", "cpu-cycles:u,cpu-cycles:k",
                     "--per-thread", "--duration", quoted_number(duration)});
  if (!out) return unexpected(out.error());
  // Either the table's heading or a counter row proves that simpleperf answered. A table without
  // usable rows is therefore a success with an empty thread list, while other text is an error.
  if (!has_line_starting(*out, {"Performance counter statistics", "#"}) && !contains(*out, "cpu-cycles:")) {
    return unexpected(no_reading("simpleperf stat", "its per-thread counter table", *out));
  }
  KernelOverheadResult r;
  r.process = f->name;
  r.pid = f->pid;
  r.duration_seconds = static_cast<double>(duration);
  r.threads = parse_per_thread_output(*out);
  return r;
}

}  // namespace qlix_lib::core::simpleperf
