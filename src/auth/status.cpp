#include "auth/status.h"

#include <nlohmann/json.hpp>

#include "utils/json.h"
#include "utils/log.h"

namespace qlix_lib::auth::status {

Expected<AuthStatus, Error> AuthStatus::check(const token::TokenResolver& resolver) {
  auto resolved = resolver.resolve(std::nullopt);
  if (!resolved) return unexpected(Error::from(resolved.error()));
  AuthStatus s;
  s.authenticated = resolved->has_value();
  if (*resolved) s.source = (*resolved)->source;
  return s;
}

Expected<AuthStatus, Error> AuthStatus::check_with_user_info(const token::TokenResolver& resolver,
                                                             std::shared_ptr<keychain::Keychain> keychain) {
  auto log = log::logger("auth::status");
  auto resolved = resolver.resolve(std::nullopt);
  if (!resolved) return unexpected(Error::from(resolved.error()));
  AuthStatus s;
  s.authenticated = resolved->has_value();
  if (*resolved) s.source = (*resolved)->source;

  oauth::OAuthFlow flow;
  flow.keychain = keychain;
  std::optional<oauth::XghUserInfo> info;
  auto account = keychain->get_account_token();
  if (account && *account && !(*account)->empty()) {
    log->debug("Fetching user info with account token");
    if (auto fetched = flow.fetch_xgh_user_info(**account)) {
      log->debug("Fetched user info: id={}, email={}", fetched->id.value_or("None"),
                 fetched->email ? "<present>" : "None");
      info = std::move(*fetched);
    }
  }
  if (!info && *resolved) {
    log->debug("Trying user info fetch with resolved token (may fail)");
    if (auto fetched = flow.fetch_xgh_user_info((*resolved)->token)) {
      log->debug("Fetched user info with resolved token");
      info = std::move(*fetched);
    }
  }
  if (info) {
    s.user_id = info->id;
    s.email = info->email;
    s.name = info->name;
  } else {
    log->debug("User info not available");
  }
  return s;
}

std::string AuthStatus::to_json() const {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json j;
  j["authenticated"] = authenticated;
  j["email"] = opt(email);
  j["name"] = opt(name);
  j["source"] = source ? nlohmann::ordered_json(token::source_text(*source)) : nlohmann::ordered_json();
  j["user_id"] = opt(user_id);
  return utils::to_pretty(j);
}

std::string AuthStatus::display() const {
  if (!authenticated) {
    return "Authentication: ✗ Not authenticated\n\nTo authenticate, run:\n  qlix auth login\n\nOr set the QLIX_TOKEN "
           "environment variable.\n";
  }
  std::string out = "Authentication: ✓ Authenticated\n";
  if (source) out += "Token source: " + token::source_text(*source) + "\n";
  if (name) out += "Name: " + *name + "\n";
  if (user_id) out += "User ID: " + *user_id + "\n";
  if (email) out += "Email: " + *email + "\n";
  return out;
}

}  // namespace qlix_lib::auth::status
