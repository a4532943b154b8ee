// Browser sign-in, the profile-token exchange and the user information.
//
// `login` asks the account graph service for a one-time sign-in token,
// opens the login page in the browser with a redirect to a loopback callback
// on 127.0.0.1, receives the encrypted result there, has it decrypted into
// the account token, exchanges that for a profile token, looks the user up
// and stores the tokens (credential store, else auth.json).
//
// The callback listener is bound once, before the login page is opened, and
// handed to the callback thread: no other program can take the port between
// choosing and serving it. The callback reads each request up to the end of
// its headers (at most 8192 bytes, at most 10 seconds per connection),
// answers only the sign-in path "/webzelt-login" and any other path with
// 404, and keeps waiting for the sign-in until the deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "auth/keychain.h"
#include "utils/error.h"

namespace qlix_lib::auth::oauth {

inline constexpr std::uint16_t kCallbackPort = 23452;
inline constexpr std::string_view kCallbackPath = "/webzelt-login";

class OAuthError {
 public:
  enum class Kind {
    ServerStartFailed,
    Timeout,
    Denied,
    Failed,
    TokenExchangeFailed,
    DeviceCodeFailed,
    UserInfoFailed,
    Interrupted,
  };
  OAuthError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "Failed to start callback server: {}", "Authorization timed out",
  // "Authorization denied by user", "Authorization failed: {}", "Token
  // exchange failed: {}", "Device code request failed: {}", "User info fetch
  // failed: {}", "Interrupted".
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

struct LoginResult {
  std::string access_token;  // the profile token, or the account token when the exchange failed
  std::string account_token;
  std::string token_type = "Bearer";
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> user_id;
  std::optional<std::string> user_email;
  std::optional<std::string> user_name;
  bool saved = false;  // a credential-store entry or auth.json was written
};

struct XghUserInfo {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> name;
};

// A TCP listener bound on 127.0.0.1. Move-only; closes on destruction.
class CallbackListener {
 public:
  CallbackListener() = default;
  CallbackListener(CallbackListener&& other) noexcept;
  CallbackListener& operator=(CallbackListener&& other) noexcept;
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;
  ~CallbackListener();
  // Binds `port` (0: any free port).
  [[nodiscard]] static Expected<CallbackListener, OAuthError> bind(std::uint16_t port);
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The pair (token, blob) of a callback, or the error it carried.
using CallbackResult = Expected<std::pair<std::string, std::string>, OAuthError>;

// The result a request target of the callback path gives: the query's
// `error` (access_denied: Denied; other: Failed "{error}: {description}"),
// else `token`/`hashed_token` and `blob`/`encrypted_blob`, percent-decoded
// (a plus sign stays), a value that is not UTF-8 becoming empty.
CallbackResult parse_callback_target(std::string_view target);

// Serves the callback on `listener` until one request on the sign-in path
// arrived (its result), the deadline passed or stop was requested (nothing;
// also while a connection is still sending its request).
std::optional<CallbackResult> run_sso_callback_server(CallbackListener listener,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      std::stop_token stop = {});

// The sign-in box printed before the browser opens (nine lines).
std::string sign_in_box();

// One sign-in, and the service operations it is made of.
struct OAuthFlow {
  // The preferred callback port.
  std::uint16_t port = kCallbackPort;
  // The legacy-brand flag; nothing in the flow reads it.
  bool legacy = false;
  // How long to wait for the browser's redirect.
  std::chrono::seconds wait = std::chrono::seconds(300);
  std::shared_ptr<keychain::Keychain> keychain = std::make_shared<keychain::Keychain>();
  // Opens an address in the user's browser (the platform opener by default).
  std::function<Expected<void>(const std::string&)> open_browser;
  // Where the flow's console messages go (standard output by default).
  std::ostream* out = nullptr;
  // Ends the wait for the browser and the service requests early: the
  // sign-in then fails with Interrupted.
  std::stop_token stop;

  // The listener for the callback: the preferred port, else any free one;
  // ServerStartFailed "No available ports" when there is none.
  [[nodiscard]] Expected<CallbackListener, OAuthError> find_available_port() const;
  [[nodiscard]] Expected<LoginResult, OAuthError> run_browser_sso_flow() const;
  [[nodiscard]] Expected<std::string, OAuthError> exchange_for_profile_token(const std::string& account_token) const;
  [[nodiscard]] Expected<XghUserInfo, OAuthError> fetch_xgh_user_info(const std::string& token) const;
  // Stores the token (a Profile token bound to `account_token` when given);
  // logs and returns false on failure.
  bool store_token_in_keychain(const std::string& token, keychain::TokenType type,
                               const std::optional<std::string>& account_token = std::nullopt) const;
  [[nodiscard]] Expected<void, OAuthError> save_token_to_auth_config(const std::string& token) const;
};

// Runs the browser sign-in with the default flow settings.
[[nodiscard]] Expected<LoginResult, OAuthError> login(bool legacy);

// A profile token for `account_token`. With `use_keychain` the cached
// profile token is used when it was exchanged for this same account token,
// and a new one is cached bound to it. Errors carry the context "Failed to
// exchange account token for profile token"; a requested `stop` ends the
// exchange early.
[[nodiscard]] Expected<std::string, Error> exchange_account_for_profile_token(
    const std::string& account_token, bool use_keychain,
    std::shared_ptr<keychain::Keychain> keychain = std::make_shared<keychain::Keychain>(), std::stop_token stop = {});

}  // namespace qlix_lib::auth::oauth
