/*
 * Keeps one secret for each token type in the desktop keyring through libsecret, or in a map in
 * memory. Keychain first checks whether the keyring is disabled, then calls open on its store and
 * after that read, write or remove. Reads turn every failure into "no token", while set_token and
 * delete_token report store failures as a KeychainError. An entry can carry a binding text, and
 * get_bound_token hands out the secret only when that text matches. account_binding turns a token
 * into a fingerprint text.
 */
#include "auth/keychain.h"


#include <map>
#include <mutex>
#include <utility>

#include "auth/lazy_secret.h"
#include "utils/lazy_crypto.h"
#include "utils/log.h"
#include "utils/platform.h"

namespace qlix_lib::auth::keychain {

namespace {

// Only the presence of the variable counts, so QLIX_NO_KEYRING=0 disables the keyring too.
bool keyring_disabled() { return utils::platform::env_var("QLIX_NO_KEYRING").has_value(); }

// The attribute names must match the ones attributes() fills in. The DONT_MATCH_NAME flag makes
// libsecret search by attributes and ignore the schema name of stored items. The null name ends
// the list, and the static keeps the returned pointer valid.
const SecretSchema* schema() {
  static const SecretSchema s = {"qlix.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"binding", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

using lazy_secret::Api;

// Takes over the error: the text is copied before the error is freed, so the caller must not use
// it again. A null error is accepted.
std::string take_error(const Api& lib, GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) lib.error_free(error);
  return text;
}

// The libraries are loaded by the first call that needs them; when they
// cannot be, every call fails with the loader's text.
class LibsecretStore final : public SecretStore {
 public:
  // Checks that the secret service can be reached and keeps nothing: the reference is given back
  // at once. Both arguments are unused.
  Expected<void, std::string> open(std::string_view, std::string_view) override {
    const auto loaded = lazy_secret::load();
    if (!loaded) return unexpected(loaded.error());
    const Api& lib = **loaded;
    GError* error = nullptr;
    SecretService* service = lib.service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return unexpected(take_error(lib, error));
    lib.object_unref(service);
    return {};
  }

  Lookup read(std::string_view service, std::string_view account) override {
    Lookup out;
    const auto loaded = lazy_secret::load();
    if (!loaded) {
      out.status = Status::Failed;
      out.error = loaded.error();
      return out;
    }
    const Api& lib = **loaded;
    // Without a binding the search matches an entry whatever its binding is; the caller compares
    // it afterwards.
    GHashTable* attrs = attributes(lib, service, account, std::nullopt);
    GError* error = nullptr;
    // The secrets are loaded with the search. No unlock flag is passed, so the search itself does
    // not ask the user to unlock a collection.
    GList* items = lib.password_searchv_sync(schema(), attrs, SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
    lib.hash_table_unref(attrs);
    // The error decides and not the list, because an empty GList is a null pointer and simply
    // means that nothing matched.
    if (error) {
      out.status = Status::Failed;
      out.error = take_error(lib, error);
      return out;
    }
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* retrievable = static_cast<SecretRetrievable*>(l->data);
      GError* e = nullptr;
      SecretValue* value = lib.retrievable_retrieve_secret_sync(retrievable, nullptr, &e);
      // An item whose secret cannot be read is passed over. When no item gives one, the status
      // stays as it was constructed.
      if (!value) {
        if (e) lib.error_free(e);
        continue;
      }
      gsize len = 0;
      const gchar* data = lib.value_get(value, &len);
      out.status = Status::Ok;
      // The data belongs to `value`, so it is copied before the unref below.
      out.secret.assign(data, len);
      lib.value_unref(value);
      GHashTable* item_attrs = lib.retrievable_get_attributes(retrievable);
      if (item_attrs) {
        // The looked-up text belongs to the table and is copied before the table is released. An
        // item without the attribute leaves the binding unset.
        if (const auto* b = static_cast<const char*>(lib.hash_table_lookup(item_attrs, "binding"))) out.binding = b;
        lib.hash_table_unref(item_attrs);
      }
      break;
    }
    // Releases the list and the reference held on each item; a null list is fine.
    lib.list_free_full(items, lib.object_unref);
    return out;
  }

  Expected<void, std::string> write(std::string_view service, std::string_view account, std::string_view secret,
                                    const std::optional<std::string>& binding) override {
    // One item per entry: clear the older ones (another binding is another item).
    if (auto removed = remove(service, account); !removed) return unexpected(removed.error());
    const auto loaded = lazy_secret::load();
    if (!loaded) return unexpected(loaded.error());
    const Api& lib = **loaded;
    GHashTable* attrs = attributes(lib, service, account, binding);
    // The label is what keyring tools display; the lookup goes by the attributes.
    const std::string label = std::string(service) + " " + std::string(account);
    // A string_view need not end in a zero byte, which the C call requires, hence the copy.
    const std::string text(secret);
    GError* error = nullptr;
    const gboolean ok = lib.password_storev_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 text.c_str(), nullptr, &error);
    lib.hash_table_unref(attrs);
    if (!ok) return unexpected(take_error(lib, error));
    return {};
  }

  Expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    const auto loaded = lazy_secret::load();
    if (!loaded) return unexpected(loaded.error());
    const Api& lib = **loaded;
    GHashTable* attrs = attributes(lib, service, account, std::nullopt);
    GError* error = nullptr;
    // FALSE without an error means that nothing matched. That is a normal result, and write()
    // depends on it when it stores a first entry.
    const gboolean removed = lib.password_clearv_sync(schema(), attrs, nullptr, &error);
    lib.hash_table_unref(attrs);
    if (error) return unexpected(take_error(lib, error));
    return removed != FALSE;
  }

 private:
  // The table owns its keys and values and frees them with lib.free, so each one must be a fresh
  // copy. The caller releases the table with one unref.
  static GHashTable* attributes(const Api& lib, std::string_view service, std::string_view account,
                                const std::optional<std::string>& binding) {
    GHashTable* t = lib.hash_table_new_full(lib.str_hash, lib.str_equal, lib.free, lib.free);
    lib.hash_table_insert(t, lib.str_dup("service"), lib.str_ndup(service.data(), service.size()));
    lib.hash_table_insert(t, lib.str_dup("account"), lib.str_ndup(account.data(), account.size()));
    if (binding) lib.hash_table_insert(t, lib.str_dup("binding"), lib.str_dup(binding->c_str()));
    return t;
  }
};

// Keeps the entries in this object only, so they end with it. As in the libsecret store, a write
// replaces both the secret and the binding of the entry.
class MemoryStore final : public SecretStore {
 public:
  Expected<void, std::string> open(std::string_view, std::string_view) override { return {}; }
  Lookup read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    Lookup out;
    const auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return out;
    out.status = Status::Ok;
    out.secret = it->second.first;
    out.binding = it->second.second;
    return out;
  }
  Expected<void, std::string> write(std::string_view service, std::string_view account, std::string_view secret,
                                    const std::optional<std::string>& binding) override {
    std::lock_guard lock(mutex_);
    entries_[key(service, account)] = {std::string(secret), binding};
    return {};
  }
  Expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    return entries_.erase(key(service, account)) > 0;
  }

 private:
  static std::string key(std::string_view service, std::string_view account) {
    // The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
    // share one key.
    return std::string(service) + '\0' + std::string(account);
  }
  std::mutex mutex_;
  // The secret comes first in the pair, the binding second.
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> entries_;
};

}  // namespace

// These names are part of the stored entry. Changing one makes tokens already saved under it
// impossible to find.
std::string_view account_name(TokenType type) { return type == TokenType::Account ? "account_token" : "user_token"; }
std::string_view type_name(TokenType type) { return type == TokenType::Account ? "Account" : "Profile"; }

// Only three kinds add the detail text; the others give a fixed sentence and drop it.
std::string KeychainError::message() const {
  switch (kind_) {
    case Kind::NotFound: return "Token not found in keychain";
    case Kind::AccessDenied: return "Keychain access denied";
    case Kind::EntryCreationFailed: return "Failed to create keychain entry: " + detail_;
    case Kind::StoreFailed: return "Failed to store token in keychain: " + detail_;
    case Kind::NotAvailable: return "Keychain not available on this platform";
    case Kind::Other: return "Keychain error: " + detail_;
  }
  return detail_;
}

std::shared_ptr<SecretStore> libsecret_store() { return std::make_shared<LibsecretStore>(); }
// Each call makes a separate, empty store, so two keychains share entries only when they are given
// the same pointer.
std::shared_ptr<SecretStore> memory_store() { return std::make_shared<MemoryStore>(); }

// Creating the store loads no library; that waits until the first call on it.
Keychain::Keychain() : store_(libsecret_store()) {}

// None of the paths returns a KeychainError. A disabled keyring, a failed open, a missing entry
// and a failed read all give an empty optional, and the reason goes to the debug log.
Expected<std::optional<std::string>, KeychainError> Keychain::get_token(TokenType type) const {
  auto log = log::logger("auth::keychain");
  if (keyring_disabled()) {
    log->debug("Keyring disabled via QLIX_NO_KEYRING env var");
    return std::optional<std::string>();
  }
  log->debug("Checking keychain for token type {} (service={}, account={})", type_name(type), kService,
             account_name(type));
  if (auto opened = store_->open(kService, account_name(type)); !opened) {
    log->debug("Keychain entry creation failed (service may be unavailable): {}", opened.error());
    return std::optional<std::string>();
  }
  const SecretStore::Lookup found = store_->read(kService, account_name(type));
  switch (found.status) {
    case SecretStore::Status::Ok:
      // The log gets the length of the token, not the token.
      log->debug("Found token in keychain for {} (length={})", type_name(type), found.secret.size());
      return std::optional<std::string>(found.secret);
    case SecretStore::Status::Missing:
      log->debug("No entry found in keychain for {}", type_name(type));
      return std::optional<std::string>();
    case SecretStore::Status::Failed:
      log->debug("Keychain access failed (platform may not support secure storage): {}", found.error);
      return std::optional<std::string>();
  }
  return std::optional<std::string>();
}

std::optional<std::string> Keychain::get_bound_token(TokenType type, std::string_view binding) const {
  if (keyring_disabled()) return std::nullopt;
  if (!store_->open(kService, account_name(type))) return std::nullopt;
  const SecretStore::Lookup found = store_->read(kService, account_name(type));
  // An entry saved without a binding does not match any text, not even an empty one, because an
  // unset optional differs from an empty string.
  if (found.status != SecretStore::Status::Ok || found.binding != std::string(binding)) return std::nullopt;
  return found.secret;
}

Expected<void, KeychainError> Keychain::set_token(TokenType type, std::string_view token,
                                                  const std::optional<std::string>& binding) const {
  // Unlike reading, storing with the keyring disabled is an error, so the caller learns that the
  // token was not saved.
  if (keyring_disabled()) return unexpected(KeychainError(KeychainError::Kind::NotAvailable));
  if (auto opened = store_->open(kService, account_name(type)); !opened) {
    return unexpected(KeychainError(KeychainError::Kind::EntryCreationFailed, opened.error()));
  }
  // The new binding replaces the old one as well. Without a binding, get_token finds the token but
  // get_bound_token does not.
  if (auto written = store_->write(kService, account_name(type), token, binding); !written) {
    return unexpected(KeychainError(KeychainError::Kind::StoreFailed, written.error()));
  }
  return {};
}

Expected<bool, KeychainError> Keychain::delete_token(TokenType type) const {
  // With the keyring disabled this reports "nothing deleted" and not an error.
  if (keyring_disabled()) return false;
  if (auto opened = store_->open(kService, account_name(type)); !opened) {
    return unexpected(KeychainError(KeychainError::Kind::EntryCreationFailed, opened.error()));
  }
  auto removed = store_->remove(kService, account_name(type));
  if (!removed) return unexpected(KeychainError(KeychainError::Kind::Other, removed.error()));
  // False means that there was no entry to delete.
  return *removed;
}

// Gives "sha256:" and 64 lower case hex digits, 71 characters in all. The result is empty when the
// crypto library cannot be loaded or the digest fails, so an empty text means failure and not a
// fingerprint.
std::string account_binding(std::string_view account_token) {
  auto crypto = utils::lazy_crypto::load();
  if (!crypto) {
    log::logger("auth::keychain")->warn("Cannot fingerprint the account token: {}", crypto.error());
    return {};
  }
  const auto& c = **crypto;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success and sets `len` to the bytes written, 32 for SHA-256. The
  // buffer has room for the largest digest.
  if (c.evp_digest(account_token.data(), account_token.size(), digest, &len, c.evp_sha256(), nullptr) != 1) return {};
  static const char* const kHex = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first: the byte 0xa7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace qlix_lib::auth::keychain
