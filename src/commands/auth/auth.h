// The hidden `auth` command group: sign in through the browser, sign out,
// show the sign-in status and print the token in use.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "auth/keychain.h"
#include "core/context.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::auth {

using utils::output::OutputFormat;

// One parsed `auth` subcommand.
struct AuthCommand {
  enum class Action { Status, Login, Logout, Token };
  Action action = Action::Status;
  bool quick = false;                         // status --quick
  OutputFormat output = OutputFormat::Table;  // status: table; token: plain
  bool ambrel = false;                        // login --ambrel
  bool operator==(const AuthCommand&) const = default;
};

// What the handler works with besides the run's context; the defaults are
// the user's own store, browser and console. Tests replace them.
struct AuthHooks {
  std::shared_ptr<qlix_lib::auth::keychain::Keychain> keychain = std::make_shared<qlix_lib::auth::keychain::Keychain>();
  std::istream* in = nullptr;  // standard input when null (the consent question)
  // How long `login` waits for the browser.
  std::chrono::seconds login_wait = std::chrono::seconds(300);
  // Opens the login page (the platform opener when empty).
  std::function<Expected<void>(const std::string&)> open_browser;
};

// Adds status, login, logout and token to the `auth` command.
void declare(CLI::App& auth_cmd);
[[nodiscard]] Expected<AuthCommand, Error> from_matches(const CLI::App& auth_cmd);
// "status", "login", "logout" or "token".
std::string subcommand_word(const AuthCommand& command);

// Runs the subcommand on the context's streams. `token` without a token and
// a timed-out `login` return an `Error::reported(message, 1)` after printing
// their own messages; a `login` whose wait the context's stop ended fails
// with "Interrupted".
[[nodiscard]] Expected<void, Error> handle_auth_command(const AuthCommand& command, core::Context& context,
                                                        const AuthHooks& hooks = {});

}  // namespace qlix_lib::commands::auth
