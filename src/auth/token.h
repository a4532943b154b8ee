// Which token a command uses, and the authentication file `auth.json`.
//
// `TokenResolver::resolve` looks, first match wins, at: an explicit token,
// QLIX_TOKEN, `user_token` of auth.json, `user_token` of config.json (its
// older place), then the credential store's account entry. Empty values
// count as unset everywhere, in files too. `resolve_account_token` looks at
// the explicit token, QLIX_ACCOUNT_TOKEN and the credential store only.
//
// auth.json is written atomically with mode 0600 in a folder of mode 0700.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "auth/keychain.h"
#include "utils/error.h"

namespace qlix_lib::auth::token {

enum class TokenSource { CliArgument, EnvironmentVariable, ConfigFile, KeychainProfileCached, KeychainAccount };
// "CLI argument", "environment variable (QLIX_TOKEN)", "auth/config file",
// "keychain (profile, cached)", "keychain (account)".
std::string source_text(TokenSource source);

struct ResolvedToken {
  std::string token;
  TokenSource source;
};

class TokenError {
 public:
  enum class Kind { Keychain, ConfigRead, ConfigParse, NoTokenFound };
  static TokenError keychain(keychain::KeychainError e) { return TokenError(Kind::Keychain, e.message(), e); }
  static TokenError config_read(std::string m) { return TokenError(Kind::ConfigRead, std::move(m)); }
  static TokenError config_parse(std::string m) { return TokenError(Kind::ConfigParse, std::move(m)); }
  static TokenError no_token_found() { return TokenError(Kind::NoTokenFound, {}); }
  Kind kind() const { return kind_; }
  std::string message() const;
  // The KeychainError of Keychain.
  std::optional<Error> cause() const;

 private:
  TokenError(Kind kind, std::string detail, std::optional<keychain::KeychainError> k = std::nullopt)
      : kind_(kind), detail_(std::move(detail)), keychain_(std::move(k)) {}
  Kind kind_;
  std::string detail_;
  std::optional<keychain::KeychainError> keychain_;
};

// The record of auth.json; members absent when missing or null.
struct QlixAuthConfig {
  std::optional<std::string> user_token;
  std::optional<std::string> user_id;
  std::optional<std::string> user_email;
  // Pretty JSON (two spaces) with all three members, absent ones as null.
  std::string to_json() const;
  // Fails with the parser's message; members of other names are ignored.
  [[nodiscard]] static Expected<QlixAuthConfig, std::string> parse(std::string_view text);
};

// Replaces `path` atomically with `text`, mode 0600; the folder is created
// with mode 0700 when missing, and the configuration folder itself is set to
// 0700 when it is looser.
[[nodiscard]] Expected<void, IoError> write_secret_file(const std::filesystem::path& path, std::string_view text);

// The whole file as bytes (at most 16 MiB).
[[nodiscard]] Expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

class TokenResolver {
 public:
  TokenResolver() : keychain_(std::make_shared<keychain::Keychain>()) {}
  explicit TokenResolver(std::shared_ptr<keychain::Keychain> keychain) : keychain_(std::move(keychain)) {}

  [[nodiscard]] Expected<std::optional<ResolvedToken>, TokenError> resolve(
      const std::optional<std::string>& explicit_token) const;
  [[nodiscard]] Expected<std::optional<ResolvedToken>, TokenError> resolve_account_token(
      const std::optional<std::string>& explicit_token) const;
  // `resolve`, with NoTokenFound where it finds nothing.
  [[nodiscard]] Expected<ResolvedToken, TokenError> resolve_required(
      const std::optional<std::string>& explicit_token) const;
  // `user_token` of the file (nothing when the file is missing or the token
  // empty); ConfigRead / ConfigParse when it cannot be read or parsed.
  [[nodiscard]] static Expected<std::optional<std::string>, TokenError> read_token_from_auth_config(
      const std::filesystem::path& path);

 private:
  std::shared_ptr<keychain::Keychain> keychain_;
};

}  // namespace qlix_lib::auth::token
