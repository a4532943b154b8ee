// A thin owner of one SQLite connection and its prepared statements.
//
// Failures come back as `SqliteError` (the primary result code and SQLite's
// own message); nothing throws. A `Database` and its statements are used by
// one thread at a time (the connection is opened without SQLite's mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "devtelemetry/host.h"

struct sqlite3;
struct sqlite3_stmt;

namespace devtelemetry::sqlite {

class SqliteError {
 public:
  SqliteError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  // The primary result code (extended bits removed).
  int code() const { return code_ & 0xff; }
  int extended_code() const { return code_; }
  // "{SQLite's message} (code N)".
  std::string message() const;
  // The file is not a database or is damaged (SQLITE_NOTADB, SQLITE_CORRUPT).
  bool damaged_file() const;

 private:
  int code_;
  std::string text_;
};

class Statement;

class Database {
 public:
  Database() = default;
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens `path` for reading and writing (`create`: creating it when
  // missing), URI names allowed, without SQLite's connection mutex.
  [[nodiscard]] static qlix_lib::Expected<Database, SqliteError> open(const std::filesystem::path& path, bool create);

  // Runs one or more statements without results.
  [[nodiscard]] qlix_lib::Expected<void, SqliteError> exec(const std::string& sql);
  [[nodiscard]] qlix_lib::Expected<Statement, SqliteError> prepare(std::string_view sql);
  // Rows changed by the last statement.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  void set_busy_timeout_ms(int ms);
  // Closing leaves the write-ahead log as it is instead of checkpointing it
  // (a later connection or another process does that).
  void skip_checkpoint_on_close();
  void close();
  bool is_open() const { return db_ != nullptr; }
  SqliteError last_error() const;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement. Bind indexes count from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] qlix_lib::Expected<void, SqliteError> bind(int index, std::int64_t value);
  [[nodiscard]] qlix_lib::Expected<void, SqliteError> bind(int index, double value);
  [[nodiscard]] qlix_lib::Expected<void, SqliteError> bind(int index, std::string_view value);
  // Advances: true with a row, false when done.
  [[nodiscard]] qlix_lib::Expected<bool, SqliteError> step();
  // Steps until done.
  [[nodiscard]] qlix_lib::Expected<void, SqliteError> run();
  // Back to before the first step, bindings cleared, so that the statement
  // runs again; it also ends the read a statement stopped at a row holds.
  void reset();

  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  bool column_is_null(int col) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError error(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace devtelemetry::sqlite
