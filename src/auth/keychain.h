// The credential store: the user's account and profile tokens, kept by the
// desktop's Secret Service (through libsecret) under the service "qlix".
//
// Where no Secret Service answers, every lookup reads as "no token" and every
// store fails, so sign-in falls back to the `auth.json` file (auth/token.h).
// Setting QLIX_NO_KEYRING (to any value, the empty one included) switches
// the store off without touching it. All calls block; the Secret Service
// itself may take up to its D-Bus time limit to answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace qlix_lib::auth::keychain {

// The service name of every entry.
inline constexpr const char* kService = "qlix";

// Which entry.
enum class TokenType { Account, Profile };
// "account_token" or "user_token".
std::string_view account_name(TokenType type);
// "Account" or "Profile".
std::string_view type_name(TokenType type);

class KeychainError {
 public:
  enum class Kind { NotFound, AccessDenied, EntryCreationFailed, StoreFailed, NotAvailable, Other };
  KeychainError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  // "Token not found in keychain", "Keychain access denied", "Failed to
  // create keychain entry: {}", "Failed to store token in keychain: {}",
  // "Keychain not available on this platform", "Keychain error: {}".
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

// The store layer under `Keychain`: entries addressed by service and account
// name, each holding one secret and optionally a binding text (an opaque
// label the caller may require on lookup). Implementations hold no state of
// the program's own and are safe to call from several threads.
class SecretStore {
 public:
  enum class Status { Ok, Missing, Failed };
  struct Lookup {
    Status status = Status::Missing;
    std::string secret;
    std::optional<std::string> binding;
    std::string error;  // Failed: the store's text
  };
  virtual ~SecretStore() = default;
  // Whether the store can be reached at all ("entry creation").
  [[nodiscard]] virtual Expected<void, std::string> open(std::string_view service, std::string_view account) = 0;
  virtual Lookup read(std::string_view service, std::string_view account) = 0;
  // Replaces every secret of the entry.
  [[nodiscard]] virtual Expected<void, std::string> write(std::string_view service, std::string_view account,
                                                          std::string_view secret,
                                                          const std::optional<std::string>& binding) = 0;
  // true: removed; false: there was none.
  [[nodiscard]] virtual Expected<bool, std::string> remove(std::string_view service, std::string_view account) = 0;
};

// The desktop's Secret Service through libsecret.
std::shared_ptr<SecretStore> libsecret_store();
// A store in memory, for tests and for callers that must not touch the
// user's store.
std::shared_ptr<SecretStore> memory_store();

class Keychain {
 public:
  // On the desktop's Secret Service.
  Keychain();
  explicit Keychain(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

  // The stored token, or nothing. Every failure of the store is logged at
  // debug level and reads as nothing, so this never fails.
  [[nodiscard]] Expected<std::optional<std::string>, KeychainError> get_token(TokenType type) const;
  [[nodiscard]] Expected<std::optional<std::string>, KeychainError> get_account_token() const {
    return get_token(TokenType::Account);
  }
  // The token only when it was stored with this binding.
  std::optional<std::string> get_bound_token(TokenType type, std::string_view binding) const;
  // Stores the token, replacing any earlier one; `binding` ties it to
  // something the reader must name (see get_bound_token).
  [[nodiscard]] Expected<void, KeychainError> set_token(TokenType type, std::string_view token,
                                                        const std::optional<std::string>& binding = std::nullopt) const;
  // true when an entry was deleted, false when there was none (or the store
  // is switched off).
  [[nodiscard]] Expected<bool, KeychainError> delete_token(TokenType type) const;

 private:
  std::shared_ptr<SecretStore> store_;
};

// The binding of a profile token: a SHA-256 fingerprint (hex) of the account
// token it was exchanged for. One-way; the account token cannot be read
// back from it.
std::string account_binding(std::string_view account_token);

}  // namespace qlix_lib::auth::keychain
