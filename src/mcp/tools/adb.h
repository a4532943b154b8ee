// The agent-only device log and screenshot tools: their request records, the
// logcat argument builders, one adb run, and the time-limited reading of a
// following logcat.
//
// The log tools reach the headset through the chosen backend (the adb
// executable or the built-in client), so a stream the headset cut is seen
// where the backend can tell. `run_adb_command` runs the adb executable, as a
// child process without a device option (adb picks the one device it can
// pick, or fails). Children never see our standard input, which carries the
// agent protocol. Request records use the shared field tables, so reading,
// schema and telemetry JSON come from one declaration each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "adb/backend.h"
#include "mcp/tools/request_fields.h"
#include "utils/error.h"

namespace qlix_lib::mcp::tools::adb {

// Arguments of `get_device_logcat`.
struct GetLogcatRequest {
  std::uint32_t lines = 1000;
  std::optional<std::string> tag;
  std::optional<std::string> level;
  std::optional<std::string> package;  // only the lines of its running process
  std::optional<std::uint32_t> pid;
  std::vector<std::string> filters;
  std::optional<std::string> format;
  std::optional<std::string> buffer;
  std::optional<std::string> regex;
  bool clear = false;

  static const fields::Record<GetLogcatRequest>& fields();
};

// Arguments of `stream_device_logcat`.
struct StreamLogcatRequest {
  std::uint32_t duration_seconds = 10;
  std::optional<std::string> tag;
  std::optional<std::string> level;
  std::optional<std::string> package;  // only the lines of its running process
  std::optional<std::uint32_t> pid;
  std::vector<std::string> filters;
  std::optional<std::string> format;
  std::optional<std::string> buffer;
  std::optional<std::string> regex;

  static const fields::Record<StreamLogcatRequest>& fields();
};

// Arguments of `take_screenshot`.
struct TakeScreenshotRequest {
  std::uint32_t width = 1024;
  std::uint32_t height = 1024;
  std::string method = "zeltcam";

  static const fields::Record<TakeScreenshotRequest>& fields();
};

// The error of these tools.
class AdbError {
 public:
  enum class Kind { CommandFailed, Io, InvalidScreenshotMethod, InvalidArgument, PackageNotRunning };

  static AdbError command_failed(std::string text) { return AdbError(Kind::CommandFailed, std::move(text)); }
  static AdbError io(std::string text) { return AdbError(Kind::Io, std::move(text)); }
  static AdbError invalid_screenshot_method(std::string text) {
    return AdbError(Kind::InvalidScreenshotMethod, std::move(text));
  }
  static AdbError invalid_argument(std::string text) { return AdbError(Kind::InvalidArgument, std::move(text)); }
  // The package's name.
  static AdbError package_not_running(std::string package) {
    return AdbError(Kind::PackageNotRunning, std::move(package));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "ADB command failed: {}", "IO error: {}", "Invalid screenshot method: {}",
  // "Invalid argument: {}", "Package not running: {} (no process on the
  // device whose log lines could be shown)".
  std::string message() const;

 private:
  AdbError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// What one adb run gave.
struct CommandResult {
  std::string stdout_text;  // invalid UTF-8 replaced by U+FFFD
  std::string stderr_text;
  std::int32_t exit_code = -1;  // -1 when a signal ended it
  bool success = false;         // exited with status 0
};

// The words after "logcat" for a one-time dump: "-d", "-t" N, then what the
// request sets ("-v", "-b", "--pid", "-e", filters). A level, format or
// buffer that is not one of logcat's words, or a filter whose priority
// names none, is an invalid argument (nothing is dropped). `package_pid`,
// the process of the request's package, is the "--pid" filter when given.
[[nodiscard]] tl::expected<std::vector<std::string>, AdbError> build_logcat_args(
    const GetLogcatRequest& request, std::optional<std::uint32_t> package_pid = std::nullopt);
// The same for a following stream (no "-d", no "-t").
[[nodiscard]] tl::expected<std::vector<std::string>, AdbError> build_stream_logcat_args(
    const StreamLogcatRequest& request, std::optional<std::uint32_t> package_pid = std::nullopt);

// The process whose lines the request's `package` keeps: the one process
// `pidof` finds on the device for that name, or the request's `pid` when
// it is one of the package's processes. A name that is no package name is
// an invalid argument; no process is PackageNotRunning; several processes
// and no `pid` that picks one, or a `pid` that is none of them, are
// invalid arguments naming the processes.
[[nodiscard]] tl::expected<std::uint32_t, AdbError> package_process(const qlix_lib::adb::AdbBackend& backend,
                                                                    const std::string& package,
                                                                    std::optional<std::uint32_t> pid,
                                                                    std::stop_token stop = {});

// Each output stream of one run keeps at most this much; a run that prints
// more fails with an I/O error.
inline constexpr std::size_t kMaxCommandOutput = std::size_t{64} << 20;

// Runs `adb` with `args` (no device option), both outputs captured, and
// waits. Fails (Io) only when adb cannot be started or waited for, when it
// prints more than `kMaxCommandOutput`, or when `stop` ends it; a non-zero
// exit is a result.
[[nodiscard]] tl::expected<CommandResult, AdbError> run_adb_command(const std::string& adb,
                                                                    const std::vector<std::string>& args,
                                                                    std::stop_token stop = {});

// `get_device_logcat` through `backend`: refuses at once unless exactly one
// headset is addressed (in the bridge's words), clears the log first when
// asked ("Failed to clear logs: {}"), then dumps it (adb's "logcat" words
// of `build_logcat_args`); the standard output, or "Logcat failed (exit={}): {}" with
// the device's words ("Logcat failed: {}" for a stream the headset cut),
// followed by what arrived.
[[nodiscard]] tl::expected<std::string, AdbError> get_device_logcat(const qlix_lib::adb::AdbBackend& backend,
                                                                    const GetLogcatRequest& request,
                                                                    std::stop_token stop = {});

// Bounds of one stream.
struct StreamLimits {
  std::chrono::seconds max_duration{300};
  std::size_t max_lines = 20000;
  std::size_t max_bytes = std::size_t{4} << 20;
};

// What the collector read.
struct StreamCollected {
  std::string text;  // each line followed by "\n"
  std::size_t lines = 0;
  bool truncated = false;  // a line or byte bound ended reading
  bool ended = false;      // the stream ended by itself (the writer closed it)
  std::string err;         // the first `kKeptStreamError` bytes of standard error
};

inline constexpr std::size_t kKeptStreamError = std::size_t{64} << 10;

// Reads lines from `fd` (the child's standard output) until `duration`
// passes, the stream ends, `stop` is requested or a bound of `limits` is
// reached; drains `err_fd` (when not -1) meanwhile and keeps its start.
// A line end of "\n" or "\r\n" is removed; invalid UTF-8 is replaced by
// U+FFFD and reading goes on. A read error ends reading and keeps what was
// read. Never fails.
StreamCollected collect_stream(int fd, int err_fd, std::chrono::milliseconds duration, const StreamLimits& limits,
                               std::stop_token stop);

// The note appended to a stream cut by a bound.
std::string truncation_note(const StreamLimits& limits);

// Splits a stream into lines as `collect_stream` does, within `limits`.
class StreamLines {
 public:
  explicit StreamLines(const StreamLimits& limits) : limits_(limits) {}
  // Takes the next piece of the stream; false once a bound is reached (the
  // rest is not kept).
  bool add(std::string_view chunk);
  bool truncated() const { return out_.truncated; }
  // What was kept; `ended` when the stream ended by itself (its last line
  // may then lack its line feed).
  StreamCollected finish(bool ended) &&;

 private:
  bool add_line(std::string_view raw);
  StreamLimits limits_;
  StreamCollected out_;
  std::string pending_;  // bytes of the line being read
};

// `stream_device_logcat` through `backend`: refuses unless exactly one
// headset is addressed, follows logcat with the stream arguments for the
// request's duration (at most `limits.max_duration`) or until a bound is
// reached, then ends it. The text gets `truncation_note` when a bound cut
// it. A logcat that ends by itself with failure, or whose stream the
// headset cut, is "Logcat failed: {}" with its words, followed by what
// arrived; never a log.
[[nodiscard]] tl::expected<std::string, AdbError> stream_device_logcat(const qlix_lib::adb::AdbBackend& backend,
                                                                       const StreamLogcatRequest& request,
                                                                       std::stop_token stop = {},
                                                                       const StreamLimits& limits = {});

}  // namespace qlix_lib::mcp::tools::adb
