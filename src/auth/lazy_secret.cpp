/*
 * Opens libsecret, GLib and GObject at run time and fills one table with the functions the
 * credential store calls. The table is built once, and both it and a failure to build it are kept
 * for the life of the process.
 */
#include "auth/lazy_secret.h"

#include "utils/shared_library.h"

namespace qlix_lib::auth::lazy_secret {
namespace {

// Versioned sonames, which runtime packages install; the bare `.so` names usually come with
// development packages.
constexpr const char* kSecret = "libsecret-1.so.0";
constexpr const char* kGlib = "libglib-2.0.so.0";
constexpr const char* kGobject = "libgobject-2.0.so.0";

// Both outcomes travel in one value: the function table and the text of whatever went wrong.
utils::LoadedApi<Api> load_libraries() {
  utils::LoadedApi<Api> out;
  Api& a = out.api;
  std::string& e = out.error;
  // libsecret first: it brings the other two in, so their opens only take
  // references.
  utils::SharedLibrary secret(kSecret, "libsecret");
  utils::SharedLibrary glib(kGlib, "GLib");
  utils::SharedLibrary gobject(kGobject, "GObject");
  // The `||` chain ends at the first library that does not open, before any function is looked up.
  if (!secret.open(e) || !glib.open(e) || !gobject.open(e)) return out;
  // Stops at the first missing function, which `error` names.
  (void)(secret.resolve("secret_service_get_sync", a.service_get_sync, e) &&
         secret.resolve("secret_password_searchv_sync", a.password_searchv_sync, e) &&
         secret.resolve("secret_password_storev_sync", a.password_storev_sync, e) &&
         secret.resolve("secret_password_clearv_sync", a.password_clearv_sync, e) &&
         secret.resolve("secret_retrievable_retrieve_secret_sync", a.retrievable_retrieve_secret_sync, e) &&
         secret.resolve("secret_retrievable_get_attributes", a.retrievable_get_attributes, e) &&
         secret.resolve("secret_value_get", a.value_get, e) && secret.resolve("secret_value_unref", a.value_unref, e) &&
         glib.resolve("g_error_free", a.error_free, e) &&
         glib.resolve("g_hash_table_new_full", a.hash_table_new_full, e) &&
         glib.resolve("g_hash_table_insert", a.hash_table_insert, e) &&
         glib.resolve("g_hash_table_lookup", a.hash_table_lookup, e) &&
         glib.resolve("g_hash_table_unref", a.hash_table_unref, e) && glib.resolve("g_str_hash", a.str_hash, e) &&
         glib.resolve("g_str_equal", a.str_equal, e) && glib.resolve("g_free", a.free, e) &&
         glib.resolve("g_strdup", a.str_dup, e) && glib.resolve("g_strndup", a.str_ndup, e) &&
         glib.resolve("g_list_free_full", a.list_free_full, e) && gobject.resolve("g_object_unref", a.object_unref, e));
  return out;
}

}  // namespace

Expected<const Api*, std::string> load() {
  // The static is initialised once, with concurrent first callers waiting for it. A failure is
  // kept too, so a library installed later is noticed only after a restart.
  static const utils::LoadedApi<Api> loaded = load_libraries();
  return loaded.get();
}

}  // namespace qlix_lib::auth::lazy_secret
