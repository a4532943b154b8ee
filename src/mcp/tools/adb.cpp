#include "mcp/tools/adb.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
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

constexpr const char* kModule = "qlix_lib::mcp::tools::adb";

std::shared_ptr<spdlog::logger> logger() { return logging::logger(kModule); }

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
  const std::optional<std::string>& tag;
  const std::optional<std::string>& level;
  const std::optional<std::uint32_t>& pid;
  const std::vector<std::string>& filters;
  const std::optional<std::string>& format;
  const std::optional<std::string>& buffer;
  const std::optional<std::string>& regex;
};

lc::LogcatOptionsBuilder selection_options(const LogcatSelection& s) {
  lc::LogcatOptionsBuilder b;
  for (const std::string& text : s.filters) {
    for (lc::LogcatFilter& f : lc::parse_filter_string(text)) b.add_filter(std::move(f));
  }
  std::optional<lc::LogPriority> level;
  if (s.level) {
    if (auto parsed = lc::parse_log_priority(*s.level)) level = *parsed;
  }
  if (s.tag) {
    b.add_filter(lc::LogcatFilter::make(*s.tag, level.value_or(lc::LogPriority::Verbose)));
    b.suppress_others();
  } else if (level) {
    b.add_filter(lc::LogcatFilter::all_tags(*level));
  }
  if (s.format) {
    if (auto f = lc::parse_logcat_format(*s.format)) b.format(*f);
  }
  if (s.buffer) {
    if (auto buf = lc::parse_log_buffer(*s.buffer)) b.add_buffer(*buf);
  }
  if (s.pid) b.pid(*s.pid);
  if (s.regex) b.regex(*s.regex);
  return b;
}

const char* const kFilterHelp =
    "Filter expressions in tag:priority format (e.g., ['Unity:W', 'ActivityManager:I', '*:S'])";
const char* const kLevelHelp =
    "Minimum log level to filter by (V=Verbose, D=Debug, I=Info, W=Warning, E=Error, F=Fatal)";
const char* const kFormatHelp = "Output format: brief, long, process, raw, tag, thread, threadtime (default), time";
const char* const kBufferHelp = "Log buffer to read from: main, system, crash, radio, events, all, default";

}  // namespace

const fields::Record<GetLogcatRequest>& GetLogcatRequest::fields() {
  using R = GetLogcatRequest;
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

std::string AdbError::message() const {
  switch (kind_) {
    case Kind::CommandFailed: return "ADB command failed: " + text_;
    case Kind::Io: return "IO error: " + text_;
    case Kind::InvalidScreenshotMethod: return "Invalid screenshot method: " + text_;
  }
  return text_;
}

std::vector<std::string> build_logcat_args(const GetLogcatRequest& r) {
  auto b = selection_options({r.tag, r.level, r.pid, r.filters, r.format, r.buffer, r.regex});
  b.dump(true).tail(r.lines);
  return b.options().to_args();
}

std::vector<std::string> build_stream_logcat_args(const StreamLogcatRequest& r) {
  return selection_options({r.tag, r.level, r.pid, r.filters, r.format, r.buffer, r.regex}).options().to_args();
}

tl::expected<CommandResult, AdbError> run_adb_command(const std::string& adb, const std::vector<std::string>& args,
                                                      std::stop_token stop) {
  logger()->debug("Running ADB command: {} {}", adb, logging::shown(debug_list(args)));
  // The caller reads the status (its own error names the step).
  auto run = qlix_lib::adb::DeviceRunner::program({adb, std::nullopt, std::move(stop)}, "mcp::tools::adb")
                 .limit_output(kMaxCommandOutput)
                 .run_status(args);
  if (!run) {
    const qlix_lib::adb::AdbError& e = run.error();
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

// A logcat dump waits for a headset when none is attached and refuses to
// choose between several: both are said at once, in the bridge's words.
std::optional<AdbError> refuse_without_one_headset(const std::string& adb, std::stop_token stop) {
  auto refused = qlix_lib::adb::check_adb_target({adb, std::nullopt, stop}, stop);
  if (!refused) return std::nullopt;
  if (refused->kind() == qlix_lib::adb::AdbError::Kind::IoError) return AdbError::io(refused->io()->message());
  return AdbError::command_failed(refused->kind() == qlix_lib::adb::AdbError::Kind::CommandFailed ? refused->text()
                                                                                                  : refused->message());
}

}  // namespace

tl::expected<std::string, AdbError> get_device_logcat(const std::string& adb, const GetLogcatRequest& request,
                                                      std::stop_token stop) {
  if (auto refused = refuse_without_one_headset(adb, stop)) return tl::unexpected(std::move(*refused));
  if (request.clear) {
    logger()->info("Clearing existing logs");
    auto cleared = run_adb_command(adb, {"logcat", "-c"}, stop);
    if (!cleared) return tl::unexpected(std::move(cleared.error()));
    if (!cleared->success)
      return tl::unexpected(AdbError::command_failed("Failed to clear logs: " + cleared->stderr_text));
  }
  std::vector<std::string> args{"logcat"};
  for (std::string& a : build_logcat_args(request)) args.push_back(std::move(a));
  logger()->info("Running logcat command: adb {}", logging::shown(debug_list(args)));
  auto out = run_adb_command(adb, args, stop);
  if (!out) return tl::unexpected(std::move(out.error()));
  if (!out->success) {
    return tl::unexpected(
        AdbError::command_failed("Logcat failed (exit=" + std::to_string(out->exit_code) + "): " + out->stderr_text));
  }
  logger()->info("Successfully collected {} characters of device logs", out->stdout_text.size());
  return std::move(out->stdout_text);
}

std::string truncation_note(const StreamLimits& limits) {
  return "[output truncated: the stream reached the limit of " + std::to_string(limits.max_lines) + " lines or " +
         std::to_string(limits.max_bytes) + " bytes; later lines were not read]\n";
}

StreamCollected collect_stream(int fd, int err_fd, std::chrono::milliseconds duration, const StreamLimits& limits,
                               std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  StreamCollected out;
  if (fd < 0) return out;
  const auto deadline = Clock::now() + duration;
  std::string pending;  // bytes of the line being read
  char buf[8192];
  bool out_open = true;
  bool err_open = err_fd >= 0;

  // Appends one complete line; false once a bound is reached.
  auto add_line = [&](std::string_view raw) -> bool {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = utils::lossy_utf8(raw);
    if (out.lines >= limits.max_lines || out.text.size() + line.size() + 1 > limits.max_bytes) {
      out.truncated = true;
      return false;
    }
    out.text += line;
    out.text += '\n';
    ++out.lines;
    return true;
  };

  while (out_open && !out.truncated) {
    if (stop.stop_requested()) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Wake at least every 100 ms to see a stop request.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const int wait_ms = static_cast<int>(
        std::min<std::chrono::milliseconds::rep>(std::max<std::chrono::milliseconds::rep>(left.count(), 1), 100));
    pollfd fds[2] = {{fd, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n <= 0 && !(n < 0 && errno == EINTR)) err_open = false;
      // Drained always; a little is kept, for the reason of a failed stream.
      if (n > 0 && out.err.size() < kKeptStreamError) {
        out.err.append(buf, std::min(static_cast<size_t>(n), kKeptStreamError - out.err.size()));
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out_open = false;
        out.ended = true;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        if (!add_line(std::string_view(pending).substr(start, nl - start))) break;
        start = nl + 1;
      }
      pending.erase(0, start);
      // A line longer than the byte bound can never be kept.
      if (!out.truncated && pending.size() > limits.max_bytes) out.truncated = true;
    }
  }
  // The last line of an ended stream may lack its line feed.
  if (!out.truncated && !out_open && !pending.empty()) add_line(pending);
  return out;
}

tl::expected<std::string, AdbError> stream_device_logcat(const std::string& adb, const StreamLogcatRequest& request,
                                                         std::stop_token stop, const StreamLimits& limits) {
  if (auto refused = refuse_without_one_headset(adb, stop)) return tl::unexpected(std::move(*refused));
  std::vector<std::string> argv{adb, "logcat"};
  for (std::string& a : build_stream_logcat_args(request)) argv.push_back(std::move(a));
  const std::chrono::seconds asked(request.duration_seconds);
  const std::chrono::seconds duration = std::min(asked, limits.max_duration);
  if (duration < asked) {
    logger()->warn("Streaming limited to {}s (asked for {}s)", duration.count(), asked.count());
  }
  logger()->info("Streaming device logs via logcat for {}s", duration.count());
  utils::SpawnOptions options;  // stdin from /dev/null, both outputs piped
  auto child = utils::Subprocess::spawn(argv, options);
  if (!child) return tl::unexpected(AdbError::command_failed("Failed to spawn logcat: " + child.error().message()));
  StreamCollected got = collect_stream(child->stdout_fd(), child->stderr_fd(), duration, limits, stop);
  if (got.ended) {
    // logcat ended on its own before the time was up: its status and words
    // are judged as a dump's (a refused buffer, a lost headset).
    auto status = child->wait(stop, std::chrono::milliseconds(10000));
    qlix_lib::adb::DeviceRun run;
    run.status = status && status->code ? *status->code : 255;
    run.stderr_data = got.err;
    if (!status || !status->success()) {
      return tl::unexpected(AdbError::command_failed("Logcat failed (exit=" + std::to_string(run.status) +
                                                     "): " + run.words()));
    }
  }
  // SIGKILL to the child's process group, then reap it.
  child->kill();
  if (got.truncated) {
    logger()->warn("Logcat stream cut after {} lines ({} bytes)", got.lines, got.text.size());
    got.text += truncation_note(limits);
  }
  logger()->info("Collected {} characters of logs over {}s", got.text.size(), duration.count());
  return std::move(got.text);
}

}  // namespace qlix_lib::mcp::tools::adb
