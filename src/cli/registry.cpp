// The top-level commands, one row each: the word, the help's line, how the
// group is declared, read back and run. Adding a command to qlix is one row
// here.
#include <iostream>
#include <type_traits>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "commands/adb/adb.h"
#include "commands/app/app.h"
#include "commands/asset/asset.h"
#include "commands/audio/audio.h"
#include "commands/auth/auth.h"
#include "commands/capture/capture.h"
#include "commands/cast/cast.h"
#include "commands/config/config.h"
#include "commands/device/device.h"
#include "commands/docs/docs.h"
#include "commands/dorq/dorq.h"
#include "commands/files/files.h"
#include "commands/input/input.h"
#include "commands/mcp/mcp.h"
#include "commands/options.h"
#include "commands/perf/perf.h"
#include "commands/telemetry/telemetry.h"
#include "commands/tools/tools.h"
#include "commands/ui/ui.h"
#include "commands/unity/unity.h"
#include "commands/vscode/vscode.h"
#include "commands/window/window.h"
#include "commands/zoptra/zoptra.h"
#include "core/context.h"

namespace qlix_lib::cli {
namespace {

using core::Context;

// Runs `fn` with the group's parsed record; a command built without one
// (not from a parse) is an error, not a crash.
template <typename T, typename F>
Expected<void, Error> with_payload(const Commands& c, F&& fn) {
  const T* record = std::any_cast<T>(&c.payload);
  if (record == nullptr) return unexpected(Error("The command '" + c.name + "' was given without its arguments"));
  return fn(*record);
}

template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<Expected<T, E>> : std::true_type {};

// A group declared by `declare`, parsed by `parse` into a T (directly or as
// an Expected), and run by `run(record, context)`.
// The fixed part of a row.
struct Row {
  std::string_view name;
  std::string_view about;
  bool hidden;
  std::string_view alias;
  bool group;
  UsageName usage;
  std::string_view long_about = {};
};

constexpr bool kHidden = true, kShown = false;
constexpr bool kGroup = true, kSingle = false;
constexpr UsageName kWord = UsageName::Word, kPath = UsageName::WordAndPath, kPathOnly = UsageName::WordAndPathOnly;

// A command declared by `declare`, parsed by `parse` into a T (directly or
// as an Expected), and run by `run(record, context)`.
template <typename T, typename Parse, typename Run>
CommandRegistration command(const Row& row, std::function<void(CLI::App&)> declare, Parse parse, Run run) {
  return {
      .name = row.name,
      .about = row.about,
      .hidden = row.hidden,
      .alias = row.alias,
      .group = row.group,
      .usage = row.usage,
      .long_about = row.long_about,
      .add = nullptr,
      .declare = std::move(declare),
      .subcommands = {},
      .from_matches = [parse](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = parse(app);
        if constexpr (is_expected<decltype(parsed)>::value) {
          if (!parsed) return unexpected(parsed.error());
          return std::any(T(std::move(*parsed)));
        } else {
          return std::any(T(std::move(parsed)));
        }
      },
      .run = [run](const Commands& c,
                   Context& ctx) { return with_payload<T>(c, [&](const T& record) { return run(record, ctx); }); },
  };
}

// A command without subcommands that fills a T as it is parsed: `declare`
// binds its options to the record, `parse` finishes it.
template <typename T, typename Parse, typename Run>
CommandRegistration record_command(const Row& row, void (*declare)(commands::RecordCommand<T>&), Parse parse, Run run) {
  CommandRegistration reg = command<T>(
      row, [declare](CLI::App& app) { declare(dynamic_cast<commands::RecordCommand<T>&>(app)); },
      [parse](const CLI::App& app) { return parse(dynamic_cast<const commands::RecordCommand<T>&>(app)); }, run);
  reg.add = [](CLI::App& root, std::string name, std::string about) -> CLI::App* {
    return &commands::add_record_command<T>(root, std::move(name), std::move(about));
  };
  return reg;
}

// A command without a record of its own.
CommandRegistration bare_command(const Row& row, decltype(CommandRegistration::run) run) {
  return {.name = row.name,
          .about = row.about,
          .hidden = row.hidden,
          .alias = row.alias,
          .group = row.group,
          .usage = row.usage,
          .long_about = row.long_about,
          .add = nullptr,
          .declare = nullptr,
          .subcommands = {},
          .from_matches = nullptr,
          .run = std::move(run)};
}

// Turns a group's own exit status into the command's outcome: `what` when
// it is not 0 (the result has been printed already).
Expected<void, Error> status_outcome(const Expected<int, Error>& status, const std::string& what) {
  if (!status) return unexpected(status.error());
  if (*status != 0) return unexpected(Error::reported(what, *status));
  return {};
}

std::vector<CommandRegistration> make_table() {
  namespace cmd = commands;
  std::vector<CommandRegistration> t;

  t.push_back(command<cmd::adb::AdbCommand>(
      {"adb", "Low-level ADB-compatible commands (devices, shell, logcat, etc.)", kShown, "", kGroup, kPath},
      cmd::adb::declare, cmd::adb::from_matches,
      [](const auto& r, Context& ctx) { return cmd::adb::handle_adb_command(r, ctx); }));
  t.push_back(command<cmd::app::AppCommand>(
      {"app", "Manage applications on the device (install, uninstall, launch, etc.)", kShown, "", kGroup, kPath},
      cmd::app::declare, cmd::app::from_matches,
      [](const auto& r, Context& ctx) { return cmd::app::handle_app_command(r, ctx); }));
  // No global option reaches the docs and asset groups: their subcommands
  // have their own -o/--output.
  t.push_back(command<cmd::asset::AssetArgs>(
      {"asset", "Search Zelt's 3D asset library for models", kShown, "", kGroup, kWord}, cmd::asset::declare,
      cmd::asset::from_matches, [](const auto& r, Context& ctx) { return cmd::asset::execute(r, ctx); }));
  t.push_back(command<cmd::audio::AudioCommand>(
      {"audio", "Device audio volume and mute control", kShown, "", kGroup, kWord}, cmd::audio::declare,
      cmd::audio::from_matches, [](const auto& r, Context& ctx) { return cmd::audio::handle_audio_command(r, ctx); }));
  t.push_back(command<cmd::capture::CaptureCommand>(
      {"capture", "Capture screenshots and screen recordings from the device", kShown, "", kGroup, kPath},
      cmd::capture::declare, cmd::capture::from_matches,
      [](const auto& r, Context& ctx) { return cmd::capture::handle_capture_command(r, ctx); }));
  t.push_back(command<cmd::cast::CastingCommand>(
      {"casting", "Start or stop headset casting via Quorvel", kShown, "cast", kSingle, kPath}, cmd::cast::declare,
      cmd::cast::from_matches, [](const auto& r, Context& ctx) { return cmd::cast::handle_casting_command(r, ctx); }));
  t.push_back(command<cmd::config::ConfigCommand>(
      {"config", "Manage qlix configuration settings", kShown, "", kGroup, kPath}, cmd::config::declare,
      cmd::config::from_matches,
      [](const auto& r, Context& ctx) { return cmd::config::handle_config_command(r, ctx); }));
  t.push_back(command<cmd::device::DeviceCommand>(
      {"device", "Manage connected Zelt Trelk devices (list, info, connect, battery, etc.)", kShown, "", kGroup, kPath},
      cmd::device::declare, cmd::device::from_matches,
      [](const auto& r, Context& ctx) { return cmd::device::handle_device_command(r, ctx); }));
  t.back().subcommands = cmd::device::subcommands();
  t.push_back(command<cmd::docs::DocsArgs>(
      {"docs", "Search and fetch Zelt Trelk developer documentation", kShown, "", kGroup, kWord}, cmd::docs::declare,
      cmd::docs::from_matches, [](const auto& r, Context& ctx) { return cmd::docs::execute(r, ctx); }));
  t.push_back(command<cmd::files::FilesCommand>(
      {"files", "Manage files on the device (ls, push, pull, rm, mkdir)", kShown, "", kGroup, kPath},
      cmd::files::declare, cmd::files::from_matches,
      [](const auto& r, Context& ctx) { return cmd::files::handle_files_command(r, ctx); }));
  t.push_back(command<cmd::input::InputCommand>(
      {"input", "Send input events to the device (keyevents, etc.)", kShown, "", kGroup, kPath}, cmd::input::declare,
      cmd::input::from_matches, [](const auto& r, Context& ctx) { return cmd::input::handle_input_command(r, ctx); }));
  t.push_back(record_command<LogArgs>(
      {"log", "View device logs (shortcut for `adb logcat`)", kShown, "", kSingle, kWord}, declare_log_args,
      log_args_from_matches,
      [](const auto& r, Context& ctx) { return cmd::adb::handle_adb_command(cmd::adb::from_log_args(r), ctx); }));
  t.push_back(command<cmd::mcp::McpCommand>(
      {"mcp", "MCP server for AI assistant integration", kShown, "", kSingle, kPath}, cmd::mcp::declare,
      cmd::mcp::from_matches, [](const auto& r, Context& ctx) { return cmd::mcp::handle_mcp_command(r, ctx); }));
  // Of the global options only the device reaches the perf group: it has
  // its own -f/--format.
  t.push_back(command<cmd::perf::PerfCommand>(
      {"perf", "Performance analysis and Perfetto trace tools", kShown, "", kSingle, kWord}, cmd::perf::declare,
      cmd::perf::from_matches, [](const auto& r, Context& ctx) { return cmd::perf::execute(r, ctx); }));
  t.push_back(bare_command({"self-update", "Update qlix (use your package manager)", kHidden, "", kSingle, kWord},
                           [](const Commands&, Context& ctx) -> Expected<void, Error> {
                             ctx.out() << kSelfUpdateNotice << std::flush;
                             return {};
                           }));
  t.push_back(record_command<ShellArgs>(
      {"shell", "Run a shell command on the device (shortcut for `adb shell`)", kShown, "", kSingle, kWord},
      declare_shell_args, shell_args_from_matches,
      [](const auto& r, Context& ctx) { return cmd::adb::handle_adb_command(cmd::adb::from_shell_args(r), ctx); }));
  t.push_back(command<cmd::dorq::DorqArgs>(
      {"dorq", "Manage the Orvex emulator (download, start, status)", kShown, "", kSingle, kWord}, cmd::dorq::declare,
      cmd::dorq::from_matches, [](const auto& r, Context& ctx) { return cmd::dorq::execute(r, ctx); }));
  t.push_back(command<cmd::tools::ToolsCommand>(
      {"tools", "Manage developer tools (install, update, list Orvex, etc.)", kShown, "", kGroup, kPath},
      cmd::tools::declare, cmd::tools::from_matches, [](const auto& r, Context& ctx) {
        // A launched tool's own exit status becomes ours.
        auto status = cmd::tools::handle_tools_command(r, cmd::tools::ToolsContext::standard(ctx));
        return status_outcome(status,
                              "The launched tool exited with status " + (status ? std::to_string(*status) : ""));
      }));
  t.push_back(command<cmd::ui::UiCommand>(
      {"ui", "UI automation commands (dump hierarchy, tap elements, etc.)", kShown, "", kGroup, kPath},
      cmd::ui::declare, cmd::ui::from_matches, [](const auto& r, Context& ctx) {
        // `exists` and `scroll-to-find` end with 1 when the element is not there; their result is printed.
        return status_outcome(cmd::ui::handle_ui_command(r, ctx), "The element was not found");
      }));
  t.push_back(command<cmd::unity::UnityArgs>(
      {"unity", "Unity Hub editor management (list installed editors, available releases)", kShown, "", kSingle, kPath},
      cmd::unity::declare, cmd::unity::from_matches,
      [](const auto& r, Context& ctx) { return cmd::unity::execute(r, ctx); }));
  t.push_back(command<cmd::window::WindowCommand>(
      {"window", "Multi-window management (list windows, show focus)", kShown, "", kGroup, kPath}, cmd::window::declare,
      cmd::window::from_matches,
      [](const auto& r, Context& ctx) { return cmd::window::handle_window_command(r, ctx); }));
  t.push_back(command<cmd::auth::AuthCommand>(
      {"auth", "Manage authentication (hidden)", kHidden, "", kSingle, kWord}, cmd::auth::declare,
      cmd::auth::from_matches, [](const auto& r, Context& ctx) { return cmd::auth::handle_auth_command(r, ctx); }));
  t.push_back(command<cmd::telemetry::TelemetryArgs>(
      {"telemetry", "Manage telemetry consent settings (hidden)", kHidden, "", kSingle, kWord}, cmd::telemetry::declare,
      cmd::telemetry::from_matches, [](const auto& r, Context& ctx) { return cmd::telemetry::execute(r, ctx); }));
  t.push_back(command<cmd::zoptra::ZoptraCommand>(
      {"xxzoptra", "Zoptra integration command (hidden)", kHidden, "", kSingle, kPathOnly,
       "Zoptra integration command (hidden).\n\nProvides telemetry reporting for Zoptra's MCP server, including "
       "per-tool-call metrics, session lifecycle events, and error reporting."},
      cmd::zoptra::declare, cmd::zoptra::from_matches,
      [](const auto& r, Context& ctx) { return cmd::zoptra::handle_zoptra_command(r, ctx); }));
  t.push_back(command<cmd::vscode::VscodeCommand>(
      {"xxvscode", "VS Code integration command (hidden)", kHidden, "", kSingle, kPathOnly,
       "VS Code integration command (hidden).\n\nThis command provides functionality for VS Code extension "
       "integration, including session management and alternative auth flows."},
      cmd::vscode::declare, cmd::vscode::from_matches,
      [](const auto& r, Context& ctx) { return cmd::vscode::execute(r, ctx); }));
  // Answered by the entry, never dispatched.
  CommandRegistration completions = record_command<CompletionsArgs>(
      {"completions", "Generate shell completions", kHidden, "", kSingle, kWord}, declare_completions_args,
      completions_args_from_matches, [](const auto&, Context&) -> Expected<void, Error> { return {}; });
  completions.run = nullptr;
  t.push_back(std::move(completions));
  return t;
}

}  // namespace

const char* const kSelfUpdateNotice =
    "This build of qlix does not support self-update.\nPlease use your package manager to update:\n\n- npm: npm "
    "update -g @zelt-trelk/qlix\n";

const std::vector<CommandRegistration>& command_table() {
  static const std::vector<CommandRegistration> table = make_table();
  return table;
}

const CommandRegistration* find_registration(std::string_view name) {
  for (const CommandRegistration& r : command_table()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace qlix_lib::cli
