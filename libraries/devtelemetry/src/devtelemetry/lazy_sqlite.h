// SQLite, loaded when the event store is first opened.
//
// Linking libsqlite3 costs every start of the program its loading and
// relocation, although many runs never open the store (telemetry turned
// off, commands that record nothing). So the programs do not link it: the
// store's wrapper (sqlite.h) reaches it through `load()`, which opens the
// library by its soname on the first call and resolves the functions it uses.
#pragma once

#include <sqlite3.h>

#include <string>

#include "utils/error.h"

namespace devtelemetry::sqlite::lazy_sqlite {

// The soname the program was built against.
inline constexpr const char* kLibrary = "libsqlite3.so.0";

// The SQLite functions the store uses, under their names without the
// `sqlite3_` prefix, with the types the library's header declares.
// `db_config` keeps its variadic form.
struct Api {
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_close_v2) close_v2;
  decltype(&sqlite3_errmsg) errmsg;
  decltype(&sqlite3_errstr) errstr;
  decltype(&sqlite3_extended_errcode) extended_errcode;
  decltype(&sqlite3_extended_result_codes) extended_result_codes;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_free) free;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_changes64) changes64;
  decltype(&sqlite3_last_insert_rowid) last_insert_rowid;
  decltype(&sqlite3_busy_timeout) busy_timeout;
  decltype(&sqlite3_db_config) db_config;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_bind_int64) bind_int64;
  decltype(&sqlite3_bind_double) bind_double;
  decltype(&sqlite3_bind_text64) bind_text64;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_column_int64) column_int64;
  decltype(&sqlite3_column_double) column_double;
  decltype(&sqlite3_column_text) column_text;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_column_type) column_type;
};

// The functions, loaded on the first call (safe from several threads at
// once); later calls return the same table or the same error. The library
// stays loaded. The error names the library and why it could not be used
// ("cannot load libsqlite3 (libsqlite3.so.0: cannot open shared object
// file: ...)").
[[nodiscard]] qlix_lib::Expected<const Api*, std::string> load();

}  // namespace devtelemetry::sqlite::lazy_sqlite
