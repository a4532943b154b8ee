/*
 * Turns logcat requests into argument lists and runs them on one headset, either as a dump that
 * ends by itself or as a stream bounded in time, lines and bytes. Both paths build the arguments
 * twice: first to refuse a bad request before the device is asked anything, then again once the
 * package name has been resolved to a process id. Between the two, exactly one headset has to be
 * settled on. Errors from the bridge are reworded as this tool's AdbError, and streamed chunks
 * pass through StreamLines, which cuts them into lines and enforces the bounds.
 */
#include "mcp/tools/adb.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <system_error>

#include "adb/client.h"
#include "adb/device.h"
#include "adb/runner.h"
#include "core/logcat.h"
#include "mcp/logging.h"
#include "utils/runtime.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::mcp::tools::adb {

namespace lc = qlix_lib::core::logcat;

namespace {

// The name its log lines carry and the filter directives match, so a directive for qlix_lib::mcp
// covers it as well.
constexpr const char* kModule = "qlix_lib::mcp::tools::adb";

std::shared_ptr<spdlog::logger> logger() { return logging::logger(kModule); }

// For log lines only; adb itself is given the arguments as a list. An empty list gives [].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += qlix_lib::adb::debug_quote(items[i]);
  }
  return out + "]";
}

// The fields both logcat requests share.
struct LogcatSelection {
  // References into the request, which therefore has to outlive this struct. Callers fill it by
  // position, and tag, level, format, buffer and regex have the same type, so a swapped pair would
  // still compile.
  const std::optional<std::string>& tag;
  const std::optional<std::string>& level;
  const std::optional<std::uint32_t>& pid;
  const std::vector<std::string>& filters;
  const std::optional<std::string>& format;
  const std::optional<std::string>& buffer;
  const std::optional<std::string>& regex;
};

// The request's selection as logcat options; a value logcat cannot take is
// an invalid argument, said before anything runs on the device.
tl::expected<lc::LogcatOptionsBuilder, AdbError> selection_options(const LogcatSelection& s,
                                                                   std::optional<std::uint32_t> package_pid) {
  lc::LogcatOptionsBuilder b;
  for (const std::string& text : s.filters) {
    // One entry may hold several expressions: "Unity:W *:S" adds two filters, and a blank entry
    // adds none.
    for (std::string_view piece : utils::split_whitespace(text)) {
      auto f = lc::LogcatFilter::parse(piece);
      if (!f) {
        return tl::unexpected(
            AdbError::invalid_argument("filter '" + std::string(piece) + "': " + f.error().message()));
      }
      b.add_filter(std::move(*f));
    }
  }
  std::optional<lc::LogPriority> level;
  if (s.level) {
    auto parsed = lc::parse_log_priority(*s.level);
    if (!parsed) return tl::unexpected(AdbError::invalid_argument("level: " + parsed.error().message()));
    level = *parsed;
  }
  if (s.tag) {
    // With a tag, the level belongs to that tag alone and the others are suppressed: tag Unity
    // with level W asks for Unity from W up. Without a level the tag is shown from Verbose.
    b.add_filter(lc::LogcatFilter::make(*s.tag, level.value_or(lc::LogPriority::Verbose)));
    b.suppress_others();
  } else if (level) {
    // Without a tag, the level becomes the minimum for all tags.
    b.add_filter(lc::LogcatFilter::all_tags(*level));
  }
  if (s.format) {
    auto f = lc::parse_logcat_format(*s.format);
    if (!f) {
      return tl::unexpected(AdbError::invalid_argument(
          "Unknown log format '" + *s.format +
          "'. Valid values: brief, long, process, raw, tag, thread, threadtime, time"));
    }
    b.format(*f);
  }
  if (s.buffer) {
    auto buf = lc::parse_log_buffer(*s.buffer);
    if (!buf) {
      return tl::unexpected(AdbError::invalid_argument(
          "Unknown log buffer '" + *s.buffer + "'. Valid values: main, system, crash, radio, events, all, default"));
    }
    b.add_buffer(*buf);
  }
  // The process found for the package goes first. It cannot contradict the request's pid, because
  // package_process accepts that pid only if it belongs to the package. In the early check no
  // package process is known yet, so the request's own pid is used.
  if (package_pid) {
    b.pid(*package_pid);
  } else if (s.pid) {
    b.pid(*s.pid);
  }
  // Passed on as given; this function does not check the pattern.
  if (s.regex) b.regex(*s.regex);
  return b;
}

// The help texts are shared by both logcat requests, so a change here shows in both tables.
const char* const kFilterHelp =
    "Filter expressions in tag:priority format (e.g., ['Unity:W', 'ActivityManager:I', '*:S'])";
const char* const kLevelHelp =
    "Minimum log level to filter by (V=Verbose, D=Debug, I=Info, W=Warning, E=Error, F=Fatal)";
const char* const kFormatHelp = "Output format: brief, long, process, raw, tag, thread, threadtime (default), time";
const char* const kBufferHelp = "Log buffer to read from: main, system, crash, radio, events, all, default";

}  // namespace

const fields::Record<GetLogcatRequest>& GetLogcatRequest::fields() {
  using R = GetLogcatRequest;
  // Built on the first call and kept for the life of the program; C++ makes this initialization
  // safe when threads race to it. A default stands twice, in the help text and as the value, and
  // the two have to be changed together.
  static const fields::Record<R> table{
      "GetLogcatRequest",
      "Request parameters for get_device_logcat.",
      {
          fields::defaulted(&R::lines, "lines", "Number of log lines to retrieve from the device (default: 1000)",
                            std::uint32_t{1000}),
          fields::optional(&R::tag, "tag",
                           "Filter logs by specific tag (e.g., 'Unity', 'System'). Use None for all tags"),
          fields::optional(&R::level, "level", kLevelHelp),
          fields::optional(&R::package, "package", "Filter logs by specific package name (e.g., 'com.ambrel.vrshell')"),
          fields::optional(&R::pid, "pid", "Filter logs by specific process ID"),
          fields::defaulted(&R::filters, "filters", kFilterHelp, std::vector<std::string>{}),
          fields::optional(&R::format, "format", kFormatHelp),
          fields::optional(&R::buffer, "buffer", kBufferHelp),
          fields::optional(&R::regex, "regex", "Regex pattern to filter log messages"),
          fields::defaulted(&R::clear, "clear", "Whether to clear existing logs before retrieving new ones", false),
      }};
  return table;
}

const fields::Record<StreamLogcatRequest>& StreamLogcatRequest::fields() {
  using R = StreamLogcatRequest;
  // Takes a duration where the dump takes a number of lines. A duration above the limit is
  // accepted here and shortened in stream_device_logcat.
  static const fields::Record<R> table{
      "StreamLogcatRequest",
      "Request parameters for stream_device_logcat.",
      {
          fields::defaulted(&R::duration_seconds, "duration_seconds",
                            "Duration in seconds to stream logs (default: 10)", std::uint32_t{10}),
          fields::optional(&R::tag, "tag", "Filter logs by specific tag"),
          fields::optional(&R::level, "level", kLevelHelp),
          fields::optional(&R::package, "package", "Filter logs by specific package name"),
          fields::optional(&R::pid, "pid", "Filter logs by specific process ID"),
          fields::defaulted(&R::filters, "filters", kFilterHelp, std::vector<std::string>{}),
          fields::optional(&R::format, "format", kFormatHelp),
          fields::optional(&R::buffer, "buffer", kBufferHelp),
          fields::optional(&R::regex, "regex", "Regex pattern to filter log messages"),
      }};
  return table;
}

const fields::Record<TakeScreenshotRequest>& TakeScreenshotRequest::fields() {
  using R = TakeScreenshotRequest;
  static const fields::Record<R> table{
      "TakeScreenshotRequest",
      "Request parameters for take_screenshot.",
      {
          fields::defaulted(&R::width, "width", "Screenshot width in pixels (default: 1024)", std::uint32_t{1024}),
          fields::defaulted(&R::height, "height", "Screenshot height in pixels (default: 1024)", std::uint32_t{1024}),
          fields::defaulted(&R::method, "method",
                            "Screenshot capture method - 'zeltcam' uses Zelt's camera service, 'screencap' uses "
                            "Android's screencap as fallback",
                            std::string("zeltcam")),
      }};
  return table;
}

// The prefix is added here and not stored in text_, so an error that wraps another has to take the
// bare text, or the prefix would appear twice.
std::string AdbError::message() const {
  switch (kind_) {
    case Kind::CommandFailed: return "ADB command failed: " + text_;
    case Kind::Io: return "IO error: " + text_;
    case Kind::InvalidScreenshotMethod: return "Invalid screenshot method: " + text_;
    case Kind::InvalidArgument: return "Invalid argument: " + text_;
    case Kind::PackageNotRunning:
      return "Package not running: " + text_ + " (no process on the device whose log lines could be shown)";
  }
  return text_;
}

tl::expected<std::vector<std::string>, AdbError> build_logcat_args(const GetLogcatRequest& r,
                                                                   std::optional<std::uint32_t> package_pid) {
  auto b = selection_options({r.tag, r.level, r.pid, r.filters, r.format, r.buffer, r.regex}, package_pid);
  if (!b) return tl::unexpected(std::move(b.error()));
  // A dump ends after printing what the log holds, and tail limits it to the last r.lines lines.
  // Without the dump option logcat would go on following the log and the call would not return by
  // itself.
  b->dump(true).tail(r.lines);
  return b->options().to_args();
}

tl::expected<std::vector<std::string>, AdbError> build_stream_logcat_args(const StreamLogcatRequest& r,
                                                                          std::optional<std::uint32_t> package_pid) {
  auto b = selection_options({r.tag, r.level, r.pid, r.filters, r.format, r.buffer, r.regex}, package_pid);
  if (!b) return tl::unexpected(std::move(b.error()));
  // No dump option: logcat goes on following the log, so whoever runs these arguments has to end
  // it.
  return b->options().to_args();
}

// A command that ran and failed is still a result, with success false and its exit code; the error
// is for a run that gave no result at all.
tl::expected<CommandResult, AdbError> run_adb_command(const std::string& adb, const std::vector<std::string>& args,
                                                      std::stop_token stop) {
  logger()->debug("Running ADB command: {} {}", adb, logging::shown(debug_list(args)));
  // The caller reads the status (its own error names the step).
  auto run = qlix_lib::adb::DeviceRunner::program({adb, std::nullopt, std::move(stop)}, "mcp::tools::adb")
                 .limit_output(kMaxCommandOutput)
                 .run_status(args);
  if (!run) {
    const qlix_lib::adb::AdbError& e = run.error();
    // For an I/O failure the inner error's words are taken, since AdbError::io gets its own prefix
    // in message().
    return tl::unexpected(AdbError::io(e.kind() == qlix_lib::adb::AdbError::Kind::IoError ? e.io()->message()
                                                                                          : e.message()));
  }
  CommandResult out;
  out.stdout_text = run->out();
  out.stderr_text = run->words();
  out.exit_code = run->status;
  out.success = run->success();
  return out;
}

namespace {

// The bridge's error in this tool's words: an I/O failure as Io, anything
// else as a failed command naming it.
AdbError tool_error(const qlix_lib::adb::AdbError& e) {
  if (e.kind() == qlix_lib::adb::AdbError::Kind::IoError) return AdbError::io(e.io()->message());
  // A failed command passes on its bare text, because message() puts the prefix in front again.
  return AdbError::command_failed(e.kind() == qlix_lib::adb::AdbError::Kind::CommandFailed ? e.text() : e.message());
}

// A following logcat waits for a headset when none is attached and adb
// refuses to choose between several: both are said at once, in the
// bridge's words, before anything runs on the device.
std::optional<AdbError> refuse_without_one_headset(const qlix_lib::adb::AdbBackend& backend, std::stop_token stop) {
  // Asked anew on each call, so a headset plugged in or removed since the last one is noticed. The
  // result is turned round from the other functions: a value is the refusal, nullopt means go on.
  auto text = backend.execute_string({"devices"}, {stop, std::nullopt});
  if (!text) return tool_error(text.error());
  auto one = qlix_lib::adb::pick_one_headset(qlix_lib::adb::parse_devices_output(*text), backend.device_id());
  if (!one) return tool_error(one.error());
  return std::nullopt;
}

// A log that ended in failure: the words, then what arrived before the end
// (lines that are never lost, but never the answer either).
AdbError logcat_failed(std::string words, const std::string& arrived) {
  // The reason comes first and the log after a blank line, so that a long log does not bury it.
  // With nothing received the words stand alone.
  if (!arrived.empty()) words += "\n\nReceived before logcat ended:\n" + arrived;
  return AdbError::command_failed(std::move(words));
}

// Allows ASCII letters, digits, underscore and dot, whatever the locale. No dot is required, so
// system_server passes; an empty name, a space or a colon, as in com.example.app:remote, does not.
bool is_package_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.';
    if (!ok) return false;
  }
  return true;
}

// Process ids 12 and 40 give "12, 40"; an empty list gives an empty string.
std::string joined(const std::vector<std::uint32_t>& pids) {
  std::string out;
  for (std::uint32_t p : pids) out += (out.empty() ? "" : ", ") + std::to_string(p);
  return out;
}

}  // namespace

// Asks the device's pidof for the processes of the package and settles on exactly one, since
// logcat is given a single pid. No process, several without a choice, and a pid of another app are
// each an error of their own.
tl::expected<std::uint32_t, AdbError> package_process(const qlix_lib::adb::AdbBackend& backend,
                                                      const std::string& package, std::optional<std::uint32_t> pid,
                                                      std::stop_token stop) {
  if (!is_package_name(package)) {
    return tl::unexpected(AdbError::invalid_argument("package is not a package name: " + package));
  }
  // The command is one string that the device's shell parses, hence the quoting even after the
  // name check.
  auto run = backend.execute({"shell", "pidof " + utils::shell_quote(package)}, {stop, std::nullopt});
  if (!run) return tl::unexpected(tool_error(run.error()));
  const qlix_lib::adb::DeviceRun found{run->status, run->stdout_data, run->stderr_data, run->cut};
  // pidof says nothing and ends with status 1 when no process has the name.
  if (!found.cut && found.status == 1 && utils::trim(found.out()).empty() && utils::trim(found.err()).empty()) {
    // Only a complete and silent answer counts as not running. A cut answer, or status 1 with
    // words on stderr, goes on to the failure below, because its silence about processes proves
    // nothing.
    return tl::unexpected(AdbError::package_not_running(package));
  }
  if (!found.success()) return tl::unexpected(AdbError::command_failed("pidof failed: " + found.words()));
  std::vector<std::uint32_t> pids;
  for (std::string_view word : utils::split_whitespace(found.out())) {
    const std::optional<std::uint32_t> p = utils::parse_u32(word);
    // One word that is not a number fails the whole call instead of being skipped, so a message
    // printed among the ids is not half understood.
    if (!p) return tl::unexpected(AdbError::command_failed("pidof said no process id: " + found.out()));
    pids.push_back(*p);
  }
  // pidof that ends 0 found a process and names it: nothing is an answer
  // lost on the way, not an app that is not running.
  if (pids.empty()) {
    const std::string said(utils::trim(found.err()));
    return tl::unexpected(AdbError::command_failed(said.empty() ? std::string("pidof answered nothing")
                                                                : "pidof said no process id: " + said));
  }
  // A pid settles which of several processes is meant. With 812 and 940 found, pid 940 gives 940,
  // pid 5 is refused with both ids named, and no pid at all asks the caller to choose.
  if (pid) {
    for (std::uint32_t p : pids) {
      if (p == *pid) return p;
    }
    return tl::unexpected(AdbError::invalid_argument("pid " + std::to_string(*pid) + " is not a process of " +
                                                     package + " (its processes: " + joined(pids) + ")"));
  }
  if (pids.size() > 1) {
    return tl::unexpected(AdbError::invalid_argument(package + " runs several processes (" + joined(pids) +
                                                     "); choose one with pid"));
  }
  // Exactly one id is left here: an empty list and a longer one have both returned above.
  return pids.front();
}

tl::expected<std::string, AdbError> get_device_logcat(const qlix_lib::adb::AdbBackend& backend,
                                                      const GetLogcatRequest& request, std::stop_token stop) {
  // The arguments built here are dropped; only the check matters. A misspelt level is refused
  // before the headset is asked anything, and above all before the logs are cleared.
  if (auto checked = build_logcat_args(request); !checked) return tl::unexpected(std::move(checked.error()));
  if (auto refused = refuse_without_one_headset(backend, stop)) return tl::unexpected(std::move(*refused));
  std::optional<std::uint32_t> package_pid;
  if (request.package) {
    auto p = package_process(backend, *request.package, request.pid, stop);
    if (!p) return tl::unexpected(std::move(p.error()));
    package_pid = *p;
  }
  const qlix_lib::adb::OpLimits limits{stop, std::nullopt};
  // Clearing comes after the package lookup, so a request for an app that is not running leaves
  // the existing logs in place.
  if (request.clear) {
    logger()->info("Clearing existing logs");
    auto cleared = backend.execute({"logcat", "-c"}, limits);
    if (!cleared) return tl::unexpected(tool_error(cleared.error()));
    // A clear whose stream was cut counts as failed even with a good status, since its end was not
    // seen.
    if (!cleared->success() || cleared->cut) {
      const qlix_lib::adb::DeviceRun run{cleared->status, cleared->stdout_data, cleared->stderr_data, cleared->cut};
      return tl::unexpected(AdbError::command_failed("Failed to clear logs: " + run.words()));
    }
  }
  std::vector<std::string> args{"logcat"};
  // The second build adds the process found for the package, which the check above could not know.
  auto words = build_logcat_args(request, package_pid);
  if (!words) return tl::unexpected(std::move(words.error()));
  for (std::string& a : *words) args.push_back(std::move(a));
  logger()->info("Running logcat command: adb {}", logging::shown(debug_list(args)));
  auto out = backend.execute(args, limits);
  if (!out) return tl::unexpected(tool_error(out.error()));
  // A dump whose stream the headset cut is no log, whatever arrived (both
  // backends tell the cut: through the adb program the end of the shell
  // line is marked).
  const qlix_lib::adb::DeviceRun run{out->status, std::move(out->stdout_data), std::move(out->stderr_data), out->cut};
  if (!run.success()) {
    // For a cut run the exit status is left out, since the command's end was not seen.
    const std::string ended = run.cut ? std::string("Logcat failed: ")
                                      : "Logcat failed (exit=" + std::to_string(run.status) + "): ";
    return tl::unexpected(logcat_failed(ended + run.words(), run.out()));
  }
  std::string text = run.out();
  logger()->info("Successfully collected {} characters of device logs", text.size());
  return text;
}

// Names both bounds, because the collector records that one was reached but not which. It can
// follow the text directly, as each kept line ends with a line feed.
std::string truncation_note(const StreamLimits& limits) {
  return "[output truncated: the stream reached the limit of " + std::to_string(limits.max_lines) + " lines or " +
         std::to_string(limits.max_bytes) + " bytes; later lines were not read]\n";
}

// Chunks may split lines anywhere: "ab\ncd" followed by "ef\n" gives the lines "ab" and "cdef",
// with "cd" waiting in pending_ in between. Once a bound is reached, further chunks are dropped
// and the answer stays false, which tells the caller to stop reading.
bool StreamLines::add(std::string_view chunk) {
  if (out_.truncated) return false;
  pending_.append(chunk);
  size_t start = 0;
  for (size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    if (!add_line(std::string_view(pending_).substr(start, nl - start))) break;
    start = nl + 1;
  }
  // Erased once per chunk and not once per line, so the remaining bytes are moved a single time.
  pending_.erase(0, start);
  // A line longer than the byte bound can never be kept.
  if (!out_.truncated && pending_.size() > limits_.max_bytes) out_.truncated = true;
  return !out_.truncated;
}

// Callable only on an rvalue, because the result is moved out and the object is spent afterwards.
// When the stream was stopped from this side, the unfinished line in pending_ is dropped, as it
// may be half a line.
StreamCollected StreamLines::finish(bool ended) && {
  out_.ended = ended;
  // The last line of an ended stream may lack its line feed.
  if (!out_.truncated && ended && !pending_.empty()) add_line(pending_);
  return std::move(out_);
}

// Appends one complete line; false once a bound is reached.
bool StreamLines::add_line(std::string_view raw) {
  // A line ended by "\r\n" is kept with the line feed alone.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // Converted before it is measured, since replacing a bad byte can change the length.
  std::string line = utils::lossy_utf8(raw);
  // The 1 is for the line feed. With max_bytes 10 and 6 bytes held, a line of 3 makes exactly 10
  // and is kept, while one of 4 would make 11 and is refused whole. A stream of exactly max_lines
  // lines is not truncated; the next line makes it so.
  if (out_.lines >= limits_.max_lines || out_.text.size() + line.size() + 1 > limits_.max_bytes) {
    out_.truncated = true;
    return false;
  }
  out_.text += line;
  out_.text += '\n';
  ++out_.lines;
  return true;
}

// Reads a child's output until it ends, the time is up, a stop is requested or a bound is reached.
// A negative err_fd means there is no error stream. Both descriptors stay open and remain the
// caller's to close.
StreamCollected collect_stream(int fd, int err_fd, std::chrono::milliseconds duration, const StreamLimits& limits,
                               std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  StreamLines lines(limits);
  std::string err;
  if (fd < 0) return std::move(lines).finish(false);
  // Fixed once on the steady clock, so neither a busy stream nor a change of the system time moves
  // the end.
  const auto deadline = Clock::now() + duration;
  char buf[8192];
  bool out_open = true;
  bool err_open = err_fd >= 0;

  while (out_open && !lines.truncated()) {
    if (stop.stop_requested()) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Wake at least every 100 ms to see a stop request.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The milliseconds left are rounded down, so 0.4 ms would become 0 and the loop would spin
    // without waiting; the lower bound makes it 1. With 250 ms left the wait is 100.
    const int wait_ms = static_cast<int>(
        std::min<std::chrono::milliseconds::rep>(std::max<std::chrono::milliseconds::rep>(left.count(), 1), 100));
    // poll skips a negative descriptor, so a closed error stream drops out while the output keeps
    // index 0.
    pollfd fds[2] = {{fd, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      // A signal interrupted the wait; going round again checks the stop request and the deadline
      // anew.
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    // A hangup has to be read as well: the read fetches what is left and then reports the end.
    // Ignored, it would make poll return at once on each round.
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(err_fd, buf, sizeof buf);
      // The end of the error stream, or a read error on it, does not end the collection; only the
      // output decides that.
      if (n <= 0 && !(n < 0 && errno == EINTR)) err_open = false;
      // Drained always; a little is kept, for the reason of a failed stream.
      if (n > 0 && err.size() < kKeptStreamError) {
        err.append(buf, std::min(static_cast<size_t>(n), kKeptStreamError - err.size()));
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The one place that marks the output as over. A stop, the deadline or a bound leaves it
        // open, which is how finish learns whether the last line is complete.
        out_open = false;
        break;
      }
      // The result can be ignored, because the loop condition asks truncated() before the next
      // read.
      lines.add(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  StreamCollected out = std::move(lines).finish(!out_open);
  out.err = std::move(err);
  return out;
}

tl::expected<std::string, AdbError> stream_device_logcat(const qlix_lib::adb::AdbBackend& backend,
                                                         const StreamLogcatRequest& request, std::stop_token stop,
                                                         const StreamLimits& limits) {
  // The same early check as for the dump: the arguments are dropped, and a bad request ends here
  // before the device is involved.
  if (auto checked = build_stream_logcat_args(request); !checked) return tl::unexpected(std::move(checked.error()));
  if (auto refused = refuse_without_one_headset(backend, stop)) return tl::unexpected(std::move(*refused));
  std::optional<std::uint32_t> package_pid;
  if (request.package) {
    auto p = package_process(backend, *request.package, request.pid, stop);
    if (!p) return tl::unexpected(std::move(p.error()));
    package_pid = *p;
  }
  auto words = build_stream_logcat_args(request, package_pid);
  if (!words) return tl::unexpected(std::move(words.error()));
  const std::chrono::seconds asked(request.duration_seconds);
  // A longer request is shortened and logged, not refused: asked for 600 s under a limit of 60 s,
  // it streams for 60.
  const std::chrono::seconds duration = std::min(asked, limits.max_duration);
  if (duration < asked) {
    logger()->warn("Streaming limited to {}s (asked for {}s)", duration.count(), asked.count());
  }
  logger()->info("Streaming device logs via logcat for {}s", duration.count());

  // The stream ends when the time is up, a bound is reached or the caller
  // stops; any other end is logcat's own and is judged.
  std::stop_source ended;
  // If the caller has already stopped, the callback runs right here. It and the timer hold
  // references to ended, which is declared before them and so destroyed after them.
  std::stop_callback forward_stop(stop, [&ended] { ended.request_stop(); });
  std::jthread timer([&ended, duration](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so the wait ends when the time is up or when done is
    // requested, and returns false both ways. The second test tells them apart: only a timer that
    // ran its full time stops the stream.
    if (!cv.wait_for(lock, done, duration, [] { return false; }) && !done.stop_requested()) ended.request_stop();
  });
  StreamLines lines(limits);
  auto streamed = backend.logcat_stream(
      std::move(*words),
      [&](std::string_view chunk) {
        // A full collector ends the stream early instead of letting logcat run on until the time
        // is up.
        if (!lines.add(chunk)) ended.request_stop();
      },
      {ended.get_token(), std::nullopt});
  // Taken as soon as the stream returns and before the timer is dismissed, so that the time
  // running out later is not mistaken for the reason of the end.
  const bool ours = ended.stop_requested();
  // The request wakes the waiting timer at once; a join without it would last for the rest of the
  // duration.
  timer.request_stop();
  timer.join();
  // An end caused here may fall in the middle of a line, which is then dropped; when logcat ended
  // by itself, an unterminated last line is kept.
  StreamCollected got = std::move(lines).finish(!ours);
  // After a stop from this side an error is disregarded, as ending the stream early may itself be
  // reported as one. If logcat ended by itself without an error, what it wrote is the answer.
  if (!ours && !streamed) {
    // logcat ended on its own before the time was up: a refused buffer, a
    // lost headset, a stream the headset cut before its end.
    if (streamed.error().kind() == qlix_lib::adb::AdbError::Kind::IoError) {
      return tl::unexpected(tool_error(streamed.error()));
    }
    // Takes the bare text, since logcat_failed wraps it in a new error whose message() adds the
    // prefix.
    return tl::unexpected(logcat_failed("Logcat failed: " + tool_error(streamed.error()).text(), got.text));
  }
  if (got.truncated) {
    logger()->warn("Logcat stream cut after {} lines ({} bytes)", got.lines, got.text.size());
    // Added after the counts are logged, so they cover the log text without the note.
    got.text += truncation_note(limits);
  }
  logger()->info("Collected {} characters of logs over {}s", got.text.size(), duration.count());
  // The move is spelled out because a member of a local object is not moved implicitly on return.
  return std::move(got.text);
}

}  // namespace qlix_lib::mcp::tools::adb
