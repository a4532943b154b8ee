#include "devtelemetry/lazy_sqlite.h"

#include "utils/shared_library.h"

namespace devtelemetry::sqlite::lazy_sqlite {
namespace {

qlix_lib::utils::LoadedApi<Api> open_library() {
  qlix_lib::utils::LoadedApi<Api> out;
  qlix_lib::utils::SharedLibrary library(kLibrary, "libsqlite3");
  if (!library.open(out.error)) return out;
  Api& a = out.api;
  std::string& e = out.error;
  auto r = [&](const char* name, auto& slot) { return library.resolve(name, slot, e); };
  // Stops at the first missing function, which `error` names.
  (void)(r("sqlite3_open_v2", a.open_v2) && r("sqlite3_close_v2", a.close_v2) && r("sqlite3_errmsg", a.errmsg) &&
         r("sqlite3_errstr", a.errstr) && r("sqlite3_extended_errcode", a.extended_errcode) &&
         r("sqlite3_extended_result_codes", a.extended_result_codes) && r("sqlite3_exec", a.exec) &&
         r("sqlite3_free", a.free) && r("sqlite3_prepare_v2", a.prepare_v2) && r("sqlite3_changes64", a.changes64) &&
         r("sqlite3_last_insert_rowid", a.last_insert_rowid) && r("sqlite3_busy_timeout", a.busy_timeout) &&
         r("sqlite3_db_config", a.db_config) && r("sqlite3_finalize", a.finalize) &&
         r("sqlite3_bind_int64", a.bind_int64) && r("sqlite3_bind_double", a.bind_double) &&
         r("sqlite3_bind_text64", a.bind_text64) && r("sqlite3_step", a.step) &&
         r("sqlite3_column_int64", a.column_int64) && r("sqlite3_column_double", a.column_double) &&
         r("sqlite3_column_text", a.column_text) && r("sqlite3_column_bytes", a.column_bytes) &&
         r("sqlite3_column_type", a.column_type));
  return out;
}

}  // namespace

qlix_lib::Expected<const Api*, std::string> load() {
  static const qlix_lib::utils::LoadedApi<Api> loaded = open_library();
  return loaded.get();
}

}  // namespace devtelemetry::sqlite::lazy_sqlite
