// libsecret and the GLib libraries under it, loaded when the credential
// store is first used.
//
// Linking libsecret brings GIO, GObject, GLib and their own dependencies
// into every start of the program, although only sign-in and a few agent
// tools read the store. So the programs do not link them: the store reaches
// them through `load()`, which opens the libraries by their sonames on the
// first call and resolves the functions it uses.
#pragma once

#include <libsecret/secret.h>

#include <string>

#include "utils/error.h"

namespace qlix_lib::auth::lazy_secret {

// The functions the credential store uses, under their own names without
// the library prefix (`secret_` for libsecret, `g_` for GLib and GObject;
// `str_dup` and `str_ndup` for g_strdup and g_strndup), with the types the
// libraries' headers declare.
struct Api {
  // libsecret-1.so.0
  decltype(&secret_service_get_sync) service_get_sync;
  decltype(&secret_password_searchv_sync) password_searchv_sync;
  decltype(&secret_password_storev_sync) password_storev_sync;
  decltype(&secret_password_clearv_sync) password_clearv_sync;
  decltype(&secret_retrievable_retrieve_secret_sync) retrievable_retrieve_secret_sync;
  decltype(&secret_retrievable_get_attributes) retrievable_get_attributes;
  decltype(&secret_value_get) value_get;
  decltype(&secret_value_unref) value_unref;
  // libglib-2.0.so.0
  decltype(&g_error_free) error_free;
  decltype(&g_hash_table_new_full) hash_table_new_full;
  decltype(&g_hash_table_insert) hash_table_insert;
  decltype(&g_hash_table_lookup) hash_table_lookup;
  decltype(&g_hash_table_unref) hash_table_unref;
  decltype(&g_str_hash) str_hash;
  decltype(&g_str_equal) str_equal;
  decltype(&g_free) free;
  decltype(&g_strdup) str_dup;
  decltype(&g_strndup) str_ndup;
  decltype(&g_list_free_full) list_free_full;
  // libgobject-2.0.so.0
  decltype(&g_object_unref) object_unref;
};

// The functions, loaded on the first call (safe from several threads at
// once); later calls return the same table or the same error. The libraries
// stay loaded. The error names the library and why it could not be used
// ("cannot load libsecret (libsecret-1.so.0: cannot open shared object
// file: ...)").
[[nodiscard]] Expected<const Api*, std::string> load();

}  // namespace qlix_lib::auth::lazy_secret
