#include "commands/auth/auth.h"

#include <sys/stat.h>

#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "auth/oauth.h"
#include "auth/status.h"
#include "auth/token.h"
#include "commands/options.h"
#include "config/paths.h"
#include "consent/consent.h"
#include "utils/file_lock.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/platform.h"

namespace qlix_lib::commands::auth {

namespace keychain = qlix_lib::auth::keychain;
namespace oauth = qlix_lib::auth::oauth;
namespace token = qlix_lib::auth::token;
using qlix_lib::auth::status::AuthStatus;

namespace {

CLI::Validator output_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto parsed = utils::output::parse_output_format(text);
        return parsed ? std::string() : parsed.error().message();
      },
      "", "output format");
}

void add_output(CLI::App& sub, const char* fallback, const char* help, OutputFormat& field) {
  const std::string description = help;
  sub.add_option("-o,--output", description)
      ->type_name("OUTPUT")
      ->default_str(fallback)
      ->check(output_validator())
      ->each([&field](const std::string& text) {
        if (auto parsed = utils::output::parse_output_format(text)) field = *parsed;
      });
}

Expected<void, Error> run_status(const AuthCommand& cmd, const AuthHooks& hooks, std::ostream& out) {
  const token::TokenResolver resolver(hooks.keychain);
  auto status = cmd.quick ? AuthStatus::check(resolver) : AuthStatus::check_with_user_info(resolver, hooks.keychain);
  if (!status) return unexpected(status.error());
  if (cmd.output == OutputFormat::Json) {
    out << status->to_json() << "\n";
  } else {
    out << status->display();
  }
  out << std::flush;
  return {};
}

Expected<void, Error> run_token(const AuthCommand& cmd, const AuthHooks& hooks, std::ostream& out, std::ostream& err) {
  const token::TokenResolver resolver(hooks.keychain);
  auto resolved = resolver.resolve(std::nullopt);
  if (!resolved) return unexpected(Error::from(resolved.error()));
  if (!*resolved) {
    err << "No authentication token found.\nRun 'qlix auth login' to authenticate.\n" << std::flush;
    return unexpected(Error::reported("No authentication token found", 1));
  }
  if (cmd.output == OutputFormat::Json) {
    nlohmann::ordered_json j;
    j["source"] = token::source_text((*resolved)->source);
    j["token"] = (*resolved)->token;
    out << utils::to_pretty(j) << "\n";
  } else {
    out << (*resolved)->token << "\n";
  }
  out << std::flush;
  return {};
}

Expected<void, Error> run_login(const AuthCommand& cmd, const AuthHooks& hooks, std::ostream& out,
                                std::stop_token stop) {
  out << (cmd.ambrel ? "Logging in with Ambrel account...\n" : "Logging in with Zelt account...\n") << std::flush;
  oauth::OAuthFlow flow;
  flow.legacy = cmd.ambrel;
  flow.wait = hooks.login_wait;
  flow.keychain = hooks.keychain;
  flow.open_browser = hooks.open_browser;
  flow.out = &out;
  flow.stop = std::move(stop);
  auto result = flow.run_browser_sso_flow();
  if (!result) {
    const oauth::OAuthError& e = result.error();
    if (e.kind() == oauth::OAuthError::Kind::Denied) {
      out << "\nLogin cancelled.\n\nTo authenticate, you can set a token directly:\n  export QLIX_TOKEN=<your_token>\n"
          << std::flush;
      return {};
    }
    if (e.kind() == oauth::OAuthError::Kind::Timeout) {
      out << "\nLogin timed out.\nPlease try again and complete the login within 5 minutes.\n" << std::flush;
      return unexpected(Error::reported("Login timed out", 1));
    }
    if (e.kind() == oauth::OAuthError::Kind::Interrupted) return unexpected(Error(e.message()));
    return unexpected(Error::from(e).context("OAuth login failed"));
  }
  out << "\n✓ Login successful!\n";
  if (result->saved) {
    out << "✓ Token saved\n";
  } else {
    out << "\n⚠ Could not save token (system keychain unavailable).\n  To use qlix in this session, run:\n\n    export "
           "QLIX_TOKEN="
        << result->account_token << "\n";
  }
  out << "\nYou can now use qlix commands that require authentication.\n" << std::flush;
  if (consent::consent_impl::should_show_consent_popup()) {
    out << "\n";
    for (int i = 0; i < 61; ++i) out << "─";
    out << "\n\n";
    auto answer = consent::prompt_consent_interactive(hooks.in != nullptr ? *hooks.in : std::cin, out);
    if (answer) {
      out << "\n"
          << (*answer ? "Thank you for helping improve Zelt developer tools!"
                      : "Additional telemetry disabled. Essential data will still be collected.")
          << "\n"
          << std::flush;
    } else {
      log::logger("auth")->debug("Consent prompt skipped: {}", answer.error().message());
    }
  }
  return {};
}

// What clearing the token of one file came to.
struct Cleared {
  enum class Outcome { Cleared, Nothing, Failed } outcome = Outcome::Nothing;
  std::string error;  // Failed: why the token is still there
};

bool holds_token(const std::filesystem::path& path) {
  auto text = token::read_text_file(path);
  if (!text) return false;
  auto doc = utils::parse_ordered_json_keeping_numbers(*text);
  return doc && doc->is_object() && doc->contains("user_token");
}

// Removes `user_token` from one JSON file and writes the file back. A file
// that is missing, not JSON or without a token has nothing to clear; one
// that cannot be read, or a token that stays (the lock or the write failed),
// is a failure.
// The file's lock is held from the read to the rename, so a writer of the
// same file in another process neither loses its change nor puts the token
// back.
Cleared clear_file_token(const std::filesystem::path& path, bool secret_file) {
  using Outcome = Cleared::Outcome;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto lock = utils::FileLock::acquire(path);
  if (!lock) {
    if (!holds_token(path)) return {};
    return {Outcome::Failed, lock.error().message()};
  }
  auto text = token::read_text_file(path);
  // A file that is there but cannot be read may well hold a token: nothing
  // says it is gone.
  if (!text) return {Outcome::Failed, text.error().message()};
  auto doc = utils::parse_ordered_json_keeping_numbers(*text);
  if (!doc || !doc->is_object() || !doc->contains("user_token")) return {};
  doc->erase("user_token");
  const std::string body = utils::to_pretty_keeping_numbers(*doc);
  // The settings file keeps its own mode; it is replaced atomically too.
  struct stat st {};
  const bool have_mode = !secret_file && ::stat(path.c_str(), &st) == 0;
  if (auto written = token::write_secret_file(path, body); !written) {
    return {Outcome::Failed, written.error().message()};
  }
  if (have_mode) ::chmod(path.c_str(), st.st_mode & 07777);
  return {Outcome::Cleared, {}};
}

// Every step runs whatever the ones before gave; a token that could not be
// removed fails the command once all steps ran, and "Logout complete." is
// only said when none is left.
Expected<void, Error> run_logout(const AuthHooks& hooks, std::ostream& out) {
  struct Entry {
    keychain::TokenType type;
    const char* cleared;
    const char* none;
    const char* failed;
  };
  const Entry entries[] = {
      {keychain::TokenType::Profile, "✓ Cleared profile token", "  No profile token to clear",
       "✗ Failed to clear profile token: "},
      {keychain::TokenType::Account, "✓ Cleared account token", "  No account token to clear",
       "✗ Failed to clear account token: "},
  };
  int failures = 0;
  for (const Entry& e : entries) {
    auto deleted = hooks.keychain->delete_token(e.type);
    if (!deleted) {
      out << e.failed << deleted.error().message() << "\n";
      // A store that cannot be reached holds no token anyone can read; one
      // that was reached and kept the token is a failure.
      if (deleted.error().kind() != keychain::KeychainError::Kind::EntryCreationFailed &&
          deleted.error().kind() != keychain::KeychainError::Kind::NotAvailable) {
        ++failures;
      }
    } else {
      out << (*deleted ? e.cleared : e.none) << "\n";
    }
  }
  const auto clear = [&](const std::filesystem::path& path, bool secret_file, const char* label) {
    const Cleared c = clear_file_token(path, secret_file);
    if (c.outcome == Cleared::Outcome::Cleared) {
      out << "✓ Cleared token from " << label << "\n";
    } else if (c.outcome == Cleared::Outcome::Failed) {
      out << "✗ Failed to clear token from " << label << ": " << c.error << "\n";
      ++failures;
    }
  };
  if (auto path = config::auth_file()) clear(*path, true, "auth config file");
  if (auto path = config::config_file()) clear(*path, false, "legacy config file");
  if (failures > 0) {
    out << std::flush;
    return unexpected(Error::reported("Logout incomplete: a stored token could not be cleared", 1));
  }
  out << "\nLogout complete.\n";
  // The stored credentials are gone, but a token in the environment still
  // signs every command in: saying only "complete" would leave the user
  // believing he is signed out.
  if (auto env = utils::platform::env_var("QLIX_TOKEN"); env && !env->empty()) {
    out << "QLIX_TOKEN is still set in the environment: commands keep authenticating with it until it is "
           "unset.\n";
  }
  out << std::flush;
  return {};
}

struct Row {
  const char* name;
  const char* about;
  AuthCommand::Action action;
};
constexpr Row kRows[] = {
    {"status", "Check authentication status", AuthCommand::Action::Status},
    {"login", "Login to Zelt account (opens browser)", AuthCommand::Action::Login},
    {"logout", "Logout and clear stored credentials", AuthCommand::Action::Logout},
    {"token", "Print current authentication token", AuthCommand::Action::Token},
};

}  // namespace

void declare(CLI::App& auth_cmd) {
  auth_cmd.description("Authentication commands");
  auth_cmd.require_subcommand(1);
  for (const Row& row : kRows) {
    AuthCommand initial;
    initial.action = row.action;
    if (row.action == AuthCommand::Action::Token) initial.output = OutputFormat::Plain;
    auto& sub = add_record_command(auth_cmd, row.name, row.about, initial);
    AuthCommand& cmd = sub.record;
    sub.group("Subcommands");  // the hidden group's own subcommands are listed in its help
    switch (row.action) {
      case AuthCommand::Action::Status:
        add_switch(sub, "--quick", cmd.quick, "Skip network request to fetch user info (faster)");
        add_output(sub, "table", "Output format", cmd.output);
        break;
      case AuthCommand::Action::Login:
        add_switch(sub, "--ambrel", cmd.ambrel, "Use legacy Ambrel login instead of Zelt");
        break;
      case AuthCommand::Action::Token:
        add_output(sub, "plain", "Output format (table, json, plain)", cmd.output);
        break;
      case AuthCommand::Action::Logout: break;
    }
  }
}

Expected<AuthCommand, Error> from_matches(const CLI::App& auth_cmd) {
  const AuthCommand* chosen = chosen_record<AuthCommand>(auth_cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required"));
  return *chosen;
}

std::string subcommand_word(const AuthCommand& command) {
  for (const Row& row : kRows) {
    if (row.action == command.action) return row.name;
  }
  return {};
}

Expected<void, Error> handle_auth_command(const AuthCommand& asked, core::Context& context, const AuthHooks& hooks) {
  std::ostream& out = context.out();
  // The program-wide --json asks for the JSON form that status and token
  // have of their own.
  AuthCommand command = asked;
  if (context.format() == OutputFormat::Json) command.output = OutputFormat::Json;
  switch (command.action) {
    case AuthCommand::Action::Status: return run_status(command, hooks, out);
    case AuthCommand::Action::Token: return run_token(command, hooks, out, context.err());
    // Only the login waits, so only it takes the stop token.
    case AuthCommand::Action::Login: return run_login(command, hooks, out, context.stop_token());
    case AuthCommand::Action::Logout: return run_logout(hooks, out);
  }
  return {};
}

}  // namespace qlix_lib::commands::auth
