#include "adb/cli_backend.h"

#include "adb/runner.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "adb/device.h"
#include "adb/protocol/scratch.h"
#include "adb/shell_end.h"
#include "utils/exit_cleanup.h"
#include "utils/leftovers.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::adb {

namespace {

using utils::lossy_utf8;
using utils::shell_quote;

// Shown in the log line in place of the pairing code.
constexpr const char* kRedacted = "<redacted>";

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

bool starts_with_dash(std::string_view value) { return !value.empty() && value.front() == '-'; }

// A path that begins with "-" would read as an option; "./" in front names the
// same file.
std::string safe_path(const std::string& path) { return starts_with_dash(path) ? "./" + path : path; }

// logcat with `args` as a device shell line, each argument one word.
std::string logcat_line(const std::vector<std::string>& args) {
  std::string line = "logcat";
  for (const std::string& a : args) line += " " + shell_quote(a);
  return line;
}

// The last part of a device path, as adb names a pulled file after it.
std::string remote_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A value that must not be taken for an option.
std::optional<AdbError> refuse_option_like(std::string_view what, const std::string& value) {
  if (!starts_with_dash(value)) return std::nullopt;
  return AdbError::command_failed("Invalid " + std::string(what) + ": " + value + " (it cannot begin with '-')");
}

enum class ParseIntError { Empty, InvalidDigit, Overflow };

std::string describe(ParseIntError e) {
  switch (e) {
    case ParseIntError::Empty: return "cannot parse integer from empty string";
    case ParseIntError::InvalidDigit: return "invalid digit found in string";
    case ParseIntError::Overflow: return "number too large to fit in target type";
  }
  return {};
}

// An unsigned integer in `base` with an optional leading "+", no blanks, at
// most `max`. Digits are checked one by one before overflow, so a too-long
// number fails as too large even when a bad digit follows.
Expected<std::uint64_t, ParseIntError> parse_unsigned(std::string_view text, unsigned base, std::uint64_t max) {
  if (text.empty()) return unexpected(ParseIntError::Empty);
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return unexpected(ParseIntError::InvalidDigit);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || static_cast<unsigned>(c - '0') >= base) return unexpected(ParseIntError::InvalidDigit);
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / base) return unexpected(ParseIntError::Overflow);
    value = value * base + digit;
  }
  return value;
}

// adb's own wording for a missing serial: "device 'SERIAL' not found".
bool names_missing_device(std::string_view text) {
  for (size_t at = text.find("device '"); at != std::string_view::npos; at = text.find("device '", at + 1)) {
    const size_t close = text.find("' not found", at + 8);
    if (close == std::string_view::npos) return false;
    if (text.substr(at + 8, close - (at + 8)).find('\n') == std::string_view::npos) return true;
  }
  return false;
}

// The error of a run that could not start, timed out or was stopped.
std::optional<AdbError> unfinished(const Expected<utils::RunResult, utils::SubprocessError>& result,
                                   const OpLimits& limits) {
  if (!result) {
    const utils::SubprocessError& e = result.error();
    return AdbError::io_error(IoError(e.io().code(), e.message()));
  }
  if (result->timed_out) {
    const auto ms = limits.timeout ? limits.timeout->count() : 0;
    return AdbError::io_error(
        IoError(std::make_error_code(std::errc::timed_out), "adb did not finish within " + std::to_string(ms) + " ms"));
  }
  if (result->stopped) {
    return AdbError::io_error(IoError(std::make_error_code(std::errc::operation_canceled), "adb was cancelled"));
  }
  return std::nullopt;
}

// The device conditions adb names when it refuses a command, as its one
// line on standard error begins after "error: " (or "adb: ").
constexpr std::string_view kRefusalStarts[] = {"device not found",    "device '",       "more than one device",
                                               "device unauthorized", "device offline", "no devices/emulators found",
                                               "unknown host service"};

// Whether `text`, a first line of standard error that has not ended yet, may
// still grow into one of adb's refusals: its prefix and then one of the
// conditions, or a start of them.
bool may_begin_refusal(std::string_view text) {
  auto begins = [](std::string_view whole, std::string_view part) { return whole.substr(0, part.size()) == part; };
  bool prefixed = false;
  for (std::string_view prefix : {std::string_view("adb: "), std::string_view("error: ")}) {
    if (text.size() < prefix.size() && begins(prefix, text)) return true;
    if (begins(text, prefix)) {
      text.remove_prefix(prefix.size());
      prefixed = true;
    }
  }
  if (!prefixed) return false;
  for (std::string_view start : kRefusalStarts) {
    if (begins(start, text.substr(0, start.size()))) return true;  // its start, or all of it
  }
  return false;
}

}  // namespace

AdbResult<FileStat> parse_stat_output(std::string_view output) {
  std::vector<std::string_view> words = utils::split_whitespace(output);
  if (words.size() < 3) return unexpected(AdbError::parse_error("Unexpected stat output: " + std::string(output)));
  FileStat st;
  auto mode = parse_unsigned(words[0], 8, UINT32_MAX);
  if (!mode) return unexpected(AdbError::parse_error("Failed to parse file permissions: " + describe(mode.error())));
  auto size = parse_unsigned(words[1], 10, UINT64_MAX);
  if (!size) return unexpected(AdbError::parse_error("Failed to parse file size: " + describe(size.error())));
  auto mtime = parse_unsigned(words[2], 10, UINT64_MAX);
  if (!mtime) return unexpected(AdbError::parse_error("Failed to parse mod time: " + describe(mtime.error())));
  st.mode = static_cast<std::uint32_t>(*mode);
  st.size = *size;
  st.mtime = *mtime;
  return st;
}

std::optional<AdbError> device_condition_from_stderr(std::string_view text, const std::string& serial) {
  if (text.find("device not found") != std::string_view::npos || names_missing_device(text)) {
    return AdbError::device_not_found(serial);
  }
  if (text.find("more than one device") != std::string_view::npos) return AdbError::multiple_devices();
  if (text.find("device unauthorized") != std::string_view::npos) return AdbError::unauthorized();
  if (text.find("device offline") != std::string_view::npos) return AdbError::offline();
  // adb's words when nothing is attached and no serial was given.
  if (text.find("no devices/emulators found") != std::string_view::npos) return AdbError::no_devices();
  return std::nullopt;
}

bool CliBackend::server_lists(const std::string& serial) const {
  utils::RunOptions options;
  options.stop = stop_.token();
  options.timeout = std::chrono::seconds(10);
  auto listed = utils::Subprocess::run({adb_path_.string(), "devices"}, options);
  if (!listed || !listed->status.success()) return true;  // cannot tell: keep the server's own answer
  for (const std::string& line : utils::split_lines(lossy_utf8(listed->stdout_data))) {
    if (line.substr(0, line.find('\t')) == serial && line.find('\t') != std::string::npos) return true;
  }
  return false;
}

CliBackend::CliBackend(std::filesystem::path adb_path, std::optional<std::string> device_id, utils::StopOrigin stop)
    : adb_path_(std::move(adb_path)), device_id_(std::move(device_id)), stop_(std::move(stop)) {}

std::string CliBackend::debug() const {
  return "CliBackend { adb_path: " + debug_quote(adb_path_.string()) +
         ", device_id: " + (device_id_ ? "Some(" + debug_quote(*device_id_) + ")" : std::string("None")) + " }";
}

AdbResult<std::vector<std::string>> CliBackend::command_line(const std::vector<std::string>& args) const {
  if (device_id_ && starts_with_dash(*device_id_)) {
    return unexpected(
        AdbError::command_failed("Invalid device serial: " + *device_id_ + " (a serial cannot begin with '-')"));
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 3);
  argv.push_back(adb_path_.string());
  if (device_id_) {
    argv.push_back("-s");
    argv.push_back(*device_id_);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::optional<AdbError> CliBackend::refusal(const std::string& stderr_text) const {
  if (auto condition = device_condition_from_stderr(stderr_text, device_id_.value_or(""))) return condition;
  if (device_id_ && stderr_text.find("unknown host service") != std::string::npos && !server_lists(*device_id_)) {
    // The server could not route a serial of a shape it does not know.
    return AdbError::device_not_found(*device_id_);
  }
  return std::nullopt;
}

AdbResult<CommandOutput> CliBackend::run(const std::vector<std::string>& args, const std::vector<std::string>& logged,
                                         const OpLimits& limits) const {
  // A device shell command runs with its end marked, so a stream cut before
  // its exit status is told from one that ended (see adb/shell_end.h).
  const ShellEnd end = ShellEnd::fresh();
  auto argv = command_line(marked_command(args, end));
  if (!argv) return unexpected(std::move(argv.error()));
  log::logger("adb")->debug("Executing ADB command: {} {}", debug_quote(adb_path_.string()), debug_list(logged));

  utils::RunOptions options;
  options.stop = limits.stop.stop_possible() ? limits.stop : stop_.token();
  options.timeout = limits.timeout;
  auto result = utils::Subprocess::run(*argv, options);
  if (auto failed = unfinished(result, limits)) return unexpected(std::move(*failed));
  if (auto refused = refusal(lossy_utf8(result->stderr_data))) return unexpected(std::move(*refused));
  if (result->truncated) {
    return unexpected(AdbError::command_failed("adb printed more than " +
                                               std::to_string(utils::RunOptions{}.max_output >> 20) +
                                               " MiB; the output was not read"));
  }
  CommandOutput out;
  const utils::ExitStatus& status = result->status;
  out.status = status.code ? *status.code : 128 + status.signal.value_or(0);
  out.stdout_data = std::move(result->stdout_data);
  out.stderr_data = std::move(result->stderr_data);
  if (marks(args)) read_marked_end(end, out.status, out.stdout_data, out.stderr_data, out.cut);
  return out;
}

namespace {

// Whether a shell line carries characters a user typed (text entry sends
// them as "input text" lines and as the key events of single characters):
// such lines are logged by length only, since typed text may be a password.
bool carries_typed_text(std::string_view command) {
  if (command.starts_with("input text ")) return true;
  constexpr std::string_view kKeyEvent = "input keyevent ";
  if (!command.starts_with(kKeyEvent)) return false;
  const std::string_view code = command.substr(kKeyEvent.size());
  for (std::string_view typed :
       {"KEYCODE_AMPERSAND", "KEYCODE_APOSTROPHE", "KEYCODE_NUMPAD_LEFT_PAREN", "KEYCODE_NUMPAD_RIGHT_PAREN",
        "KEYCODE_STAR", "KEYCODE_SEMICOLON", "KEYCODE_LEFT_BRACKET", "KEYCODE_BACKSLASH", "KEYCODE_RIGHT_BRACKET",
        "KEYCODE_GRAVE", "KEYCODE_TAB"}) {
    if (code == typed) return true;
  }
  return false;
}

// The words of an adb command line as the debug log shows them: a shell
// line that carries typed text is shown by its length only.
std::vector<std::string> logged_words(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "shell" && carries_typed_text(args[1])) {
    return {"shell", "<typed text:" + std::to_string(args[1].size()) + ">"};
  }
  return args;
}

}  // namespace

namespace {

// adb's progress lines ("[ 19%] /sdcard/x") say what a copy had done, not
// why it stopped: they are left out of its failure's words. A copy that
// said nothing else (its stream was cut) names how it ended.
std::string transfer_failure_words(const CommandOutput& out) {
  auto without_progress = [](const std::string& bytes) {
    std::string text;
    for (const std::string& line : utils::split_lines(lossy_utf8(bytes))) {
      std::string_view rest = line;
      while (!rest.empty()) {
        const size_t cr = std::min(rest.find('\r'), rest.size());
        std::string_view part = utils::trim(rest.substr(0, cr));
        rest.remove_prefix(std::min(cr + 1, rest.size()));
        const size_t close = part.find("%]");
        const bool progress = part.starts_with("[") && close != std::string_view::npos &&
                              !utils::trim(part.substr(1, close - 1)).empty() &&
                              utils::trim(part.substr(1, close - 1)).find_first_not_of("0123456789") ==
                                  std::string_view::npos;
        if (part.empty() || progress) continue;
        if (!text.empty()) text += "\n";
        text += std::string(part);
      }
    }
    return text;
  };
  if (!without_progress(out.stderr_data).empty()) return out.words();
  if (std::string text = without_progress(out.stdout_data); !text.empty()) return text;
  return "adb ended before the transfer was complete, with status " + std::to_string(out.status) +
         " and without saying why";
}

}  // namespace

AdbResult<void> CliBackend::run_transfer(std::string_view label, const std::vector<std::string>& args,
                                         const OpLimits& limits) const {
  auto out = run(args, args, limits);
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success()) {
    // A copy names a headset adb cannot reach on standard output.
    if (auto refused = refusal(lossy_utf8(out->stdout_data))) return unexpected(std::move(*refused));
    return unexpected(AdbError::command_failed(std::string(label) + " failed: " + transfer_failure_words(*out)));
  }
  return {};
}

AdbResult<void> CliBackend::run_labelled(std::string_view label, const std::vector<std::string>& args,
                                         const OpLimits& limits) const {
  auto out = run(args, args, limits);
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success()) {
    return unexpected(AdbError::command_failed(std::string(label) + " failed: " + out->words()));
  }
  return {};
}

namespace {

// Whether the package manager said it did what it was asked, as the built-in
// client judges it: its own "Success" line, no "Failure" line, status 0 and
// a stream that ended. Its failure words may hold the file's path or the
// package's name, so "Success" anywhere in them proves nothing.
bool pm_succeeded(const CommandOutput& out) {
  if (!out.success() || out.cut) return false;
  const std::string text = lossy_utf8(out.stdout_data) + lossy_utf8(out.stderr_data);
  if (utils::first_line_starting(text, {"Failure"})) return false;
  return utils::has_line(text, "Success");
}

}  // namespace

AdbResult<CommandOutput> CliBackend::run_install(const std::vector<std::string>& args, const OpLimits& limits) const {
  // `adb install` streams the package to the package manager itself, and a
  // stream cut before its end reads as the package manager's answer. The
  // package is copied to the device instead and installed by a `pm install`
  // line with its end marked, as the built-in client installs it; the copy
  // goes on every path, whatever the package manager said.
  InstallSteps steps;
  steps.shell = [&](const std::string& line, const OpLimits& step_limits) {
    const std::vector<std::string> shell_args = {"shell", line};
    return run(shell_args, shell_args, step_limits);
  };
  steps.push = [&](const std::string& local, const std::string& remote) { return push(local, remote, limits); };
  return install_through_copy(args, steps, limits);
}

AdbResult<CommandOutput> CliBackend::run_uninstall(const std::vector<std::string>& args, const OpLimits& limits) const {
  // `adb uninstall` runs the package manager itself, and a stream cut before
  // its end reads as its answer; the same package manager line the built-in
  // client runs goes through the device shell instead, with its end marked.
  std::string line = "pm uninstall";
  std::optional<std::string> package;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-k") {
      line += " -k";
    } else {
      package = args[i];
    }
  }
  if (!package) return unexpected(AdbError::command_failed("uninstall: missing package name"));
  if (auto refused = refuse_option_like("package name", *package)) return unexpected(std::move(*refused));
  const std::vector<std::string> shell_args = {"shell", line + " " + shell_quote(*package)};
  return run(shell_args, shell_args, limits);
}

AdbResult<CommandOutput> CliBackend::execute(const std::vector<std::string>& args, const OpLimits& limits) const {
  if (!args.empty() && args[0] == "install") return run_install(args, limits);
  if (!args.empty() && args[0] == "uninstall") return run_uninstall(args, limits);
  if (!args.empty() && args[0] == "logcat") {
    // `adb logcat` ends 0 with whatever arrived when the headset cuts its
    // stream; the same logcat runs as a device shell line, its end marked.
    const std::vector<std::string> shell_args = {
        "shell", logcat_line(std::vector<std::string>(args.begin() + 1, args.end()))};
    return run(shell_args, shell_args, limits);
  }
  return run(args, logged_words(args), limits);
}

AdbResult<std::string> CliBackend::execute_string(const std::vector<std::string>& args, const OpLimits& limits) const {
  auto out = run(args, args, limits);
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success()) return unexpected(AdbError::command_failed(out->words()));
  return lossy_utf8(out->stdout_data);
}

AdbResult<std::string> CliBackend::shell(const std::string& command, const OpLimits& limits) const {
  const std::vector<std::string> args = {"shell", command};
  auto out = run(args, logged_words(args), limits);
  if (!out) return unexpected(std::move(out.error()));
  // The marked end gives the device command's exit status: a non-zero one,
  // a stream cut before its end, or adb's own failure, is an error carrying
  // what was said.
  if (!out->success()) return unexpected(AdbError::command_failed(out->words()));
  return lossy_utf8(out->stdout_data);
}

AdbResult<StreamEnd> CliBackend::shell_stream(const std::string& command, const OutputSinks& sinks,
                                              const OpLimits& limits, StreamInput input) const {
  // A command line runs with its end marked; the marker line is held back
  // from the sink and gives the status. A blank one is an interactive shell;
  // fed a script on its input, it runs as the device shell reading that
  // script, marked too, so that a stream cut part-way is told from its end.
  const bool blank = utils::trim(command).empty();
  const bool script = blank && input == StreamInput::OurStdin;
  const std::vector<std::string> args = {"shell", script ? std::string("sh") : command};
  const bool marked = !blank || script;
  const ShellEnd end = ShellEnd::fresh();
  auto argv = command_line(marked ? marked_command(args, end) : args);
  if (!argv) return unexpected(std::move(argv.error()));
  log::logger("adb")->debug("Streaming ADB command: {} {}", debug_quote(adb_path_.string()),
                            debug_list(logged_words(args)));
  ShellEndFilter out_filter(end, sinks.out);

  // adb says in one line, before the command runs, that it cannot reach the
  // device. Standard error is held only while what has come may still be
  // such a refusal (its first line has not ended and reads like the start of
  // one), and for a short pause at most after its last bytes, so a refusal
  // becomes the error of its condition and is never shown as the command's
  // words, while the device's own prompts and progress pass at once.
  constexpr size_t kHeldLimit = size_t{4} << 10;
  constexpr auto kHeldPause = std::chrono::milliseconds(150);
  std::string held;
  bool passing = false;
  auto release = [&] {
    passing = true;
    if (!held.empty() && sinks.err) sinks.err(held);
    held.clear();
  };
  auto refuses = [&](std::string_view text) {
    return device_condition_from_stderr(text, device_id_.value_or("")).has_value() ||
           (device_id_ && text.find("unknown host service") != std::string_view::npos);
  };
  utils::RunOptions options;
  options.stop = limits.stop.stop_possible() ? limits.stop : stop_.token();
  options.timeout = limits.timeout;
  // adb reads the input itself and passes it on to the command.
  options.inherit_stdin = input == StreamInput::OurStdin;
  options.on_stdout = [&](std::string_view chunk) {
    if (!passing) release();
    if (marked) {
      out_filter.feed(chunk);
    } else if (sinks.out) {
      sinks.out(chunk);
    }
  };
  options.on_stderr = [&](std::string_view chunk) {
    if (passing) {
      if (sinks.err) sinks.err(chunk);
      return;
    }
    held.append(chunk);
    if (held.size() > kHeldLimit) return release();
    const bool line_ended = held.find('\n') != std::string::npos;
    if (line_ended ? !refuses(held) : !may_begin_refusal(held)) release();
  };
  options.quiet_after = kHeldPause;
  options.on_quiet = [&] {
    if (!passing && !held.empty() && !refuses(held)) release();
  };
  auto result = utils::Subprocess::run(*argv, options);
  const std::optional<int> marked_status = marked ? out_filter.finish() : std::nullopt;
  if (!result) return unexpected(*unfinished(result, limits));
  if (!passing && !held.empty()) {
    if (auto refused = refusal(lossy_utf8(held))) return unexpected(std::move(*refused));
    release();
  }
  if (auto failed = unfinished(result, limits)) return unexpected(std::move(*failed));
  const utils::ExitStatus& status = result->status;
  const int adb_status = status.code ? *status.code : 128 + status.signal.value_or(0);
  if (!marked) return StreamEnd{adb_status, false};
  if (!marked_status) {
    // adb's own failure stands as it is (see read_marked_end).
    if (adb_status != 0) return StreamEnd{adb_status, false};
    if (sinks.err) sinks.err(kCutNote);
    return StreamEnd{255, true};
  }
  return StreamEnd{adb_status == 0 ? *marked_status : adb_status, false};
}

AdbResult<std::string> CliBackend::getprop(const std::string& name, const OpLimits& limits) const {
  auto out = shell("getprop " + shell_quote(name), limits);
  if (!out) return out;
  return std::string(utils::trim(*out));
}

AdbResult<void> CliBackend::setprop(const std::string& name, const std::string& value, const OpLimits& limits) const {
  // A property the device refuses to set makes setprop exit non-zero.
  auto out = shell_checked(*this, "setprop " + shell_quote(name) + " " + shell_quote(value), limits);
  if (!out) return unexpected(std::move(out.error()));
  return {};
}

AdbResult<void> CliBackend::pull(const std::string& remote_path, const std::string& local_path,
                                 const OpLimits& limits) const {
  // adb writes straight into the destination, so an interrupted or failed
  // pull would leave half a file where the old one was. It pulls into a
  // private folder beside it instead, and the result is renamed into place.
  // Into an existing folder adb merges; that case keeps adb's own way.
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = local_path;
  if (fs::is_directory(target, ec)) target /= remote_name(remote_path);
  if (fs::is_directory(target, ec)) {
    return run_transfer("pull", {"pull", safe_path(remote_path), safe_path(local_path)}, limits);
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  auto staging = utils::make_pull_staging(folder);
  if (!staging) return unexpected(AdbError::io_error(std::move(staging.error())));
  const fs::path partial = (*staging)->path() / "pull";
  if (auto pulled = run_transfer("pull", {"pull", safe_path(remote_path), partial.string()}, limits); !pulled) {
    return pulled;
  }
  if (fs::rename(partial, target, ec); ec) {
    return unexpected(AdbError::command_failed("pull failed: cannot move the pulled file to " + target.string() + ": " +
                                               ec.message()));
  }
  return {};
}

AdbResult<void> CliBackend::push(const std::string& local_path, const std::string& remote_path,
                                 const OpLimits& limits) const {
  // adb skips a device or a FIFO (also one inside a folder) with a warning
  // and exits 0, so it would not reach the device while the push looks
  // done; the built-in client refuses it in the same words.
  if (const auto special = utils::platform::find_special_file(local_path)) {
    return unexpected(AdbError::command_failed("push failed: " + special->string() + " is not a regular file"));
  }
  return run_transfer("push", {"push", safe_path(local_path), safe_path(remote_path)}, limits);
}

AdbResult<void> CliBackend::install(const std::string& apk_path, const OpLimits& limits) const {
  auto out = run_install({"install", safe_path(apk_path)}, limits);
  if (!out) return unexpected(std::move(out.error()));
  if (!pm_succeeded(*out)) return unexpected(AdbError::command_failed("install failed: " + out->words()));
  return {};
}

AdbResult<void> CliBackend::uninstall(const std::string& package, const OpLimits& limits) const {
  if (auto refused = refuse_option_like("package name", package)) return unexpected(std::move(*refused));
  auto out = run_uninstall({"uninstall", package}, limits);
  if (!out) return unexpected(std::move(out.error()));
  if (!pm_succeeded(*out)) return unexpected(AdbError::command_failed("uninstall failed: " + out->words()));
  return {};
}

AdbResult<std::optional<std::uint16_t>> CliBackend::forward(const std::string& local_spec,
                                                            const std::string& remote_spec,
                                                            const OpLimits& limits) const {
  for (const std::string* spec : {&local_spec, &remote_spec}) {
    if (auto refused = refuse_option_like("socket specification", *spec)) return unexpected(std::move(*refused));
  }
  const std::vector<std::string> args = {"forward", local_spec, remote_spec};
  auto out = run(args, args, limits);
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success()) return unexpected(AdbError::command_failed("forward failed: " + out->words()));
  if (local_spec != "tcp:0") return std::optional<std::uint16_t>();
  // adb prints the port it took for "any free port".
  const std::string said = lossy_utf8(out->stdout_data);
  auto port = parse_unsigned(utils::trim(said), 10, 65535);
  if (!port || *port == 0) {
    return unexpected(AdbError::command_failed(
        "forward: adb did not say which port it took" +
        (utils::trim(said).empty() ? std::string() : "; it said: " + std::string(utils::trim(said)))));
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*port));
}

AdbResult<void> CliBackend::reverse(const std::string& remote_spec, const std::string& local_spec,
                                    const OpLimits& limits) const {
  for (const std::string* spec : {&remote_spec, &local_spec}) {
    if (auto refused = refuse_option_like("socket specification", *spec)) return unexpected(std::move(*refused));
  }
  return run_labelled("reverse", {"reverse", remote_spec, local_spec}, limits);
}

AdbResult<void> CliBackend::reboot(const std::optional<std::string>& mode, const OpLimits& limits) const {
  std::vector<std::string> args = {"reboot"};
  if (mode) args.push_back(*mode);
  auto out = run(args, args, limits);
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success()) return unexpected(AdbError::command_failed("reboot failed: " + out->words()));
  // A device that reboots says nothing before it goes; the adb program
  // prints what a device that refused answered instead, and exits 0.
  if (!utils::trim(out->failure_text()).empty()) {
    return unexpected(AdbError::command_failed("reboot failed: the device did not reboot; it answered: " +
                                               std::string(utils::trim(out->failure_text()))));
  }
  return {};
}

AdbResult<std::string> CliBackend::connect(const std::string& address, const OpLimits& limits) const {
  if (auto refused = refuse_option_like("address", address)) return unexpected(std::move(*refused));
  auto out = execute_string({"connect", address}, limits);
  if (!out) return out;
  // adb reports a refused or unreachable address on standard output and may
  // still exit 0; only its confirmation is a connection.
  const std::string text(utils::trim(*out));
  std::string low = text;
  for (char& c : low) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!low.starts_with("connected to") && !low.starts_with("already connected to")) {
    return unexpected(AdbError::command_failed(text.empty() ? "failed to connect to " + address : text));
  }
  return out;
}

AdbResult<std::string> CliBackend::disconnect(const std::optional<std::string>& address, const OpLimits& limits) const {
  std::vector<std::string> args = {"disconnect"};
  if (address) {
    if (auto refused = refuse_option_like("address", *address)) return unexpected(std::move(*refused));
    args.push_back(*address);
  }
  return execute_string(args, limits);
}

AdbResult<void> CliBackend::forward_remove_all(const OpLimits& limits) const {
  return run_labelled("forward --remove-all", {"forward", "--remove-all"}, limits);
}

AdbResult<void> CliBackend::reverse_remove_all(const OpLimits& limits) const {
  return run_labelled("reverse --remove-all", {"reverse", "--remove-all"}, limits);
}

AdbResult<void> CliBackend::pair(const std::string& address, const std::string& pairing_code,
                                 const OpLimits& limits) const {
  if (auto refused = refuse_option_like("address", address)) return unexpected(std::move(*refused));
  if (starts_with_dash(pairing_code)) {
    return unexpected(AdbError::command_failed("Invalid pairing code (it cannot begin with '-')"));
  }
  auto out = run({"pair", address, pairing_code}, {"pair", address, kRedacted}, limits);
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success()) return unexpected(AdbError::command_failed("pair failed: " + lossy_utf8(out->stderr_data)));
  return {};
}

AdbResult<void> CliBackend::tcpip(std::uint16_t port, const OpLimits& limits) const {
  return run_labelled("tcpip", {"tcpip", std::to_string(port)}, limits);
}

AdbResult<void> CliBackend::usb_mode(const OpLimits& limits) const { return run_labelled("usb", {"usb"}, limits); }

AdbResult<void> CliBackend::kill_server(const OpLimits& limits) const {
  return run_labelled("kill-server", {"kill-server"}, limits);
}

AdbResult<void> CliBackend::reconnect(const OpLimits& limits) const {
  return run_labelled("reconnect", {"reconnect"}, limits);
}

AdbResult<void> CliBackend::wait_for_device(const std::string& state, const OpLimits& limits) const {
  return run_labelled("wait-for-device", {"wait-for-" + state}, limits);
}

AdbResult<FileStat> CliBackend::stat(const std::string& remote_path, const OpLimits& limits) const {
  // A path that cannot be read fails with the device's words, not as output
  // that does not parse.
  auto out = execute_string({"shell", "stat -c " + shell_quote("%a %s %Y") + " " + shell_quote(remote_path)}, limits);
  if (!out) return unexpected(std::move(out.error()));
  return parse_stat_output(*out);
}

AdbResult<std::string> CliBackend::framebuffer(const OpLimits& limits) const {
  const std::vector<std::string> args = {"shell", "screencap", "-p"};
  auto out = run(args, args, limits);
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success()) {
    return unexpected(AdbError::command_failed("screencap failed: " + lossy_utf8(out->stderr_data)));
  }
  return std::move(out->stdout_data);
}

AdbResult<std::string> CliBackend::logcat(const std::vector<std::string>& args, const OpLimits& limits) const {
  // Run as a device shell line, so that a dump cut short is told from a
  // whole one by its marked end (`adb logcat` ends 0 with the fragment).
  return shell(logcat_line(args), limits);
}

AdbResult<void> CliBackend::logcat_stream(const std::vector<std::string>& args,
                                          const std::function<void(std::string_view)>& sink,
                                          const OpLimits& limits) const {
  // A device shell line with its end marked, as a dump: a stream that ends
  // by itself without its status (the headset cut it) is told from a
  // logcat that ended.
  const std::vector<std::string> shell_args = {"shell", logcat_line(args)};
  const ShellEnd end = ShellEnd::fresh();
  auto argv = command_line(marked_command(shell_args, end));
  if (!argv) return unexpected(std::move(argv.error()));
  log::logger("adb")->debug("Streaming ADB command: {} {}", debug_quote(adb_path_.string()), debug_list(shell_args));
  ShellEndFilter out_filter(end, sink);

  utils::RunOptions options;
  options.stop = limits.stop.stop_possible() ? limits.stop : stop_.token();
  options.timeout = limits.timeout;
  options.on_stdout = [&](std::string_view chunk) { out_filter.feed(chunk); };
  // Standard error only says why logcat ended; a little of it is enough.
  options.max_output = size_t{64} << 10;
  auto result = utils::Subprocess::run(*argv, options);
  const std::optional<int> marked_status = out_filter.finish();
  if (auto failed = unfinished(result, limits)) return unexpected(std::move(*failed));
  const std::string stderr_text = lossy_utf8(result->stderr_data);
  if (auto refused = refusal(stderr_text)) return unexpected(std::move(*refused));
  DeviceRun ended;  // a logcat that fails without a word names its status
  ended.status = result->status.code.value_or(128 + result->status.signal.value_or(0));
  ended.stderr_data = result->stderr_data;
  if (ended.status == 0 && !marked_status) {
    return unexpected(AdbError::command_failed(stderr_text + std::string(utils::trim(kCutNote))));
  }
  if (ended.status == 0) ended.status = *marked_status;
  if (ended.status != 0) return unexpected(AdbError::command_failed(ended.words()));
  return {};
}

std::unique_ptr<AdbBackend> CliBackend::with_device(const std::string& serial) const {
  return std::make_unique<CliBackend>(adb_path_, serial, stop_);
}

}  // namespace qlix_lib::adb
