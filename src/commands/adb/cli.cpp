// The grammar of the `adb` group and the records built from its matches.
#include <limits>

#include <CLI/CLI.hpp>

#include "commands/adb/shared.h"
#include "commands/options.h"

namespace qlix_lib::commands::adb {

namespace {

// A subcommand whose record is the T alternative of the group's record.
template <typename T>
struct Declared {
  CLI::App& sub;
  T& args;
};

template <typename T>
Declared<T> add_adb_subcommand(CLI::App& adb_cmd, const char* name, const char* about) {
  RecordCommand<AdbCommand>& sub = add_record_command(adb_cmd, name, about, AdbCommand(T{}));
  return {sub, std::get<T>(sub.record)};
}

// A positional argument bound to `field`: required for a plain text,
// optional for an optional one.
void positional(CLI::App& sub, const char* name, const char* value_name, const char* help, std::string& field) {
  const std::string description(help);
  sub.add_option(name, field, description)->type_name(value_name)->required();
}

void positional(CLI::App& sub, const char* name, const char* value_name, const char* help,
                std::optional<std::string>& field) {
  const std::string description(help);
  sub.add_option(name, field, description)->type_name(value_name);
}

void declare_devices(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Devices>(adb_cmd, "devices", "List connected devices");
  add_switch(sub, "-l,--long", args.long_form, "Show extended device info (model, device, transport_id)");
}

void declare_connect(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Connect>(adb_cmd, "connect", "Connect to a device over WiFi");
  positional(sub, "address", "ADDRESS", "Device address (ip:port)", args.address);
}

void declare_disconnect(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Disconnect>(adb_cmd, "disconnect", "Disconnect from a device");
  positional(sub, "address", "ADDRESS", "Device address to disconnect (disconnects all if omitted)", args.address);
}

void declare_shell(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Shell>(adb_cmd, "shell", "Run a shell command on the device");
  // Every word is the command's, dashes included: the words the argument
  // takes go to the record, the group's reader adds those the subcommand
  // leaves over.
  sub.prefix_command();
  std::vector<std::string>& commands = args.commands;
  sub.add_option("commands", "Command and arguments to run (interactive shell if omitted)")
      ->type_name("COMMANDS")
      ->expected(0, -1)
      ->each([&commands](const std::string& word) { commands.push_back(word); });
}

void declare_pull(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Pull>(adb_cmd, "pull", "Pull a file from the device");
  positional(sub, "source", "SOURCE", "Path on the device", args.source);
  positional(sub, "destination", "DESTINATION", "Local destination path (defaults to current directory)",
             args.destination);
}

void declare_push(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Push>(adb_cmd, "push", "Push a file to the device");
  positional(sub, "local", "LOCAL", "Local file path", args.local);
  positional(sub, "remote", "REMOTE", "Path on the device", args.remote);
}

void declare_install(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Install>(adb_cmd, "install", "Install an APK on the device");
  positional(sub, "path", "PATH", "Path to the APK file", args.path);
}

void declare_uninstall(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Uninstall>(adb_cmd, "uninstall", "Uninstall a package from the device");
  positional(sub, "package", "PACKAGE", "Package name to uninstall", args.package);
}

void declare_reboot(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Reboot>(adb_cmd, "reboot", "Reboot the device");
  positional(sub, "mode", "MODE", "Reboot mode: system (default), bootloader, recovery, sideload, fastboot", args.mode);
}

void declare_logcat(CLI::App& adb_cmd) {
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  auto [sub, args] = add_adb_subcommand<Logcat>(adb_cmd, "logcat", "View device logs (logcat)");
  sub.add_option("-n,--lines", args.lines, "Number of recent lines to show (use 0 for all available)")
      ->type_name("LINES")
      ->default_str("100")
      ->check(CLI::Range(std::uint64_t{0}, kU32Max));
  sub.add_option("-t,--tag", args.tag, "Filter by tag (simple filter, use 'filter' for complex expressions)")
      ->type_name("TAG");
  sub.add_option("-l,--level", args.level,
                 "Minimum log level: V (Verbose), D (Debug), I (Info), W (Warning), E (Error), F (Fatal)")
      ->type_name("LEVEL")
      ->check(log_level_check());
  sub.add_option("--filter", args.filter,
                 "Filter expressions in tag:priority format (e.g., \"Unity:W ActivityManager:I *:S\")")
      ->type_name("FILTER")
      ->check(log_filter_check())
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  sub.add_option("--out-format,--log-format", args.out_format,
                 "Output format: brief, long, process, raw, tag, thread, threadtime (default), time")
      ->type_name("OUT_FORMAT");
  sub.add_option("-b,--buffer", args.buffer, "Log buffer: main, system, crash, radio, events, all, default")
      ->type_name("BUFFER");
  sub.add_option("--pid", args.pid, "Filter by process ID")
      ->type_name("PID")
      ->check(CLI::Range(std::uint64_t{0}, kU32Max));
  sub.add_option("-e,--regex", args.regex, "Regex pattern to filter log messages")->type_name("REGEX");
  add_switch(sub, "-C,--clear", args.clear, "Clear the log buffer before reading");
  add_switch(sub, "-f,--follow", args.follow, "Follow log output continuously (stream mode)");
}

void declare_forward(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Forward>(adb_cmd, "forward", "Forward port connections (host -> device)");
  positional(sub, "local", "LOCAL", "Local port spec (e.g., tcp:8080)", args.local);
  positional(sub, "remote", "REMOTE", "Remote port spec (e.g., tcp:8080)", args.remote);
}

void declare_reverse(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Reverse>(adb_cmd, "reverse", "Reverse port connections (device -> host)");
  positional(sub, "remote", "REMOTE", "Remote port spec (e.g., tcp:8080)", args.remote);
  positional(sub, "local", "LOCAL", "Local port spec (e.g., tcp:8080)", args.local);
}

void declare_root(CLI::App& adb_cmd) {
  add_adb_subcommand<Root>(adb_cmd, "root", "Restart adbd with root permissions");
}

void declare_getprop(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Getprop>(adb_cmd, "getprop", "Get a device property");
  positional(sub, "property", "PROPERTY", "Property name (e.g., ro.product.model)", args.property);
}

void declare_setprop(CLI::App& adb_cmd) {
  auto [sub, args] = add_adb_subcommand<Setprop>(adb_cmd, "setprop", "Set a device property");
  positional(sub, "property", "PROPERTY", "Property name", args.property);
  positional(sub, "value", "VALUE", "Property value", args.value);
}

void declare_version(CLI::App& adb_cmd) {
  add_adb_subcommand<Version>(adb_cmd, "version", "Print version information");
}

}  // namespace

void declare(CLI::App& adb_cmd) {
  declare_devices(adb_cmd);
  declare_connect(adb_cmd);
  declare_disconnect(adb_cmd);
  declare_shell(adb_cmd);
  declare_pull(adb_cmd);
  declare_push(adb_cmd);
  declare_install(adb_cmd);
  declare_uninstall(adb_cmd);
  declare_reboot(adb_cmd);
  declare_logcat(adb_cmd);
  declare_forward(adb_cmd);
  declare_reverse(adb_cmd);
  declare_root(adb_cmd);
  declare_getprop(adb_cmd);
  declare_setprop(adb_cmd);
  declare_version(adb_cmd);
}

Expected<AdbCommand, Error> from_matches(const CLI::App& adb_cmd) {
  for (const CLI::App* sub : adb_cmd.get_subcommands()) {
    const auto* bound = dynamic_cast<const RecordCommand<AdbCommand>*>(sub);
    if (bound == nullptr) continue;
    AdbCommand command = bound->record;
    // The words of `shell` that the parser leaves over.
    if (auto* shell = std::get_if<Shell>(&command)) {
      for (const std::string& w : sub->remaining()) shell->commands.push_back(w);
    }
    if (auto* logcat = std::get_if<Logcat>(&command)) logcat->lines_given = sub->count("--lines") > 0;
    return command;
  }
  return unexpected(Error("a subcommand is required but one was not provided"));
}

AdbCommand from_shell_args(const ShellArgs& args) { return Shell{args.commands}; }

AdbCommand from_log_args(const LogArgs& args) {
  Logcat l;
  l.lines = args.lines;
  l.tag = args.tag;
  l.level = args.level;
  l.clear = args.clear;
  return l;
}

}  // namespace qlix_lib::commands::adb
