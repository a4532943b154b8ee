// The command groups that are part of this build. Adding a group to qlix is
// one entry here.
#include <iostream>

#include "cli/cli.h"
#include "commands/app/app.h"
#include "commands/audio/audio.h"
#include "commands/capture/capture.h"
#include "commands/cast/cast.h"
#include "commands/config/config.h"
#include "commands/files/files.h"
#include "commands/perf/perf.h"
#include "main/dispatcher.h"

namespace qlix_lib::cli {
namespace {

template <typename T>
const T& payload(const Commands& c) {
  return std::any_cast<const T&>(c.payload);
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
      .name = "app",
      .declare = [](CLI::App& app) { commands::app::declare(app); },
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = commands::app::from_matches(app);
        if (!parsed) return unexpected(parsed.error());
        return std::any(std::move(*parsed));
      },
      .subcommand_word = nullptr,
      .run = [](const Commands& c, const std::optional<std::string>& device, OutputFormat format) {
        return commands::app::handle_app_command(payload<commands::app::AppCommand>(c), device, format);
      },
  });

  regs.push_back({
      .name = "files",
      .declare = [](CLI::App& app) { commands::files::declare(app); },
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = commands::files::from_matches(app);
        if (!parsed) return unexpected(parsed.error());
        return std::any(std::move(*parsed));
      },
      .subcommand_word = nullptr,
      .run = [](const Commands& c, const std::optional<std::string>& device, OutputFormat format) {
        return commands::files::handle_files_command(payload<commands::files::FilesCommand>(c), device, format);
      },
  });

  regs.push_back({
      .name = "capture",
      .declare = [](CLI::App& app) { commands::capture::declare(app); },
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = commands::capture::from_matches(app);
        if (!parsed) return unexpected(parsed.error());
        return std::any(std::move(*parsed));
      },
      .subcommand_word = nullptr,
      .run = [](const Commands& c, const std::optional<std::string>& device, OutputFormat) {
        return commands::capture::handle_capture_command(payload<commands::capture::CaptureCommand>(c), device);
      },
  });

  regs.push_back({
      .name = "audio",
      .declare = [](CLI::App& app) { commands::audio::declare(app); },
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = commands::audio::from_matches(app);
        if (!parsed) return unexpected(parsed.error());
        return std::any(std::move(*parsed));
      },
      .subcommand_word = nullptr,
      .run = [](const Commands& c, const std::optional<std::string>& device, OutputFormat format) {
        return commands::audio::handle_audio_command(payload<commands::audio::AudioCommand>(c), device, format);
      },
  });

  regs.push_back({
      .name = "casting",
      .declare = [](CLI::App& app) { commands::cast::declare(app); },
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = commands::cast::from_matches(app);
        if (!parsed) return unexpected(parsed.error());
        return std::any(std::move(*parsed));
      },
      .subcommand_word = nullptr,
      .run = [](const Commands& c, const std::optional<std::string>& device, OutputFormat) {
        return commands::cast::handle_casting_command(payload<commands::cast::CastingCommand>(c), device);
      },
  });

  regs.push_back({
      .name = "perf",
      .declare = [](CLI::App& app) { commands::perf::declare(app); },
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = commands::perf::from_matches(app);
        if (!parsed) return unexpected(parsed.error());
        return std::any(std::move(*parsed));
      },
      .subcommand_word = nullptr,
      // No global option reaches the group: it has its own -f/--format.
      .run = [](const Commands& c, const std::optional<std::string>&, OutputFormat) {
        return commands::perf::execute(payload<commands::perf::PerfCommand>(c));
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
