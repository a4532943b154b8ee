// The command groups that are part of this build. Adding a group to qlix is
// one entry here.
#include <iostream>

#include "cli/cli.h"
#include "commands/adb/adb.h"
#include "commands/config/config.h"
#include "commands/device/device.h"
#include "commands/input/input.h"
#include "commands/window/window.h"
#include "main/dispatcher.h"

namespace qlix_lib::cli {
namespace {

template <typename T>
const T& payload(const Commands& c) {
  return std::any_cast<const T&>(c.payload);
}

// Runs `fn` with the group's parsed record; a command built without one
// (not from a parse) is an error, not a crash.
template <typename T, typename F>
Expected<void, Error> with_payload(const Commands& c, F&& fn) {
  const T* record = std::any_cast<T>(&c.payload);
  if (record == nullptr) return unexpected(Error("The command '" + c.name + "' was given without its arguments"));
  return fn(*record);
}

std::vector<CommandRegistration> make_registrations() {
  std::vector<CommandRegistration> regs;

  regs.push_back({
      .name = "config",
      .declare = [](CLI::App& app) { commands::config::declare(app); },
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = commands::config::from_matches(app);
        if (!parsed) return unexpected(parsed.error());
        return std::any(std::move(*parsed));
      },
      .subcommand_word = nullptr,
      .run = [](const Commands& c, const std::optional<std::string>&, OutputFormat format) {
        return commands::config::handle_config_command(payload<commands::config::ConfigCommand>(c), format);
      },
  });

  regs.push_back({
      .name = "adb",
      .declare = [](CLI::App& app) { commands::adb::declare(app); },
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = commands::adb::from_matches(app);
        if (!parsed) return unexpected(parsed.error());
        return std::any(std::move(*parsed));
      },
      .subcommand_word = nullptr,
      .run = [](const Commands& c, const std::optional<std::string>& device, OutputFormat) {
        return with_payload<commands::adb::AdbCommand>(c, [&](const auto& r) { return commands::adb::handle_adb_command(r, device); });
      },
  });

  regs.push_back({
      .name = "log",
      .declare = declare_log_args,
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        return std::any(log_args_from_matches(app));
      },
      .subcommand_word = nullptr,
      .run = [](const Commands& c, const std::optional<std::string>& device, OutputFormat) {
        return with_payload<LogArgs>(
            c, [&](const auto& r) { return commands::adb::handle_adb_command(commands::adb::from_log_args(r), device); });
      },
  });

  regs.push_back({
      .name = "shell",
      .declare = declare_shell_args,
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        return std::any(shell_args_from_matches(app));
      },
      .subcommand_word = nullptr,
      .run = [](const Commands& c, const std::optional<std::string>& device, OutputFormat) {
        return with_payload<ShellArgs>(
            c, [&](const auto& r) { return commands::adb::handle_adb_command(commands::adb::from_shell_args(r), device); });
      },
  });

  regs.push_back({
      .name = "device",
      .declare = [](CLI::App& app) { commands::device::declare(app); },
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = commands::device::from_matches(app);
        if (!parsed) return unexpected(parsed.error());
        return std::any(std::move(*parsed));
      },
      .subcommand_word = nullptr,
      .run = [](const Commands& c, const std::optional<std::string>& device, OutputFormat format) {
        return with_payload<commands::device::DeviceCommand>(
            c, [&](const auto& r) { return commands::device::handle_device_command(r, device, format); });
      },
  });

  regs.push_back({
      .name = "input",
      .declare = [](CLI::App& app) { commands::input::declare(app); },
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = commands::input::from_matches(app);
        if (!parsed) return unexpected(parsed.error());
        return std::any(std::move(*parsed));
      },
      .subcommand_word = nullptr,
      .run = [](const Commands& c, const std::optional<std::string>& device, OutputFormat format) {
        return with_payload<commands::input::InputCommand>(
            c, [&](const auto& r) { return commands::input::handle_input_command(r, device, format); });
      },
  });

  regs.push_back({
      .name = "window",
      .declare = [](CLI::App& app) { commands::window::declare(app); },
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = commands::window::from_matches(app);
        if (!parsed) return unexpected(parsed.error());
        return std::any(std::move(*parsed));
      },
      .subcommand_word = nullptr,
      .run = [](const Commands& c, const std::optional<std::string>& device, OutputFormat format) {
        return with_payload<commands::window::WindowCommand>(
            c, [&](const auto& r) { return commands::window::handle_window_command(r, device, format); });
      },
  });

  regs.push_back({
      .name = "self-update",
      .declare = nullptr,
      .from_matches = nullptr,
      .subcommand_word = nullptr,
      .run = [](const Commands&, const std::optional<std::string>&, OutputFormat) -> Expected<void, Error> {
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

const CommandRegistration* find_registration(std::string_view name) {
  static const std::vector<CommandRegistration> regs = make_registrations();
  for (const CommandRegistration& r : regs) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace qlix_lib::cli
