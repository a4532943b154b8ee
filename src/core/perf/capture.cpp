// Capture on the headset: every step runs once through the chosen backend,
// addressed to the chosen headset, and reads what it prints.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stop_token>
#include <thread>

#include "adb/device.h"
#include "adb/path.h"
#include "adb/runner.h"
#include "config/paths.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/feature_support.h"
#include "core/perf/operations.h"
#include "core/perf/trace_store.h"
#include "utils/atomic_file.h"
#include "utils/file_lock.h"
#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::core::perf {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::logger("perf::capture"); }

// The chosen headset: the run's backend, bound to `serial` when one is
// chosen, and adb as the run's settings and the device bridge's search find
// it.
PerfResult<Headset> adb_target(Context& context, const std::optional<std::string>& serial) {
  const auto& settings = context.settings();
  if (!settings) return unexpected(PerfError::adb_error(settings.error().message()));
  auto adb = adb::find_adb(*settings);
  if (!adb) return unexpected(PerfError::adb_error(adb.error().message()));
  auto backend = context.backend();
  if (!backend) return unexpected(PerfError::adb_error(backend.error().message()));
  std::shared_ptr<const adb::AdbBackend> chosen = *backend;
  if (serial) chosen = std::shared_ptr<const adb::AdbBackend>((*backend)->with_device(*serial));
  return Headset{AdbTarget{utils::lossy_utf8(adb->string()), serial, context.stop_token()}, std::move(chosen)};
}

// What a device step said when it failed: the device's own words bare,
// any other bridge error in its full text.
std::string said(const adb::AdbError& e) {
  return e.kind() == adb::AdbError::Kind::CommandFailed ? e.text() : e.message();
}

PerfError step_failed(const adb::AdbError& e) {
  if (e.kind() == adb::AdbError::Kind::IoError) return PerfError::adb_error("Failed to execute ADB: " + e.message());
  return PerfError::adb_error(said(e));
}

// A step whose status is read by its caller; a cut stream is never read.
PerfResult<adb::DeviceRun> run_with_status(const Headset& adb, const std::vector<std::string>& args) {
  auto run = adb.runner().run_status(args);
  if (!run) return unexpected(step_failed(run.error()));
  if (run->cut) return unexpected(step_failed(adb::run_failure(*run)));
  return std::move(*run);
}

bool said_nothing(const adb::DeviceRun& run) {
  return utils::trim(run.out()).empty() && utils::trim(run.err()).empty();
}

// A clean-up step after the result is safe: its failure is reported, not
// fatal (the next capture removes the file before it starts).
void clean_up(const Headset& adb, const std::string& path) {
  if (auto removed = adb.runner().run({"shell", "rm", "-f", path}); !removed) {
    logger()->warn("Could not remove {} from the device: {}", path, said(removed.error()));
  }
}

// The command-line words of the device process `pid`; none when the device
// answers that the process is gone (`cat` of its cmdline exits non-zero
// with "No such file or directory": its status is read here). Any other
// failure, or a cut answer, says nothing about the process and is an error.
PerfResult<std::optional<std::vector<std::string>>> device_cmdline(const Headset& adb, std::uint32_t pid) {
  auto run = run_with_status(adb, {"shell", "cat", "/proc/" + std::to_string(pid) + "/cmdline"});
  if (!run) return unexpected(run.error());
  if (!run->success()) {
    // (A shell without separate streams reports it on standard output.)
    if ((run->err() + run->out()).find("No such file or directory") != std::string::npos) {
      return std::optional<std::vector<std::string>>();
    }
    return unexpected(PerfError::capture_failed(
        "Could not tell whether PID " + std::to_string(pid) + " still runs on the device (reading its command line "
        "failed): " + step_failed(adb::run_failure(*run, adb.target.serial)).message()));
  }
  const std::string out = run->out();
  std::vector<std::string> words;
  std::string cur;
  for (char c : out) {
    if (c == '\0') {
      words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!utils::trim(cur).empty()) words.emplace_back(utils::trim(cur));
  // A process that runs has a command line: an empty answer with status 0
  // (a stream cut before any output, through the adb program) names no
  // program, and reading it as "another program" would pull and remove a
  // trace that may still be written.
  if (std::all_of(words.begin(), words.end(), [](const std::string& w) { return utils::trim(w).empty(); })) {
    return unexpected(PerfError::capture_failed("Could not tell whether PID " + std::to_string(pid) +
                                                " still runs on the device (reading its command line answered "
                                                "nothing)"));
  }
  return std::optional<std::vector<std::string>>(std::move(words));
}

// True when the words run the perfetto program (the first word without its folders).
bool names_perfetto(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  std::string_view first = words.front();
  const size_t slash = first.rfind('/');
  if (slash != std::string_view::npos) first.remove_prefix(slash + 1);
  return first == "perfetto";
}

// True when the words run perfetto with our trace file as its output.
bool writes_our_trace(const std::vector<std::string>& words) {
  return names_perfetto(words) && std::find(words.begin(), words.end(), kDeviceTracePath) != words.end();
}

PerfResult<bool> device_pid_is_perfetto(const Headset& adb, std::uint32_t pid) {
  auto words = device_cmdline(adb, pid);
  if (!words) return unexpected(words.error());
  return *words && names_perfetto(**words);
}

// The device perfetto processes that write our trace file. `pidof` reads
// its status here: status 1 with nothing said is "none"; any other failure,
// an answer without a process id, or a command line that cannot be read is
// an error, since a writer may then be running.
PerfResult<std::vector<std::uint32_t>> trace_writers(const Headset& adb) {
  auto run = run_with_status(adb, {"shell", "pidof", "perfetto"});
  if (!run) return unexpected(run.error());
  if (run->status == 1 && said_nothing(*run)) return std::vector<std::uint32_t>();
  if (!run->success()) return unexpected(step_failed(adb::run_failure(*run, adb.target.serial)));
  std::vector<std::uint32_t> pids;
  const std::string answer = run->out();  // the words below are views into it
  for (std::string_view word : utils::split_whitespace(answer)) {
    auto pid = utils::parse_unsigned<std::uint32_t>(word);
    if (!pid || *pid == 0) {
      return unexpected(PerfError::capture_failed("pidof perfetto did not answer with process ids; it said: " +
                                                  std::string(utils::trim(run->words()))));
    }
    pids.push_back(*pid);
  }
  if (pids.empty()) {
    return unexpected(PerfError::capture_failed("pidof perfetto answered nothing"));
  }
  std::vector<std::uint32_t> writers;
  for (std::uint32_t pid : pids) {
    auto read = device_cmdline(adb, pid);
    if (!read) return unexpected(read.error());
    if (*read && writes_our_trace(**read)) writers.push_back(pid);
  }
  return writers;
}

// Waits up to `limit` for the signalled perfetto `pid` to end (`waited` has
// passed since the signal). One still running then, or whose state cannot be
// read, fails the stop with its trace left on the device.
PerfResult<void> wait_for_exit(const Headset& adb, std::uint32_t pid, std::chrono::milliseconds waited,
                               std::chrono::milliseconds limit, const std::stop_token& stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string left = std::string(", so its trace was left on the device at ") + kDeviceTracePath +
                           " (neither pulled nor removed)";
  while (true) {
    auto running = device_pid_is_perfetto(adb, pid);
    if (!running) {
      const PerfError& e = running.error();
      const std::string why = e.kind() == PerfError::Kind::CaptureFailed ? e.payload() : e.message();
      return unexpected(PerfError::capture_failed(why + left));
    }
    if (!*running) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.stop_requested()) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited + limit).count();
      return unexpected(PerfError::capture_failed("perfetto (PID " + std::to_string(pid) +
                                                  ") is still running " + std::to_string(seconds) +
                                                  " s after it was asked to stop" + left +
                                                  "; stop it again once it has finished"));
    }
    const auto step = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250), deadline - now);
    (void)utils::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(step), stop);
  }
}

// Every capture writes the one device trace file and starts by removing
// it: while a capture still writes it, another would delete that capture's
// trace and write its own under it. Refused then, naming how to stop the
// running one; a device that cannot tell refuses too.
PerfResult<void> refuse_while_capturing(const Headset& adb) {
  auto writers = trace_writers(adb);
  if (!writers) {
    return unexpected(PerfError::capture_failed(
        "Could not tell whether a Perfetto capture is already running on the device, so none was started: " +
        writers.error().message()));
  }
  if (writers->empty()) return {};
  const std::string pid = std::to_string(writers->front());
  return unexpected(PerfError::capture_failed(
      "A Perfetto capture is already running on the device (PID " + pid + ", writing " + kDeviceTracePath +
      "); another capture would remove its trace. Stop it first with: qlix perf stop " + pid +
      " <its output name> (the agent tool stop_perfetto_capture does the same)"));
}

// How long a capture waits for another capture of its headset to get past
// its start.
constexpr std::chrono::seconds kCaptureLockWait{20};

// Two captures of one headset started at once would both find none running
// and both start, each removing and writing the one device trace file.
// Every capture holds this host-side lock of its headset from its check
// until its perfetto runs (a capture in the foreground until it ends), so a
// second capture's check sees the first one's perfetto. None without a
// configuration directory.
PerfResult<std::optional<utils::FileLock>> lock_headset_capture(Context& context, const Headset& adb) {
  auto dir = config::config_dir();
  if (!dir) return std::optional<utils::FileLock>();
  // The headset's own serial, however it was named, so that a run that
  // named it and one that did not meet.
  std::optional<std::string> serial = adb.target.serial ? adb.target.serial : context.device();
  if (!serial) {
    if (auto backend = context.backend()) {
      auto listed = adb::list_devices(adb::AdbClient{{}, *backend}, adb::OpLimits{adb.target.stop, std::nullopt});
      if (listed && listed->size() == 1) serial = listed->front().id;
    }
  }
  const fs::path target = *dir / ("perfetto-capture-" + support::device_file_key(serial));
  auto lock = utils::FileLock::acquire(target, utils::LockWait{kCaptureLockWait, adb.target.stop});
  if (lock) return std::optional<utils::FileLock>(std::move(*lock));
  if (lock.error().code() == std::errc::timed_out) {
    return unexpected(PerfError::capture_failed(
        std::string("A Perfetto capture is already running on the device (started by another qlix run, writing ") +
        kDeviceTracePath + "); another capture would remove its trace. Stop it first with: qlix perf stop <its PID> "
        "<its output name> (the agent tool stop_perfetto_capture does the same)"));
  }
  return unexpected(PerfError::capture_failed(
      "Could not tell whether a Perfetto capture is already running on the device, so none was started: " +
      lock.error().message()));
}

// The headset for the clean-up after a stop request: the operation's stop
// token has ended, so its steps get a token of their own, which ends once
// `limit` has passed (a headset that went away must not hold the exit).
class AfterStop {
 public:
  AfterStop(const Headset& from, std::chrono::milliseconds limit) : adb(from) {
    adb.target.stop = source_.get_token();
    timer_ = std::jthread([this, limit](std::stop_token own) {
      if (utils::sleep_for(limit, own) && !own.stop_requested()) source_.request_stop();
    });
  }

 private:
  std::stop_source source_;

 public:
  Headset adb;

 private:
  std::jthread timer_;
};

constexpr std::chrono::seconds kCleanUpLimit{15};

// Ends the device perfetto of a timed capture that we gave up on: only
// processes whose command line names perfetto and our trace file.
void kill_device_capture(const Headset& adb) {
  // Best effort on a path that already fails: nothing found, nothing killed.
  auto pids = run_adb_command(adb, {"shell", "pidof", "perfetto"});
  if (!pids) return;
  std::vector<std::string> list;
  std::string cur;
  for (char c : *pids + " ") {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      if (!cur.empty()) list.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  for (const std::string& word : list) {
    auto pid = utils::parse_unsigned<std::uint32_t>(word);
    if (!pid || *pid == 0) continue;
    auto read = device_cmdline(adb, *pid);
    if (!read || !*read || !writes_our_trace(**read)) continue;
    logger()->warn("Killing timed-out perfetto (PID {}) on the device", *pid);
    if (auto killed = adb.runner().run({"shell", "kill", "-KILL", word}); !killed) {
      logger()->warn("Could not kill perfetto (PID {}): {}", *pid, said(killed.error()));
    }
  }
}

// Whether the trace file is on the device. `ls` reads the status here: a
// missing file is status 1 with "No such file"; any other failure is the
// device's words.
PerfResult<bool> trace_exists(const Headset& adb) {
  auto run = run_with_status(adb, {"shell", "ls", "-la", kDeviceTracePath});
  if (!run) return unexpected(run.error());
  if (run->success()) return true;
  if ((run->out() + run->err()).find("No such file") != std::string::npos) return false;
  return unexpected(step_failed(adb::run_failure(*run, adb.target.serial)));
}

// The trace file's size on the device; a failed `stat` is the device's words.
PerfResult<std::uint64_t> trace_size(const Headset& adb) {
  auto out = run_adb_command(adb, {"shell", "stat", "-c", "%s", kDeviceTracePath});
  if (!out) return unexpected(out.error());
  // An answer that is no number is no size: "empty" would be a guess.
  const std::string_view said_text = utils::trim(*out);
  if (auto size = utils::parse_unsigned<std::uint64_t>(said_text)) return *size;
  return unexpected(PerfError::capture_failed(
      std::string("Could not read the size of ") + kDeviceTracePath + " on the device: stat " +
      (said_text.empty() ? std::string("answered nothing")
                         : "did not answer with a size; it said: " + std::string(said_text.substr(0, 500)))));
}

// The config as a local file of its own (a private folder, mode 0700), to
// be pushed to the device.
PerfResult<fs::path> write_local_config(const std::string& text) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string folder = (tmp / "qlix-perfetto-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return unexpected(PerfError::io_error(IoError::last()));
  const fs::path file = fs::path(folder) / "config.txt";
  if (auto written = utils::write_file_atomically(file, text); !written) {
    fs::remove_all(folder, ec);
    return unexpected(PerfError::io_error(written.error()));
  }
  return file;
}

void remove_local_config(const fs::path& file) {
  std::error_code ec;
  fs::remove_all(file.parent_path(), ec);
}

}  // namespace

PerfResult<std::string> run_adb_command(const Headset& adb, const std::vector<std::string>& args) {
  auto out = adb.runner().output(args);
  if (!out) return unexpected(step_failed(out.error()));
  return std::move(*out);
}

namespace {

// A package name: two or more dot-separated parts, each a letter followed by
// letters, digits or underscores.
bool is_package_name(std::string_view name) {
  size_t parts = 0;
  while (true) {
    const size_t dot = name.find('.');
    const std::string_view part = name.substr(0, dot);
    if (part.empty() || !std::isalpha(static_cast<unsigned char>(part.front()))) return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return parts >= 2;
}

}  // namespace

std::string parse_running_app(std::string_view out) {
  // The resumed activity is named by its component, package/activity: the
  // package is what comes before the "/", whatever it begins with (the
  // activity's class may well begin "com." under another package).
  for (const std::string& line : utils::split_lines(out)) {
    for (std::string_view word : utils::split_whitespace(line)) {
      const size_t slash = word.find('/');
      if (slash == std::string_view::npos) continue;
      const std::string_view package = word.substr(0, slash);
      if (is_package_name(package)) return std::string(package);
    }
  }
  // No component: a bare "com." name followed by a blank.
  const size_t at = out.find("com.");
  if (at == std::string_view::npos) return "*";
  const std::string_view rest = out.substr(at);
  const size_t end = rest.find_first_of(" /");
  if (end == std::string_view::npos || !is_package_name(rest.substr(0, end))) return "*";
  return std::string(rest.substr(0, end));
}

PerfResult<std::string> detect_running_app(const Headset& adb) {
  // grep's status 1 with nothing said is "no resumed activity"; any other
  // failure is the device's.
  auto run = run_with_status(adb, {"shell", "dumpsys", "activity", "activities", "|", "grep", "mResumedActivity"});
  if (!run) return unexpected(run.error());
  if (run->status == 1 && said_nothing(*run)) return std::string("*");
  if (!run->success()) return unexpected(step_failed(adb::run_failure(*run, adb.target.serial)));
  return parse_running_app(run->out());
}

nlohmann::ordered_json CaptureResult::to_json() const {
  nlohmann::ordered_json j;
  j["trace_path"] = trace_path.string();
  j["size_bytes"] = size_bytes;
  j["duration_ms"] = duration_ms;
  j["app"] = app;
  j["session_id"] = session_id;
  return j;
}

nlohmann::ordered_json StartCaptureResult::to_json() const {
  nlohmann::ordered_json j;
  j["pid"] = pid;
  j["mode"] = mode;
  j["app"] = app;
  j["output_name"] = output_name;
  return j;
}

PerfResult<std::string> PerfOperations::prepare_device(const Headset& adb, const CaptureConfig& config,
                                                       bool inspect_gpu) const {
  // Exactly one headset is addressed (the chosen one, or the only one), or
  // the capture ends here with the bridge's reason.
  if (auto refused = adb::check_adb_target(adb.target)) {
    if (refused->kind() == adb::AdbError::Kind::NoDevices) return unexpected(PerfError::no_device_connected());
    return unexpected(PerfError::adb_error(refused->message()));
  }
  // `which` answers "not there" with status 1 and nothing said; any other
  // failure is the device's words, not a missing program.
  auto which = run_with_status(adb, {"shell", "which", "perfetto"});
  if (!which) return unexpected(which.error());
  if (!which->success() && !(which->status == 1 && said_nothing(*which))) {
    return unexpected(step_failed(adb::run_failure(*which, adb.target.serial)));
  }
  const std::string listed = which->out();
  const std::string_view w = utils::trim(listed);
  if (w.empty() || w.find("not found") != std::string_view::npos) {
    return unexpected(PerfError::perfetto_unavailable("Perfetto binary not found on device"));
  }
  std::string app;
  if (config.app) {
    app = *config.app;
  } else {
    auto detected = detect_running_app(adb);
    if (!detected) return unexpected(detected.error());
    app = *detected;
  }
  logger()->info("Target app for tracing: {}", app);
  if (wants_gpu_profiler(config)) {
    logger()->info("Enabling QMV GPU profiler for GPU data capture...");
    auto r = run_adb_command(adb, {"shell", "qmvgpuprofiler", "-e"});
    if (!r) {
      logger()->warn("Failed to enable qmvgpuprofiler: {}. GPU counters may be unavailable.", r.error().message());
    } else if (inspect_gpu) {
      if (r->find("error") != std::string::npos || r->find("not found") != std::string::npos) {
        logger()->warn("qmvgpuprofiler enable may have failed: {}. GPU counters may be unavailable.", utils::trim(*r));
      } else {
        logger()->info("QMV GPU profiler enabled");
      }
    }
  }
  return app;
}

PerfResult<PerfOperations::HeldSessionId> PerfOperations::hold_session_id(const CaptureConfig& config) const {
  HeldSessionId held;
  if (config.output_name) {
    held.id = *config.output_name;
    return held;
  }
  auto dir = traces_directory();
  if (!dir) return unexpected(PerfError::capture_failed("Unable to determine traces directory"));
  auto id = reserve_generated_session_id(*dir, options_.now());
  if (!id) return unexpected(id.error());
  held.id = std::move(*id);
  held.dir = std::move(*dir);
  return held;
}

PerfOperations::HeldSessionId::~HeldSessionId() {
  if (dir) release_session_id(*dir, id);
}

PerfResult<CaptureResult> PerfOperations::pull_trace(const Headset& adb, const std::string& session_id,
                                                     bool keep_stored) const {
  auto dir = traces_directory();
  if (!dir) return unexpected(PerfError::capture_failed("Unable to determine traces directory"));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return unexpected(PerfError::io_error(IoError(ec)));
  fs::path final_path = *dir / (session_id + ".pftrace");
  std::string stored_id = session_id;
  // The trace arrives under a private name and takes its own name only once
  // complete, so a failed pull leaves nothing in the store.
  std::string tmpl = (*dir / ("." + session_id + ".pftrace.XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(PerfError::io_error(IoError::last()));
  ::close(fd);
  const fs::path tmp = tmpl;
  auto discard = [&] {
    std::error_code e;
    fs::remove(tmp, e);
  };
  logger()->info("Pulling trace to {}...", final_path.string());
  // The backend's own transfer: the built-in client sees a transfer the
  // headset broke off, and the adb program's status is judged.
  auto r = adb.runner().pull(kDeviceTracePath, tmp.string());
  if (!r) {
    discard();
    if (r.error().kind() == adb::AdbError::Kind::IoError) return unexpected(step_failed(r.error()));
    return unexpected(PerfError::capture_failed("Failed to pull trace file: " + adb::transfer_words(said(r.error()))));
  }
  const std::uint64_t pulled = fs::file_size(tmp, ec);
  if (ec || pulled == 0) {
    discard();
    return unexpected(PerfError::capture_failed("Failed to pull trace file: the pull left an empty file"));
  }
  if (keep_stored) {
    auto taken = store_under_free_name(*dir, tmp, session_id);
    if (!taken) {
      discard();
      return unexpected(taken.error());
    }
    stored_id = std::move(*taken);
    final_path = *dir / (stored_id + ".pftrace");
  } else {
    fs::rename(tmp, final_path, ec);
    if (ec) {
      discard();
      return unexpected(PerfError::io_error(IoError(ec)));
    }
  }
  const std::uint64_t size = fs::file_size(final_path, ec);
  if (ec) return unexpected(PerfError::io_error(IoError(ec)));
  clean_up(adb, kDeviceTracePath);
  CaptureResult out;
  out.trace_path = final_path;
  out.size_bytes = size;
  out.session_id = stored_id;
  return out;
}

PerfResult<CaptureResult> PerfOperations::capture_trace(Context& context, const CaptureConfig& config) const {
  logger()->info("Starting Perfetto capture for {}ms", config.duration_ms);
  if (config.output_name) {
    if (auto why = invalid_output_name(*config.output_name)) return unexpected(PerfError::capture_failed(*why));
  }
  auto adb = adb_target(context, config.device);
  if (!adb) return unexpected(adb.error());
  auto app = prepare_device(*adb, config, true);
  if (!app) return unexpected(app.error());
  auto held = hold_session_id(config);
  if (!held) return unexpected(held.error());
  const std::string& session_id = held->id;
  const std::string text = generate_perfetto_config(config, *app);
  logger()->debug("Generated Perfetto config:\n{}", text);
  auto capturing = lock_headset_capture(context, *adb);
  if (!capturing) return unexpected(capturing.error());
  if (auto busy = refuse_while_capturing(*adb); !busy) return unexpected(busy.error());
  // An older trace left in place would be read as this capture's.
  if (auto removed = run_adb_command(*adb, {"shell", "rm", "-f", kDeviceTracePath}); !removed) {
    return unexpected(removed.error());
  }
  logger()->info("Starting Perfetto capture on device...");

  // perfetto reads the config on its standard input, as `-c -` asks. The
  // config goes to the device as a file first and is piped in there: the
  // backends feed a device shell nothing of their own.
  auto config_file = write_local_config(text);
  if (!config_file) return unexpected(config_file.error());
  auto pushed = adb->runner().push(config_file->string(), kDeviceCaptureConfigPath);
  remove_local_config(*config_file);
  if (!pushed) {
    if (pushed.error().kind() == adb::AdbError::Kind::IoError) return unexpected(step_failed(pushed.error()));
    return unexpected(PerfError::capture_failed("Failed to write the Perfetto config on the device: " +
                                                adb::transfer_words(said(pushed.error()))));
  }
  const auto limit = std::chrono::seconds(config.duration_ms / 1000) + options_.capture_grace;
  const auto started = std::chrono::steady_clock::now();
  auto r = adb->runner().limit_time(limit).run_status(
      {"shell", "cat", kDeviceCaptureConfigPath, "|", "perfetto", "-c", "-", "--txt", "-o", kDeviceTracePath});
  const bool ended_by_us =
      adb->target.stop.stop_requested() || std::chrono::steady_clock::now() - started >= limit;
  if (!r) {
    const auto code = r.error().kind() == adb::AdbError::Kind::IoError && r.error().io() ? r.error().io()->code()
                                                                                        : std::error_code();
    if (code == std::errc::timed_out || code == std::errc::operation_canceled) {
      // The step is ended here; the device side may still record. After an
      // interrupt the clean-up still runs, under its own limit.
      const AfterStop after(*adb, kCleanUpLimit);
      kill_device_capture(after.adb);
      clean_up(after.adb, kDeviceTracePath);
      clean_up(after.adb, kDeviceCaptureConfigPath);
      return unexpected(PerfError::capture_failed("Perfetto capture timed out"));
    }
    clean_up(*adb, kDeviceCaptureConfigPath);
    return unexpected(PerfError::capture_failed("Failed to run perfetto: " + said(r.error())));
  }
  if (r->cut) {
    // The stream ended before perfetto's status: either our own limit ended
    // it, or the headset went away. The device side may still record, and
    // what it wrote is no capture of ours.
    const AfterStop after(*adb, kCleanUpLimit);
    kill_device_capture(after.adb);
    clean_up(after.adb, kDeviceTracePath);
    clean_up(after.adb, kDeviceCaptureConfigPath);
    if (ended_by_us) return unexpected(PerfError::capture_failed("Perfetto capture timed out"));
    return unexpected(PerfError::capture_failed("Perfetto command failed: " + r->words()));
  }
  clean_up(*adb, kDeviceCaptureConfigPath);
  if (!r->success()) {
    return unexpected(PerfError::capture_failed("Perfetto command failed: " + r->words()));
  }
  logger()->info("Perfetto capture completed, verifying trace file...");
  auto exists = trace_exists(*adb);
  if (!exists) return unexpected(exists.error());
  if (!*exists) return unexpected(PerfError::capture_failed("Trace file not created on device"));
  auto size = trace_size(*adb);
  if (!size) return unexpected(size.error());
  if (*size == 0) return unexpected(PerfError::capture_failed("Trace file is empty"));
  auto pulled = pull_trace(*adb, session_id);
  if (!pulled) return unexpected(pulled.error());
  pulled->duration_ms = config.duration_ms;
  pulled->app = *app;
  logger()->info("Trace capture complete: {} ({} bytes)", pulled->trace_path.string(), pulled->size_bytes);
  return pulled;
}

PerfResult<StartCaptureResult> PerfOperations::start_capture(Context& context, const CaptureConfig& config) const {
  logger()->info("Starting background Perfetto capture...");
  if (config.output_name) {
    if (auto why = invalid_output_name(*config.output_name)) return unexpected(PerfError::capture_failed(*why));
  }
  auto adb = adb_target(context, config.device);
  if (!adb) return unexpected(adb.error());
  auto app = prepare_device(*adb, config, false);
  if (!app) return unexpected(app.error());
  auto held = hold_session_id(config);
  if (!held) return unexpected(held.error());
  const std::string& session_id = held->id;
  const std::string text = generate_perfetto_config(config, *app);
  logger()->debug("Generated Perfetto config:\n{}", text);
  auto capturing = lock_headset_capture(context, *adb);
  if (!capturing) return unexpected(capturing.error());
  if (auto busy = refuse_while_capturing(*adb); !busy) return unexpected(busy.error());
  if (auto removed = run_adb_command(*adb, {"shell", "rm", "-f", kDeviceTracePath}); !removed) {
    return unexpected(removed.error());
  }
  std::string escaped;
  for (char c : text) {
    if (c == '\'')
      escaped += "'\\''";
    else
      escaped.push_back(c);
  }
  // A config that was not written must not start perfetto (it would run
  // an older config, or none).
  auto write = run_adb_command(*adb, {"shell", "echo '" + escaped + "' > " + kDeviceConfigPath});
  if (!write) {
    return unexpected(PerfError::capture_failed("Failed to write the Perfetto config on the device: " +
                                                write.error().message()));
  }
  auto started = run_adb_command(
      *adb, {"shell", "perfetto", "-c", kDeviceConfigPath, "--txt", "-o", kDeviceTracePath, "--background"});
  if (!started) return unexpected(started.error());
  clean_up(*adb, kDeviceConfigPath);
  const std::string_view printed = utils::trim(*started);
  auto pid = utils::parse_unsigned<std::uint32_t>(printed);
  if (!pid) {
    return unexpected(
        PerfError::capture_failed("Failed to parse perfetto PID from output: '" + std::string(printed) + "'"));
  }
  logger()->info("Perfetto capture started in background with PID {}", *pid);
  // The stop of this pid after its perfetto ended by itself takes the trace
  // it left only with this record.
  if (auto dir = traces_directory()) {
    if (auto recorded = record_started_capture(*dir, session_id, *pid); !recorded) {
      logger()->warn("Could not record the capture {} (PID {}): {}", session_id, *pid, recorded.error().message());
    }
  }
  StartCaptureResult out;
  out.pid = *pid;
  out.mode = std::string(capture_mode_name(config.mode));
  out.app = *app;
  out.output_name = session_id;
  // The id stays held until the stop stores its trace.
  held->keep();
  return out;
}

PerfResult<CaptureResult> PerfOperations::stop_capture(Context& context, std::uint32_t pid,
                                                       const std::string& output_name) const {
  logger()->info("Stopping Perfetto capture (PID {})...", pid);
  if (auto why = invalid_output_name(output_name)) return unexpected(PerfError::capture_failed(*why));
  auto adb = adb_target(context, context.device());
  if (!adb) return unexpected(adb.error());
  // The pid comes from the caller: signal it only while it is a perfetto
  // that writes our trace. A read that failed stops here: the capture may
  // still run, and pulling or removing its trace under it would lose it.
  std::optional<std::vector<std::string>> cmdline;
  if (pid != 0) {
    auto read = device_cmdline(*adb, pid);
    if (!read) return unexpected(read.error());
    cmdline = std::move(*read);
  }
  const bool is_perfetto = cmdline && names_perfetto(*cmdline);
  if (is_perfetto && !writes_our_trace(*cmdline)) {
    // Another capture (another tool's, or one by hand): stopping it would
    // end what it records, and the trace file of ours that is left on the
    // device (if any) is an older capture's, not this one's.
    std::string line;
    for (const std::string& w : *cmdline) line += (line.empty() ? "" : " ") + w;
    if (line.size() > 500) line = line.substr(0, 500) + "...";
    return unexpected(PerfError::capture_failed(
        "PID " + std::to_string(pid) + " is a perfetto that does not write " + kDeviceTracePath +
        " (its command line: " + line + "), so it is another capture than ours; it was not signalled, and "
        "nothing was pulled or removed"));
  }
  bool signalled = false;
  if (is_perfetto) {
    // The kill's status is read here: a process already gone has written
    // its trace; any other refusal leaves the capture running, so its file
    // is neither pulled nor deleted.
    auto killed = run_with_status(*adb, {"shell", "kill", "-INT", std::to_string(pid)});
    if (!killed) return unexpected(killed.error());
    if (!killed->success()) {
      const std::string words = killed->words();
      if (words.find("No such process") == std::string::npos) {
        return unexpected(PerfError::capture_failed("Failed to stop perfetto (PID " + std::to_string(pid) +
                                                    "): " + step_failed(adb::run_failure(*killed, adb->target.serial)).message()));
      }
      logger()->warn("Kill command returned error (process may have already exited): {}", words);
    } else {
      signalled = true;
    }
  } else {
    logger()->warn("PID {} is not a perfetto process on the device (it may have already exited); no signal sent", pid);
    // Not that capture (gone, or another program): a perfetto that still
    // writes the trace would have it pulled half-written and removed.
    auto writers = trace_writers(*adb);
    if (!writers) {
      return unexpected(PerfError::capture_failed(
          "PID " + std::to_string(pid) + " is not a perfetto process, and whether a capture still writes " +
          kDeviceTracePath + " could not be told, so it was neither pulled nor removed: " +
          writers.error().message()));
    }
    if (!writers->empty()) {
      return unexpected(PerfError::capture_failed(
          "PID " + std::to_string(pid) + " is not a perfetto process, but perfetto PID " +
          std::to_string(writers->front()) + " is still writing " + kDeviceTracePath +
          " on the device; its trace was neither pulled nor removed (stop that PID)"));
    }
    // A capture of ours that ended by itself left its trace; any other pid
    // (mistyped, another program's, a capture started elsewhere) says
    // nothing about the file there, which is then no capture of this stop.
    const auto dir = traces_directory();
    if (!dir || !started_capture_recorded(*dir, output_name, pid)) {
      return unexpected(PerfError::capture_failed(
          "PID " + std::to_string(pid) + " is not a running perfetto, and no capture " + output_name +
          " with that PID was started here, so nothing was stopped; the file at " + kDeviceTracePath +
          " (if any) was neither pulled nor removed"));
    }
  }
  (void)utils::sleep_for(options_.stop_settle, options_.stop);
  if (signalled) {
    // A perfetto that took the signal writes out its buffers before it
    // ends, which for a large capture outlasts the pause: until it has
    // ended its trace is not whole, and removing it would lose the rest.
    if (auto ended = wait_for_exit(*adb, pid, options_.stop_settle, options_.stop_finish, options_.stop); !ended) {
      return unexpected(ended.error());
    }
  }
  auto exists = trace_exists(*adb);
  if (!exists) return unexpected(exists.error());
  if (!*exists) return unexpected(PerfError::capture_failed("Trace file not found on device after stopping capture"));
  auto size = trace_size(*adb);
  if (!size) return unexpected(size.error());
  if (*size == 0) return unexpected(PerfError::capture_failed("Trace file is empty after stopping capture"));
  // The name may be an older trace's (a mistyped id, or any name at all):
  // that trace stays, and this one takes the next free name.
  auto pulled = pull_trace(*adb, output_name, true);
  if (!pulled) return unexpected(pulled.error());
  if (pulled->session_id != output_name) {
    logger()->warn("A trace named {} is already stored; this capture is stored as {}", output_name,
                   pulled->session_id);
  }
  // The trace is stored under its name: the hold its start took is done.
  release_session_id(pulled->trace_path.parent_path(), output_name);
  forget_started_capture(pulled->trace_path.parent_path(), output_name);
  auto app = detect_running_app(*adb);
  pulled->app = app ? *app : "unknown";
  pulled->duration_ms = 0;
  logger()->info("Trace capture stopped: {} ({} bytes)", pulled->trace_path.string(), pulled->size_bytes);
  return pulled;
}

}  // namespace qlix_lib::core::perf
