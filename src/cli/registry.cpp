// The command groups that are part of this build. Adding a group to qlix is
// one entry here.
#include <iostream>

#include "cli/cli.h"
#include "commands/auth/auth.h"
#include "commands/config/config.h"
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
      .name = "auth",
      .declare = [](CLI::App& app) { commands::auth::declare(app); },
      .from_matches = [](const CLI::App& app) -> Expected<std::any, Error> {
        auto parsed = commands::auth::from_matches(app);
        if (!parsed) return unexpected(parsed.error());
        return std::any(std::move(*parsed));
      },
      .subcommand_word = [](const Commands& c) {
        return commands::auth::subcommand_word(payload<commands::auth::AuthCommand>(c));
      },
      .run = [](const Commands& c, const std::optional<std::string>&, OutputFormat) {
        return commands::auth::handle_auth_command(payload<commands::auth::AuthCommand>(c));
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
