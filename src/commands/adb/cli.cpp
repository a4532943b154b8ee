// The grammar of the `adb` group and the records built from its matches.
#include <limits>

#include "commands/adb/adb.h"
#include "commands/options.h"

namespace qlix_lib::commands::adb {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

CLI::Option* positional(CLI::App& sub, const char* name, const char* value_name, const char* help, bool required) {
  const std::string description(help);
  CLI::Option* o = sub.add_option(name, description)->type_name(value_name);
  if (required) o->required();
  return o;
}

std::string required_text(const CLI::App& sub, const char* name) { return text_of(sub, name).value_or(""); }

std::optional<std::uint32_t> u32_of(const CLI::App& sub, const char* name) {
  const CLI::Option* o = sub.get_option_no_throw(name);
  if (o == nullptr || o->count() == 0) return std::nullopt;
  return o->as<std::uint32_t>();
}

void declare_logcat(CLI::App& sub) {
  sub.add_option("-n,--lines", "Number of recent lines to show (use 0 for all available)")
      ->type_name("LINES")
      ->default_str("100")
      ->check(CLI::Range(std::uint64_t{0}, kU32Max));
  sub.add_option("-t,--tag", "Filter by tag (simple filter, use 'filter' for complex expressions)")->type_name("TAG");
  sub.add_option("-l,--level",
                 "Minimum log level: V (Verbose), D (Debug), I (Info), W (Warning), E (Error), F (Fatal)")
      ->type_name("LEVEL");
  sub.add_option("--filter", "Filter expressions in tag:priority format (e.g., \"Unity:W ActivityManager:I *:S\")")
      ->type_name("FILTER")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  sub.add_option("--out-format,--log-format",
                 "Output format: brief, long, process, raw, tag, thread, threadtime (default), time")
      ->type_name("OUT_FORMAT");
  sub.add_option("-b,--buffer", "Log buffer: main, system, crash, radio, events, all, default")->type_name("BUFFER");
  sub.add_option("--pid", "Filter by process ID")->type_name("PID")->check(CLI::Range(std::uint64_t{0}, kU32Max));
  sub.add_option("-e,--regex", "Regex pattern to filter log messages")->type_name("REGEX");
  add_switch(sub, "-C,--clear", "Clear the log buffer before reading");
  add_switch(sub, "-f,--follow", "Follow log output continuously (stream mode)");
}

Logcat logcat_from(const CLI::App& sub) {
  Logcat l;
  l.lines = u32_of(sub, "--lines").value_or(100);
  l.tag = text_of(sub, "--tag");
  l.level = text_of(sub, "--level");
  if (const CLI::Option* o = sub.get_option_no_throw("--filter"); o && o->count() > 0) {
    l.filter = o->as<std::vector<std::string>>();
  }
  l.out_format = text_of(sub, "--out-format");
  l.buffer = text_of(sub, "--buffer");
  l.pid = u32_of(sub, "--pid");
  l.regex = text_of(sub, "--regex");
  l.clear = flag(sub, "--clear");
  l.follow = flag(sub, "--follow");
  return l;
}

// The words of `shell`: everything after the first word is the command's,
// dashes included, so the subcommand stops parsing there.
std::vector<std::string> shell_words(const CLI::App& sub) {
  std::vector<std::string> words;
  if (const CLI::Option* o = sub.get_option_no_throw("commands"); o && o->count() > 0) {
    words = o->as<std::vector<std::string>>();
  }
  for (const std::string& w : sub.remaining()) words.push_back(w);
  return words;
}

}  // namespace

void declare(CLI::App& adb_cmd) {
  CLI::App* devices = adb_cmd.add_subcommand("devices", "List connected devices");
  add_switch(*devices, "-l,--long", "Show extended device info (model, device, transport_id)");

  CLI::App* connect = adb_cmd.add_subcommand("connect", "Connect to a device over WiFi");
  positional(*connect, "address", "ADDRESS", "Device address (ip:port)", true);

  CLI::App* disconnect = adb_cmd.add_subcommand("disconnect", "Disconnect from a device");
  positional(*disconnect, "address", "ADDRESS", "Device address to disconnect (disconnects all if omitted)", false);

  CLI::App* shell = adb_cmd.add_subcommand("shell", "Run a shell command on the device");
  shell->prefix_command();
  shell->add_option("commands", "Command and arguments to run (interactive shell if omitted)")
      ->type_name("COMMANDS")
      ->expected(0, -1);

  CLI::App* pull = adb_cmd.add_subcommand("pull", "Pull a file from the device");
  positional(*pull, "source", "SOURCE", "Path on the device", true);
  positional(*pull, "destination", "DESTINATION", "Local destination path (defaults to current directory)", false);

  CLI::App* push = adb_cmd.add_subcommand("push", "Push a file to the device");
  positional(*push, "local", "LOCAL", "Local file path", true);
  positional(*push, "remote", "REMOTE", "Path on the device", true);

  CLI::App* install = adb_cmd.add_subcommand("install", "Install an APK on the device");
  positional(*install, "path", "PATH", "Path to the APK file", true);

  CLI::App* uninstall = adb_cmd.add_subcommand("uninstall", "Uninstall a package from the device");
  positional(*uninstall, "package", "PACKAGE", "Package name to uninstall", true);

  CLI::App* reboot = adb_cmd.add_subcommand("reboot", "Reboot the device");
  positional(*reboot, "mode", "MODE", "Reboot mode: system (default), bootloader, recovery, sideload, fastboot",
             false);

  declare_logcat(*adb_cmd.add_subcommand("logcat", "View device logs (logcat)"));

  CLI::App* forward = adb_cmd.add_subcommand("forward", "Forward port connections (host -> device)");
  positional(*forward, "local", "LOCAL", "Local port spec (e.g., tcp:8080)", true);
  positional(*forward, "remote", "REMOTE", "Remote port spec (e.g., tcp:8080)", true);

  CLI::App* reverse = adb_cmd.add_subcommand("reverse", "Reverse port connections (device -> host)");
  positional(*reverse, "remote", "REMOTE", "Remote port spec (e.g., tcp:8080)", true);
  positional(*reverse, "local", "LOCAL", "Local port spec (e.g., tcp:8080)", true);

  adb_cmd.add_subcommand("root", "Restart adbd with root permissions");

  CLI::App* getprop = adb_cmd.add_subcommand("getprop", "Get a device property");
  positional(*getprop, "property", "PROPERTY", "Property name (e.g., ro.product.model)", true);

  CLI::App* setprop = adb_cmd.add_subcommand("setprop", "Set a device property");
  positional(*setprop, "property", "PROPERTY", "Property name", true);
  positional(*setprop, "value", "VALUE", "Property value", true);

  adb_cmd.add_subcommand("version", "Print version information");
}

Expected<AdbCommand, Error> from_matches(const CLI::App& adb_cmd) {
  for (const CLI::App* sub : adb_cmd.get_subcommands()) {
    const std::string& name = sub->get_name();
    if (name == "devices") return AdbCommand(Devices{flag(*sub, "--long")});
    if (name == "connect") return AdbCommand(Connect{required_text(*sub, "address")});
    if (name == "disconnect") return AdbCommand(Disconnect{text_of(*sub, "address")});
    if (name == "shell") return AdbCommand(Shell{shell_words(*sub)});
    if (name == "pull") return AdbCommand(Pull{required_text(*sub, "source"), text_of(*sub, "destination")});
    if (name == "push") return AdbCommand(Push{required_text(*sub, "local"), required_text(*sub, "remote")});
    if (name == "install") return AdbCommand(Install{required_text(*sub, "path")});
    if (name == "uninstall") return AdbCommand(Uninstall{required_text(*sub, "package")});
    if (name == "reboot") return AdbCommand(Reboot{text_of(*sub, "mode")});
    if (name == "logcat") return AdbCommand(logcat_from(*sub));
    if (name == "forward") return AdbCommand(Forward{required_text(*sub, "local"), required_text(*sub, "remote")});
    if (name == "reverse") return AdbCommand(Reverse{required_text(*sub, "remote"), required_text(*sub, "local")});
    if (name == "root") return AdbCommand(Root{});
    if (name == "getprop") return AdbCommand(Getprop{required_text(*sub, "property")});
    if (name == "setprop") return AdbCommand(Setprop{required_text(*sub, "property"), required_text(*sub, "value")});
    if (name == "version") return AdbCommand(Version{});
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
