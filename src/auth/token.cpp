#include "auth/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "utils/atomic_file.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/platform.h"

namespace qlix_lib::auth::token {

namespace fs = std::filesystem;

Expected<std::string, IoError> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last());
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last();
      ::close(fd);
      return unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (size_t{16} << 20)) {
      ::close(fd);
      return unexpected(IoError(std::make_error_code(std::errc::file_too_large)));
    }
  }
  ::close(fd);
  return out;
}

std::string source_text(TokenSource source) {
  switch (source) {
    case TokenSource::CliArgument: return "CLI argument";
    case TokenSource::EnvironmentVariable: return "environment variable (QLIX_TOKEN)";
    case TokenSource::ConfigFile: return "auth/config file";
    case TokenSource::KeychainProfileCached: return "keychain (profile, cached)";
    case TokenSource::KeychainAccount: return "keychain (account)";
  }
  return {};
}

std::string TokenError::message() const {
  switch (kind_) {
    case Kind::Keychain: return "Keychain error: " + detail_;
    case Kind::ConfigRead: return "Failed to read config file: " + detail_;
    case Kind::ConfigParse: return "Failed to parse config file: " + detail_;
    case Kind::NoTokenFound:
      return "No authentication token found.\nPlease authenticate using one of these methods:\n\n1. Run: qlix auth "
             "login\n2. Set environment variable: export QLIX_TOKEN=<your_token>";
  }
  return detail_;
}

std::optional<Error> TokenError::cause() const {
  if (keychain_) return Error(keychain_->message());
  return std::nullopt;
}

std::string QlixAuthConfig::to_json() const {
  nlohmann::ordered_json j;
  auto put = [&](const char* name, const std::optional<std::string>& v) {
    j[name] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  put("user_token", user_token);
  put("user_id", user_id);
  put("user_email", user_email);
  return utils::to_pretty(j);
}

Expected<QlixAuthConfig, std::string> QlixAuthConfig::parse(std::string_view text) {
  auto doc = utils::parse_json_strict(text);
  if (!doc) return unexpected(doc.error().message());
  if (!doc->is_object()) return unexpected(utils::json_invalid_type(*doc, "struct QlixAuthConfig"));
  QlixAuthConfig c;
  for (auto [name, field] : {std::pair{"user_token", &c.user_token}, std::pair{"user_id", &c.user_id},
                             std::pair{"user_email", &c.user_email}}) {
    const auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return unexpected(utils::json_invalid_type(*it, "a string"));
    *field = it->get<std::string>();
  }
  return c;
}

Expected<void, IoError> write_secret_file(const fs::path& path, std::string_view text) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // Parents with default rights, the folder itself private.
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(IoError::last());
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::chmod(dir.c_str(), st.st_mode & 0700);
  }
  return utils::write_file_atomically(path, text, {0600, 0600, true});
}

Expected<std::optional<std::string>, TokenError> TokenResolver::read_token_from_auth_config(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return std::optional<std::string>();
  auto text = read_text_file(path);
  if (!text) return unexpected(TokenError::config_read(text.error().message()));
  auto parsed = QlixAuthConfig::parse(*text);
  if (!parsed) return unexpected(TokenError::config_parse(parsed.error()));
  if (!parsed->user_token || parsed->user_token->empty()) return std::optional<std::string>();
  return parsed->user_token;
}

Expected<std::optional<ResolvedToken>, TokenError> TokenResolver::resolve(
    const std::optional<std::string>& explicit_token) const {
  auto log = log::logger("auth::token");
  if (explicit_token && !explicit_token->empty()) {
    log->debug("Account token resolved from CLI argument");
    return ResolvedToken{*explicit_token, TokenSource::CliArgument};
  }
  if (auto env = utils::platform::env_var("QLIX_TOKEN"); env && !env->empty()) {
    log->debug("Account token resolved from environment variable");
    return ResolvedToken{*env, TokenSource::EnvironmentVariable};
  }
  if (auto dir = config::config_dir()) {
    for (const char* name : {"auth.json", "config.json"}) {
      auto found = read_token_from_auth_config(*dir / name);
      if (!found) return unexpected(found.error());
      if (*found) {
        log->debug("Account token resolved from qlix auth/config file");
        return ResolvedToken{**found, TokenSource::ConfigFile};
      }
    }
  }
  auto stored = keychain_->get_token(keychain::TokenType::Account);
  if (!stored) return unexpected(TokenError::keychain(stored.error()));
  if (*stored && !(*stored)->empty()) {
    log->debug("Account token resolved from keychain");
    return ResolvedToken{**stored, TokenSource::KeychainAccount};
  }
  log->debug("No account token found in any source");
  return std::optional<ResolvedToken>();
}

Expected<std::optional<ResolvedToken>, TokenError> TokenResolver::resolve_account_token(
    const std::optional<std::string>& explicit_token) const {
  auto log = log::logger("auth::token");
  if (explicit_token && !explicit_token->empty()) {
    log->debug("Account token resolved from CLI argument");
    return ResolvedToken{*explicit_token, TokenSource::CliArgument};
  }
  if (auto env = utils::platform::env_var("QLIX_ACCOUNT_TOKEN"); env && !env->empty()) {
    log->debug("Account token resolved from QLIX_ACCOUNT_TOKEN env var");
    return ResolvedToken{*env, TokenSource::EnvironmentVariable};
  }
  auto stored = keychain_->get_token(keychain::TokenType::Account);
  if (!stored) return unexpected(TokenError::keychain(stored.error()));
  if (*stored && !(*stored)->empty()) {
    log->debug("Account token resolved from keychain (account)");
    return ResolvedToken{**stored, TokenSource::KeychainAccount};
  }
  log->debug("No account token found in any source");
  return std::optional<ResolvedToken>();
}

Expected<ResolvedToken, TokenError> TokenResolver::resolve_required(
    const std::optional<std::string>& explicit_token) const {
  auto r = resolve(explicit_token);
  if (!r) return unexpected(r.error());
  if (!*r) return unexpected(TokenError::no_token_found());
  return std::move(**r);
}

}  // namespace qlix_lib::auth::token
