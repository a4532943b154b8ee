// Whether the user is signed in, where the token in use comes from and,
// unless asked to be quick, who the user is.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/keychain.h"
#include "auth/oauth.h"
#include "auth/token.h"
#include "utils/error.h"

namespace qlix_lib::auth::status {

struct AuthStatus {
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool authenticated = false;
  std::optional<token::TokenSource> source;

  // Resolves the token (no explicit one); no network request.
  [[nodiscard]] static Expected<AuthStatus, Error> check(const token::TokenResolver& resolver = token::TokenResolver());
  // `check`, then the user information: with the stored account token, else
  // with the resolved token. Failures of the lookup never fail the status.
  [[nodiscard]] static Expected<AuthStatus, Error> check_with_user_info(
      const token::TokenResolver& resolver = token::TokenResolver(),
      std::shared_ptr<keychain::Keychain> keychain = std::make_shared<keychain::Keychain>());

  // `{"authenticated", "email", "name", "source", "user_id"}`, pretty, null
  // for absent members; no final line feed.
  std::string to_json() const;
  // The display lines, each ending with a line feed.
  std::string display() const;
};

}  // namespace qlix_lib::auth::status
