// The command groups that are part of this build. Adding a group to qlix is
// one entry here.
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
#include "commands/perf/perf.h"
#include "commands/telemetry/telemetry.h"
#include "commands/tools/tools.h"
#include "commands/ui/ui.h"
#include "commands/unity/unity.h"
#include "commands/vscode/vscode.h"
#include "commands/window/window.h"
#include "commands/zoptra/zoptra.h"

namespace qlix_lib::cli {
namespace {

using Device = std::optional<std::string>;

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
// an Expected), and run by `run(record, device, format)`.
template <typename T, typename Parse, typename Run>
CommandRegistration group(std::string name, std::function<void(CLI::App&)> declare, Parse parse, Run run) {
  return {
      .name = std::move(name),
      .declare = std::move(declare),
      .from_matches = [parse](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = parse(app);
        if constexpr (is_expected<decltype(parsed)>::value) {
          if (!parsed) return unexpected(parsed.error());
          return std::any(T(std::move(*parsed)));
        } else {
          return std::any(T(std::move(parsed)));
        }
      },
      .subcommand_word = nullptr,
      .run = [run](const Commands& c, const Device& device, OutputFormat format) {
        return with_payload<T>(c, [&](const T& record) { return run(record, device, format); });
      },
  };
}

std::vector<CommandRegistration> make_registrations() {
  namespace cmd = commands;
  std::vector<CommandRegistration> regs;

  regs.push_back(group<cmd::config::ConfigCommand>(
      "config", cmd::config::declare, cmd::config::from_matches,
      [](const auto& r, const Device&, OutputFormat format) { return cmd::config::handle_config_command(r, format); }));
  regs.push_back(group<cmd::adb::AdbCommand>(
      "adb", cmd::adb::declare, cmd::adb::from_matches,
      [](const auto& r, const Device& device, OutputFormat) { return cmd::adb::handle_adb_command(r, device); }));
  regs.push_back(group<LogArgs>("log", declare_log_args, log_args_from_matches,
                                [](const auto& r, const Device& device, OutputFormat) {
                                  return cmd::adb::handle_adb_command(cmd::adb::from_log_args(r), device);
                                }));
  regs.push_back(group<ShellArgs>("shell", declare_shell_args, shell_args_from_matches,
                                  [](const auto& r, const Device& device, OutputFormat) {
                                    return cmd::adb::handle_adb_command(cmd::adb::from_shell_args(r), device);
                                  }));
  regs.push_back(group<cmd::device::DeviceCommand>(
      "device", cmd::device::declare, cmd::device::from_matches,
      [](const auto& r, const Device& device, OutputFormat format) {
        return cmd::device::handle_device_command(r, device, format);
      }));
  regs.push_back(group<cmd::input::InputCommand>(
      "input", cmd::input::declare, cmd::input::from_matches,
      [](const auto& r, const Device& device, OutputFormat format) {
        return cmd::input::handle_input_command(r, device, format);
      }));
  regs.push_back(group<cmd::window::WindowCommand>(
      "window", cmd::window::declare, cmd::window::from_matches,
      [](const auto& r, const Device& device, OutputFormat format) {
        return cmd::window::handle_window_command(r, device, format);
      }));
  regs.push_back(group<cmd::app::AppCommand>(
      "app", cmd::app::declare, cmd::app::from_matches,
      [](const auto& r, const Device& device, OutputFormat format) {
        return cmd::app::handle_app_command(r, device, format);
      }));
  regs.push_back(group<cmd::files::FilesCommand>(
      "files", cmd::files::declare, cmd::files::from_matches,
      [](const auto& r, const Device& device, OutputFormat format) {
        return cmd::files::handle_files_command(r, device, format);
      }));
  regs.push_back(group<cmd::capture::CaptureCommand>(
      "capture", cmd::capture::declare, cmd::capture::from_matches,
      [](const auto& r, const Device& device, OutputFormat) { return cmd::capture::handle_capture_command(r, device); }));
  regs.push_back(group<cmd::audio::AudioCommand>(
      "audio", cmd::audio::declare, cmd::audio::from_matches,
      [](const auto& r, const Device& device, OutputFormat format) {
        return cmd::audio::handle_audio_command(r, device, format);
      }));
  regs.push_back(group<cmd::cast::CastingCommand>(
      "casting", cmd::cast::declare, cmd::cast::from_matches,
      [](const auto& r, const Device& device, OutputFormat) { return cmd::cast::handle_casting_command(r, device); }));

  // Of the global options only the device reaches the perf group: it has its
  // own -f/--format.
  regs.push_back(group<cmd::perf::PerfCommand>(
      "perf", cmd::perf::declare, cmd::perf::from_matches,
      [](const auto& r, const Device& device, OutputFormat) { return cmd::perf::execute(r, device); }));
  regs.push_back(group<cmd::ui::UiCommand>(
      "ui", cmd::ui::declare, cmd::ui::from_matches,
      [](const auto& r, const Device& device, OutputFormat format) -> Expected<void, Error> {
        auto status = cmd::ui::handle_ui_command(r, device, format);
        if (!status) return unexpected(status.error());
        // `exists` and `scroll-to-find` end with 1 when the element is not there; their result is printed.
        if (*status != 0) return unexpected(Error::reported("The element was not found", *status));
        return {};
      }));
  regs.push_back(group<cmd::tools::ToolsCommand>(
      "tools", cmd::tools::declare, cmd::tools::from_matches,
      [](const auto& r, const Device&, OutputFormat) -> Expected<void, Error> {
        auto status = cmd::tools::handle_tools_command(r, cmd::tools::ToolsContext::standard());
        if (!status) return unexpected(status.error());
        // A launched tool's own exit status becomes ours.
        if (*status != 0) return unexpected(Error::reported("The launched tool exited with status " + std::to_string(*status), *status));
        return {};
      }));
  regs.push_back(group<cmd::dorq::DorqArgs>(
      "dorq", cmd::dorq::declare, cmd::dorq::from_matches,
      [](const auto& r, const Device&, OutputFormat format) { return cmd::dorq::execute(r, format); }));
  regs.push_back(group<cmd::unity::UnityArgs>(
      "unity", cmd::unity::declare, cmd::unity::from_matches,
      [](const auto& r, const Device&, OutputFormat format) { return cmd::unity::execute(r, format); }));
  regs.push_back(group<cmd::zoptra::ZoptraCommand>(
      "xxzoptra", cmd::zoptra::declare, cmd::zoptra::from_matches,
      [](const auto& r, const Device&, OutputFormat) { return cmd::zoptra::handle_zoptra_command(r); }));
  regs.push_back(group<cmd::vscode::VscodeCommand>(
      "xxvscode", cmd::vscode::declare, cmd::vscode::from_matches,
      [](const auto& r, const Device&, OutputFormat) { return cmd::vscode::execute(r); }));
  regs.push_back(group<cmd::mcp::McpCommand>(
      "mcp", cmd::mcp::declare, cmd::mcp::from_matches,
      [](const auto& r, const Device&, OutputFormat) { return cmd::mcp::handle_mcp_command(r); }));

  // No global option reaches the docs and asset groups: their subcommands
  // have their own -o/--output.
  regs.push_back(group<cmd::docs::DocsArgs>(
      "docs", cmd::docs::declare, cmd::docs::from_matches,
      [](const auto& r, const Device&, OutputFormat) { return cmd::docs::execute(r); }));
  regs.push_back(group<cmd::asset::AssetArgs>(
      "asset", cmd::asset::declare, cmd::asset::from_matches,
      [](const auto& r, const Device&, OutputFormat) { return cmd::asset::execute(r); }));

  regs.push_back(group<cmd::telemetry::TelemetryArgs>(
      "telemetry", cmd::telemetry::declare, cmd::telemetry::from_matches,
      [](const auto& r, const Device&, OutputFormat) { return cmd::telemetry::execute(r); }));

  CommandRegistration auth = group<cmd::auth::AuthCommand>(
      "auth", cmd::auth::declare, cmd::auth::from_matches,
      [](const auto& r, const Device&, OutputFormat) { return cmd::auth::handle_auth_command(r); });
  auth.subcommand_word = [](const Commands& c) {
    const auto* record = std::any_cast<cmd::auth::AuthCommand>(&c.payload);
    return record != nullptr ? cmd::auth::subcommand_word(*record) : std::string();
  };
  regs.push_back(std::move(auth));

  regs.push_back({
      .name = "self-update",
      .declare = nullptr,
      .from_matches = nullptr,
      .subcommand_word = nullptr,
      .run = [](const Commands&, const Device&, OutputFormat) -> Expected<void, Error> {
        std::cout << kSelfUpdateNotice << std::flush;
        return {};
      },
  });

  // Answered by the entry, never dispatched.
  regs.push_back({
      .name = "completions",
      .declare = declare_completions_args,
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        return std::any(completions_args_from_matches(app));
      },
      .subcommand_word = nullptr,
      .run = nullptr,
  });
  return regs;
}

}  // namespace

const char* const kSelfUpdateNotice =
    "This build of qlix does not support self-update.\nPlease use your package manager to update:\n\n- npm: npm "
    "update -g @zelt-trelk/qlix\n";

const CommandRegistration* find_registration(std::string_view name) {
  static const std::vector<CommandRegistration> regs = make_registrations();
  for (const CommandRegistration& r : regs) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace qlix_lib::cli
