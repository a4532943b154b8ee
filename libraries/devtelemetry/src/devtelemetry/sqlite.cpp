/*
 * Wraps SQLite's C calls in move-only owners and turns each failure code into an SqliteError. A
 * Database opens the connection and prepares Statements; a statement then goes through bind, step
 * and column reads, and reset makes it ready for another round. Statements keep a plain pointer to
 * their connection, which they use to read error details. A moved-from object holds null, so its
 * destructor releases nothing.
 */
#include "devtelemetry/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace devtelemetry::sqlite {

std::string SqliteError::message() const { return text_ + " (code " + std::to_string(code_) + ")"; }

// code() drops the extended bits, so refined codes match too: 267 (SQLITE_CORRUPT_VTAB) & 0xff is
// 11, SQLITE_CORRUPT.
bool SqliteError::damaged_file() const { return code() == SQLITE_NOTADB || code() == SQLITE_CORRUPT; }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (db_ != nullptr) {
    // The v2 close accepts statements that are still alive: SQLite frees the connection once the
    // last one is finalized. Nulling the pointer makes a second close do nothing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

qlix_lib::Expected<Database, SqliteError> Database::open(const std::filesystem::path& path, bool create) {
  sqlite3* handle = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle that must be closed. The message belongs to that
    // handle, so it is copied into the error first.
    SqliteError err(rc, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    if (handle) sqlite3_close_v2(handle);
    return qlix_lib::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(handle, 1);
  Database db;
  db.db_ = handle;
  return db;
}

SqliteError Database::last_error() const {
  if (db_ == nullptr) return SqliteError(SQLITE_MISUSE, "database is closed");
  return SqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

qlix_lib::Expected<void, SqliteError> Database::exec(const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The text is copied before sqlite3_free releases it; freeing null is harmless.
    SqliteError err(sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return qlix_lib::unexpected(std::move(err));
  }
  return {};
}

qlix_lib::Expected<Statement, SqliteError> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // No tail pointer is passed, so only the first statement in the text is compiled; scripts of
  // several go through exec.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return qlix_lib::unexpected(last_error());
  return Statement(db_, stmt);
}

// Only INSERT, UPDATE and DELETE set this count, so read it right after the statement of interest.
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
void Database::set_busy_timeout_ms(int ms) { sqlite3_busy_timeout(db_, ms); }
void Database::skip_checkpoint_on_close() { sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

SqliteError Statement::error(int rc) const {
  return SqliteError(db_ ? sqlite3_extended_errcode(db_) : rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

qlix_lib::Expected<void, SqliteError> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return qlix_lib::unexpected(error(rc));
  return {};
}

qlix_lib::Expected<void, SqliteError> Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return qlix_lib::unexpected(error(rc));
  return {};
}

qlix_lib::Expected<void, SqliteError> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT has SQLite copy the text during the call, so a view of a temporary string may
  // be bound.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return qlix_lib::unexpected(error(rc));
  return {};
}

qlix_lib::Expected<bool, SqliteError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return qlix_lib::unexpected(error(rc));
}

qlix_lib::Expected<void, SqliteError> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return qlix_lib::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  // The result is ignored because it only repeats the failure the last step already returned. A
  // reset alone would keep the old bindings.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  // The length is read after the text, since fetching the text may convert the value; using it
  // keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}
// Tells NULL from an empty string, which column_text returns alike.
bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

}  // namespace devtelemetry::sqlite
