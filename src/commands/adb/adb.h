// The `adb` command group: the everyday bridge subcommands (devices, shell,
// pull, push, logcat, ...) under qlix's own command line, and the two
// top-level shortcuts that run through the same handler, `shell` and `log`.
//
// Every subcommand that touches a headset goes through the shared backend
// (`adb::AdbBackend`); none starts an adb process of its own. Output is the
// device's text as it comes: the group ignores the global output format.
// Handlers print to the streams of the run's context and return an error
// value that the dispatcher reports.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "adb/backend.h"
#include "commands/adb/args.h"
#include "core/context.h"
#include "core/logcat.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"

namespace qlix_lib::commands::adb {

struct Devices {
  bool long_form = false;
};
struct Connect {
  std::string address;
};
struct Disconnect {
  std::optional<std::string> address;
};
struct Shell {
  std::vector<std::string> commands;
};
struct Pull {
  std::string source;
  std::optional<std::string> destination;
};
struct Push {
  std::string local;
  std::string remote;
};
struct Install {
  std::string path;
};
struct Uninstall {
  std::string package;
};
struct Reboot {
  std::optional<std::string> mode;
};
struct Logcat {
  std::uint32_t lines = 100;
  // Whether `lines` was asked for: a followed log then starts with that
  // many recent lines, otherwise with what the log holds.
  bool lines_given = false;
  std::optional<std::string> tag;
  std::optional<std::string> level;
  std::vector<std::string> filter;
  std::optional<std::string> out_format;
  std::optional<std::string> buffer;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> regex;
  bool clear = false;
  bool follow = false;
};
struct Forward {
  std::string local;
  std::string remote;
};
struct Reverse {
  std::string remote;
  std::string local;
};
struct Root {};
struct Getprop {
  std::string property;
};
struct Setprop {
  std::string property;
  std::string value;
};
struct Version {};

// One parsed `adb` subcommand, alternatives in the order of the help listing.
using AdbCommand = std::variant<Devices, Connect, Disconnect, Shell, Pull, Push, Install, Uninstall, Reboot, Logcat,
                                Forward, Reverse, Root, Getprop, Setprop, Version>;

// Adds the sixteen subcommands with their arguments to the `adb` command.
void declare(CLI::App& adb_cmd);
// The subcommand chosen on the parsed `adb` command.
[[nodiscard]] Expected<AdbCommand, Error> from_matches(const CLI::App& adb_cmd);

// The shortcuts: `shell WORDS...` is `adb shell WORDS...`; `log` is
// `adb logcat` with its four options, no filter, format, buffer, pid or
// pattern, and never in follow mode.
AdbCommand from_shell_args(const ShellArgs& args);
AdbCommand from_log_args(const LogArgs& args);

// Runs one subcommand against the context's device (the global --device
// value; the bridge's own choice when absent), printing to the context's
// streams; the context's stop ends a followed log. On success everything is
// printed.
[[nodiscard]] Expected<void, Error> handle_adb_command(const AdbCommand& command, core::Context& context);

// The shared backend: unbound without a device in the context, else bound
// to it. Failures carry "Failed to create ADB backend" or "... for device".
[[nodiscard]] Expected<std::shared_ptr<qlix_lib::adb::AdbBackend>, Error> get_backend(core::Context& context);

// What `adb logcat` sends, built and checked before anything reaches the
// device. `follow` off: the dump line for the device shell (values quoted
// as one shell word each where needed). `follow` on: the argument list for
// the backend's logcat stream, the format and pattern kept.
struct LogcatPlan {
  core::logcat::LogcatOptions options;
  std::string dump_command;              // dump mode
  std::vector<std::string> follow_args;  // follow mode
};
// Fails with "Invalid format '{}'. Valid: ..." or "Invalid buffer '{}'.
// Valid: ..." (the value as typed). The level and the filter expressions
// are checked by the grammar (a usage error) before this is reached.
[[nodiscard]] Expected<LogcatPlan, Error> plan_logcat(const Logcat& request);

// Fails unless the device the backend addresses is attached: the bound
// serial listed ("Device not found: {}"), or, unbound, exactly one device
// ("No devices connected." / "Multiple devices connected..."). Used before
// the operations for which adb would wait for a device to appear.
[[nodiscard]] Expected<void, Error> require_attached_device(const qlix_lib::adb::AdbBackend& backend);

// `adb logcat` and `log`: checks the options, clears the buffer when asked,
// then dumps the recent lines, or streams new lines until logcat ends or the
// stop token is requested (a clean end, not an error).
[[nodiscard]] Expected<void, Error> cmd_logcat(const Logcat& request, core::Context& context);

// The destination `pull` writes when none is given: "./" and the part of
// the source after its last "/".
std::string default_pull_destination(const std::string& source);

}  // namespace qlix_lib::commands::adb
