#include "auth/lazy_secret.h"

#include <dlfcn.h>

namespace qlix_lib::auth::lazy_secret {
namespace {

struct Library {
  const char* soname;
  const char* label;  // for messages
};

constexpr Library kSecret{"libsecret-1.so.0", "libsecret"};
constexpr Library kGlib{"libglib-2.0.so.0", "GLib"};
constexpr Library kGobject{"libgobject-2.0.so.0", "GObject"};

struct Loaded {
  Api api{};
  std::string error;  // empty when loaded
};

// Opens `lib` (kept open for the rest of the process); nullptr and `error`
// set when it cannot be.
void* open(const Library& lib, std::string& error) {
  void* handle = dlopen(lib.soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = std::string("cannot load ") + lib.label + " (" + (why != nullptr ? why : lib.soname) + ")";
  }
  return handle;
}

template <typename F>
bool resolve(void* handle, const Library& lib, const char* name, F& slot, std::string& error) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string("cannot load ") + lib.label + ": " + lib.soname + " has no " + name;
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load_libraries() {
  Loaded out;
  Api& a = out.api;
  std::string& e = out.error;
  // libsecret first: it brings the other two in, so their opens only take
  // references.
  void* secret = open(kSecret, e);
  if (secret == nullptr) return out;
  void* glib = open(kGlib, e);
  if (glib == nullptr) return out;
  void* gobject = open(kGobject, e);
  if (gobject == nullptr) return out;
  const bool ok =
      resolve(secret, kSecret, "secret_service_get_sync", a.service_get_sync, e) &&
      resolve(secret, kSecret, "secret_password_searchv_sync", a.password_searchv_sync, e) &&
      resolve(secret, kSecret, "secret_password_storev_sync", a.password_storev_sync, e) &&
      resolve(secret, kSecret, "secret_password_clearv_sync", a.password_clearv_sync, e) &&
      resolve(secret, kSecret, "secret_retrievable_retrieve_secret_sync", a.retrievable_retrieve_secret_sync, e) &&
      resolve(secret, kSecret, "secret_retrievable_get_attributes", a.retrievable_get_attributes, e) &&
      resolve(secret, kSecret, "secret_value_get", a.value_get, e) &&
      resolve(secret, kSecret, "secret_value_unref", a.value_unref, e) &&
      resolve(glib, kGlib, "g_error_free", a.error_free, e) &&
      resolve(glib, kGlib, "g_hash_table_new_full", a.hash_table_new_full, e) &&
      resolve(glib, kGlib, "g_hash_table_insert", a.hash_table_insert, e) &&
      resolve(glib, kGlib, "g_hash_table_lookup", a.hash_table_lookup, e) &&
      resolve(glib, kGlib, "g_hash_table_unref", a.hash_table_unref, e) &&
      resolve(glib, kGlib, "g_str_hash", a.str_hash, e) && resolve(glib, kGlib, "g_str_equal", a.str_equal, e) &&
      resolve(glib, kGlib, "g_free", a.free, e) && resolve(glib, kGlib, "g_strdup", a.str_dup, e) &&
      resolve(glib, kGlib, "g_strndup", a.str_ndup, e) && resolve(glib, kGlib, "g_list_free_full", a.list_free_full, e) &&
      resolve(gobject, kGobject, "g_object_unref", a.object_unref, e);
  if (!ok && e.empty()) e = "cannot load libsecret";
  return out;
}

}  // namespace

Expected<const Api*, std::string> load() {
  static const Loaded loaded = load_libraries();
  if (!loaded.error.empty()) return unexpected(loaded.error);
  return &loaded.api;
}

}  // namespace qlix_lib::auth::lazy_secret
