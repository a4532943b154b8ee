#include "devtelemetry/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <system_error>

#include "devtelemetry/platform.h"

namespace devtelemetry::store {
namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::SqliteError;
using sqlite::Statement;

namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("devtelemetry::store"); }

Error wrap(std::string context, const SqliteError& e) { return Error(std::move(context), Error(e.message())); }

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  app_name TEXT NOT NULL,
  app_version TEXT NOT NULL,
  event_name TEXT NOT NULL,
  extra_json TEXT NOT NULL,
  timestamp REAL NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  claimed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_events_created ON events(created_at);
CREATE TABLE IF NOT EXISTS sessions (
  session_id TEXT PRIMARY KEY,
  app_name TEXT NOT NULL,
  app_version TEXT NOT NULL,
  machine_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  started_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (rowid, version)
  SELECT 1, 2 WHERE NOT EXISTS (SELECT 1 FROM schema_version WHERE rowid = 1);
)sql";

// "-N unit": SQLite's date modifier for N units back (built by appending:
// g++ 12 misreads a literal + std::string here as an overlapping copy).
std::string ago(std::int64_t n, const char* unit) {
  std::string s(1, '-');
  s += std::to_string(n);
  s += ' ';
  s += unit;
  return s;
}

// "?,?,?" for n ids.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s;
}

// The statement `slot` holds, prepared on the first call and reset on the
// next ones.
qlix_lib::Expected<Statement*, SqliteError> reuse(Database& db, std::optional<Statement>& slot, std::string_view sql) {
  if (slot) {
    slot->reset();
  } else {
    auto st = db.prepare(sql);
    if (!st) return qlix_lib::unexpected(st.error());
    slot.emplace(std::move(*st));
  }
  return &*slot;
}

qlix_lib::Expected<void, SqliteError> bind_ids(Statement& st, const std::vector<std::int64_t>& ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    auto r = st.bind(static_cast<int>(i + 1), ids[i]);
    if (!r) return r;
  }
  return {};
}

// Runs `sql` with the ids bound; the context text on failure.
Expected<void> run_with_ids(Database& db, const std::string& sql, const std::vector<std::int64_t>& ids,
                            const char* context) {
  auto st = db.prepare(sql);
  if (!st) return unexpected(wrap(context, st.error()));
  if (auto b = bind_ids(*st, ids); !b) return unexpected(wrap(context, b.error()));
  if (auto r = st->run(); !r) return unexpected(wrap(context, r.error()));
  return {};
}

// Creates a missing store file with mode 0600 so that SQLite's own files
// beside it (-wal, -shm) take the same mode.
void precreate_private(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

bool has_column(Database& db, const char* table, const char* column, SqliteError* err) {
  auto st = db.prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')");
  if (!st) {
    *err = st.error();
    return false;
  }
  for (;;) {
    auto row = st->step();
    if (!row) {
      *err = row.error();
      return false;
    }
    if (!*row) return false;
    if (st->column_text(0) == column) return true;
  }
}

// The integer a one-value statement (a pragma) reads; none on failure.
std::optional<std::int64_t> read_int(Database& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_int64(0);
}

// A store once created or migrated here is marked with the schema's change
// counter (which SQLite steps on every change of a table or index, by any
// program) in its user version, a header field nothing else in the store
// uses. While the two agree, every table and index the schema script would
// create is there.
bool schema_unchanged_since_marked(Database& db) {
  const auto marker = read_int(db, "PRAGMA user_version");
  const auto counter = read_int(db, "PRAGMA schema_version");
  return marker && counter && *counter != 0 && *marker == *counter;
}

void mark_schema(Database& db) {
  if (const auto counter = read_int(db, "PRAGMA schema_version")) {
    // Without the mark the next open runs the schema script again: no harm.
    (void)db.exec("PRAGMA user_version = " + std::to_string(*counter));
  }
}

// Whether the schema script and the migration would leave the store as it
// is: its tables and index unchanged since it was marked, the version row the
// script would add present, and the first row's version current.
bool is_current(Database& db) {
  if (!schema_unchanged_since_marked(db)) return false;
  auto st = db.prepare("SELECT rowid, version FROM schema_version LIMIT 1");
  if (!st) return false;
  auto row = st->step();
  return row && *row && st->column_int64(0) == 1 && st->column_int64(1) >= kSchemaVersion;
}

}  // namespace

qlix_lib::Expected<void, EventStore::OpenFailure> EventStore::configure_and_init(Database& db) {
  auto fail = [](const char* context, const SqliteError& e) {
    return qlix_lib::unexpected(OpenFailure{wrap(context, e), e.damaged_file()});
  };
  // The busy timeout first, so that switching the journal mode also waits
  // for a lock another process holds.
  db.set_busy_timeout_ms(kBusyTimeoutMs);
  {
    auto st = db.prepare("PRAGMA journal_mode=WAL");
    if (!st) return fail("failed to set WAL mode", st.error());
    auto row = st->step();
    if (!row) return fail("failed to set WAL mode", row.error());
  }
  // Commits need not reach the disk one by one: in WAL mode a crash loses
  // at most the last events, never the file. Closing leaves the log to the
  // automatic checkpoints (every 1000 pages), so that a short-lived process
  // neither waits for a checkpoint on its way out nor makes the next one
  // start a new log.
  (void)db.exec("PRAGMA synchronous=NORMAL");
  db.skip_checkpoint_on_close();
  // A current store is left as it is: the schema script would change
  // nothing in it, yet it is parsed statement by statement and its version
  // row's insert waits for the write lock.
  if (!is_current(db)) {
    if (auto r = create_or_migrate(db); !r) return r;
    mark_schema(db);
  }
  log()->debug("Event store initialized");
  return {};
}

qlix_lib::Expected<void, EventStore::OpenFailure> EventStore::create_or_migrate(Database& db) {
  if (auto r = db.exec(kSchema); !r) {
    return qlix_lib::unexpected(
        OpenFailure{wrap("failed to initialize database schema", r.error()), r.error().damaged_file()});
  }

  bool migrate = true;
  {
    auto st = db.prepare("SELECT version FROM schema_version LIMIT 1");
    if (st) {
      auto row = st->step();
      if (row && *row && st->column_int64(0) >= kSchemaVersion) migrate = false;
    }
  }
  if (migrate) {
    SqliteError err(SQLITE_OK, "");
    const bool present = has_column(db, "events", "claimed_at", &err);
    if (!present && err.code() != SQLITE_OK) {
      return qlix_lib::unexpected(OpenFailure{Error(err.message()), err.damaged_file()});
    }
    if (!present) {
      if (auto r = db.exec("ALTER TABLE events ADD COLUMN claimed_at TEXT"); !r) {
        return qlix_lib::unexpected(OpenFailure{Error(r.error().message()), r.error().damaged_file()});
      }
      log()->info("Migrated event store schema v1 → v2 (added claimed_at)");
    }
    if (auto r = db.exec("UPDATE schema_version SET version = 2 WHERE rowid = 1"); !r) {
      return qlix_lib::unexpected(OpenFailure{Error(r.error().message()), r.error().damaged_file()});
    }
  }
  return {};
}

qlix_lib::Expected<EventStore, EventStore::OpenFailure> EventStore::try_open(const fs::path& path, bool create) {
  if (create) precreate_private(path);
  auto db = Database::open(path, create);
  if (!db) {
    return qlix_lib::unexpected(
        OpenFailure{wrap("failed to open SQLite database: " + path.string(), db.error()), db.error().damaged_file()});
  }
  if (auto r = configure_and_init(*db); !r) {
    db->close();
    return qlix_lib::unexpected(r.error());
  }
  return EventStore(std::move(*db), path);
}

bool is_event_store(const fs::path& path) {
  auto db = Database::open(path, false);
  if (!db) return false;
  // Another process may be writing or rebuilding the log index: wait for
  // it, as every other use of the store does, instead of reading "busy" as
  // "not a store".
  db->set_busy_timeout_ms(kBusyTimeoutMs);
  auto st = db->prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('events', 'schema_version')");
  if (!st) return false;
  int found = 0;
  for (;;) {
    auto row = st->step();
    if (!row) return false;
    if (!*row) break;
    ++found;
  }
  return found == 2;
}

Expected<EventStore> EventStore::open(const fs::path& path, OpenMode mode) {
  if (path.has_parent_path()) {
    if (auto r = platform::create_private_dirs(path.parent_path()); !r) return unexpected(r.error());
  }
  if (mode == OpenMode::ExistingOrNew) {
    std::error_code ec;
    const bool exists = fs::exists(path, ec) || ec;
    if (exists && !is_event_store(path)) {
      return unexpected(Error("not a telemetry event store: " + path.string()));
    }
    auto first = try_open(path, !exists);
    if (!first) return unexpected(first.error().error);
    return std::move(*first);
  }

  auto first = try_open(path, true);
  if (first) return std::move(*first);
  if (!first.error().damaged) return unexpected(first.error().error);

  log()->warn(
      with_fields("Event store corrupt or incompatible, recreating", "error",
                  first.error().error.message() + ": " + first.error().error.cause().value_or(Error("")).message(),
                  "path", path.string()));
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(platform::with_extension(path, "db-wal"), ec);
  fs::remove(platform::with_extension(path, "db-shm"), ec);
  auto second = try_open(path, true);
  if (!second) return unexpected(second.error().error);
  return std::move(*second);
}

Expected<void> EventStore::register_session(const std::string& session_id, const std::string& app_name,
                                            const std::string& app_version, const std::string& machine_id,
                                            const std::string& device_id) {
  constexpr const char* kContext = "failed to register session";
  auto st = db_.prepare(
      "INSERT OR REPLACE INTO sessions (session_id, app_name, app_version, machine_id, device_id) "
      "VALUES (?, ?, ?, ?, ?)");
  if (!st) return unexpected(wrap(kContext, st.error()));
  const std::string* values[] = {&session_id, &app_name, &app_version, &machine_id, &device_id};
  for (int i = 0; i < 5; ++i) {
    if (auto b = st->bind(i + 1, std::string_view(*values[i])); !b) return unexpected(wrap(kContext, b.error()));
  }
  if (auto r = st->run(); !r) return unexpected(wrap(kContext, r.error()));
  return {};
}

Expected<std::optional<SessionRow>> EventStore::get_session(const std::string& session_id) {
  auto st = db_.prepare("SELECT app_name, app_version, machine_id, device_id FROM sessions WHERE session_id = ?");
  if (!st) return unexpected(wrap("failed to prepare session query", st.error()));
  if (auto b = st->bind(1, std::string_view(session_id)); !b) {
    return unexpected(wrap("failed to query session", b.error()));
  }
  auto row = st->step();
  if (!row) return unexpected(wrap("failed to query session", row.error()));
  if (!*row) return std::optional<SessionRow>();
  return std::optional<SessionRow>(
      SessionRow{st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3)});
}

void EventStore::close() {
  count_events_.reset();
  insert_event_.reset();
  db_.close();
}

Expected<std::int64_t> EventStore::insert_event(const std::string& session_id, const std::string& app_name,
                                                const std::string& app_version, event::TelemetryEvent event) {
  if (auto st = reuse(db_, count_events_, "SELECT COUNT(*) FROM events")) {
    Statement& count_st = **st;
    auto row = count_st.step();
    const std::int64_t count = row && *row ? count_st.column_int64(0) : 0;
    // Ends the read the row holds open.
    count_st.reset();
    if (count > kMaxEvents - 1) {
      log()->warn(with_fields("Event store full, dropping event", "count", count, "max", kMaxEvents));
      return std::int64_t{-1};
    }
  }
  auto extras = event.extras_json();
  if (!extras) return unexpected(Error("failed to serialize event extras", extras.error()));

  constexpr const char* kContext = "failed to insert event";
  auto prepared = reuse(db_, insert_event_,
                        "INSERT INTO events (session_id, app_name, app_version, event_name, extra_json, timestamp) "
                        "VALUES (?, ?, ?, ?, ?, ?)");
  if (!prepared) return unexpected(wrap(kContext, prepared.error()));
  Statement& st = **prepared;
  qlix_lib::Expected<void, SqliteError> b = st.bind(1, std::string_view(session_id));
  if (b) b = st.bind(2, std::string_view(app_name));
  if (b) b = st.bind(3, std::string_view(app_version));
  if (b) b = st.bind(4, std::string_view(event.name));
  if (b) b = st.bind(5, std::string_view(*extras));
  if (b) b = st.bind(6, event.timestamp);
  if (!b) return unexpected(wrap(kContext, b.error()));
  auto r = st.run();
  // Drops the bound texts (a failed step also leaves the statement ready).
  st.reset();
  if (!r) return unexpected(wrap(kContext, r.error()));
  const std::int64_t id = db_.last_insert_rowid();
  log()->debug(with_fields("Event stored in SQLite", "event_name", event.name, "id", id));
  return id;
}

Expected<bool> EventStore::has_pending_events() {
  constexpr const char* kContext = "failed to look for pending events";
  auto st = db_.prepare(
      "SELECT EXISTS(SELECT 1 FROM events WHERE claimed_at IS NULL OR claimed_at < datetime('now', ?))");
  if (!st) return unexpected(wrap(kContext, st.error()));
  if (auto b = st->bind(1, std::string_view(ago(kStaleClaimMinutes, "minutes"))); !b) {
    return unexpected(wrap(kContext, b.error()));
  }
  auto row = st->step();
  if (!row) return unexpected(wrap(kContext, row.error()));
  return *row && st->column_int64(0) != 0;
}

Expected<std::vector<StoredEvent>> EventStore::claim_batch(int limit) {
  {
    constexpr const char* kContext = "failed to recover stale claims";
    auto st = db_.prepare(
        "UPDATE events SET claimed_at = NULL WHERE claimed_at IS NOT NULL AND claimed_at < datetime('now', ?)");
    if (!st) return unexpected(wrap(kContext, st.error()));
    if (auto b = st->bind(1, std::string_view(ago(kStaleClaimMinutes, "minutes"))); !b) {
      return unexpected(wrap(kContext, b.error()));
    }
    if (auto r = st->run(); !r) return unexpected(wrap(kContext, r.error()));
    if (const std::int64_t n = db_.changes(); n > 0) {
      log()->info(with_fields("Recovered stale claimed events", "count", n));
    }
  }
  if (auto r = db_.exec("BEGIN DEFERRED"); !r) return unexpected(wrap("failed to begin claim transaction", r.error()));
  auto result = claim_in_transaction(limit);
  if (!result) {
    // Abandon the transaction: no row stays claimed by a failed call.
    (void)db_.exec("ROLLBACK");
    return result;
  }
  if (!result->empty()) log()->debug(with_fields("Claimed events for upload", "count", result->size()));
  return result;
}

Expected<std::vector<StoredEvent>> EventStore::claim_in_transaction(int limit) {
  std::vector<std::int64_t> ids;
  {
    auto st = db_.prepare("SELECT id FROM events WHERE claimed_at IS NULL ORDER BY id ASC LIMIT ?");
    if (!st) return unexpected(wrap("failed to prepare claim ID query", st.error()));
    if (auto b = st->bind(1, std::int64_t{limit}); !b) return unexpected(wrap("failed to query claim IDs", b.error()));
    for (;;) {
      auto row = st->step();
      if (!row)
        return unexpected(wrap(ids.empty() ? "failed to query claim IDs" : "failed to collect claim IDs", row.error()));
      if (!*row) break;
      ids.push_back(st->column_int64(0));
    }
  }
  if (ids.empty()) {
    if (auto r = db_.exec("COMMIT"); !r) return unexpected(wrap("failed to commit empty claim", r.error()));
    return std::vector<StoredEvent>();
  }
  if (auto r = run_with_ids(
          db_, "UPDATE events SET claimed_at = datetime('now') WHERE id IN (" + placeholders(ids.size()) + ")", ids,
          "failed to claim events");
      !r) {
    return unexpected(r.error());
  }
  std::vector<StoredEvent> rows;
  {
    auto st = db_.prepare(
        "SELECT id, session_id, app_name, app_version, event_name, extra_json, timestamp FROM events "
        "WHERE id IN (" +
        placeholders(ids.size()) + ") ORDER BY id ASC");
    if (!st) return unexpected(wrap("failed to prepare claimed events query", st.error()));
    if (auto b = bind_ids(*st, ids); !b) return unexpected(wrap("failed to execute claimed events query", b.error()));
    for (;;) {
      auto row = st->step();
      if (!row)
        return unexpected(wrap(
            rows.empty() ? "failed to execute claimed events query" : "failed to collect claimed events", row.error()));
      if (!*row) break;
      rows.push_back(StoredEvent{st->column_int64(0), st->column_text(1), st->column_text(2), st->column_text(3),
                                 st->column_text(4), st->column_text(5), st->column_double(6)});
    }
  }
  if (auto r = db_.exec("COMMIT"); !r) return unexpected(wrap("failed to commit claim transaction", r.error()));
  return rows;
}

Expected<void> EventStore::release_events(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  if (auto r = run_with_ids(db_, "UPDATE events SET claimed_at = NULL WHERE id IN (" + placeholders(ids.size()) + ")",
                            ids, "failed to release events");
      !r) {
    return r;
  }
  log()->debug(with_fields("Released claimed events back to pending", "count", ids.size()));
  return {};
}

Expected<void> EventStore::delete_events(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  if (auto r = run_with_ids(db_, "DELETE FROM events WHERE id IN (" + placeholders(ids.size()) + ")", ids,
                            "failed to delete events");
      !r) {
    return r;
  }
  log()->debug(with_fields("Events deleted from store", "count", ids.size()));
  return {};
}

Expected<std::int64_t> EventStore::purge_old_events(int max_age_days) {
  constexpr const char* kContext = "failed to purge old events";
  auto st = db_.prepare("DELETE FROM events WHERE created_at < datetime('now', ?)");
  if (!st) return unexpected(wrap(kContext, st.error()));
  if (auto b = st->bind(1, std::string_view(ago(max_age_days, "days"))); !b) {
    return unexpected(wrap(kContext, b.error()));
  }
  if (auto r = st->run(); !r) return unexpected(wrap(kContext, r.error()));
  const std::int64_t n = db_.changes();
  if (n > 0) log()->info(with_fields("Purged old events", "count", n, "max_age_days", max_age_days));
  return n;
}

Expected<std::int64_t> EventStore::delete_all_events() {
  if (auto r = db_.exec("DELETE FROM events"); !r) return unexpected(wrap("failed to delete events", r.error()));
  const std::int64_t n = db_.changes();
  if (n > 0) log()->info(with_fields("Deleted all pending events", "count", n));
  return n;
}

Expected<void> EventStore::fold_log() {
  bool emptied = false;
  {
    auto st = db_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) return unexpected(wrap("failed to checkpoint the event log", st.error()));
    auto row = st->step();
    if (!row) return unexpected(wrap("failed to checkpoint the event log", row.error()));
    // The first column is 1 when another connection kept the log from being
    // emptied; the automatic checkpoints then go on bounding it.
    emptied = *row && st->column_int64(0) == 0;
  }
  if (!emptied) return {};
  // The first write to an empty log writes its header and waits for the
  // disk to hold it. One page rewritten unchanged makes that write here,
  // off the commands' path: their events are then appended to a started log.
  constexpr const char* kContext = "failed to start the event log";
  if (auto r = db_.exec("BEGIN IMMEDIATE"); !r) return unexpected(wrap(kContext, r.error()));
  auto r = db_.exec(
      "UPDATE schema_version SET version = version + 1 WHERE rowid = 1;"
      "UPDATE schema_version SET version = version - 1 WHERE rowid = 1;");
  if (r) r = db_.exec("COMMIT");
  if (!r) {
    (void)db_.exec("ROLLBACK");
    return unexpected(wrap(kContext, r.error()));
  }
  return {};
}

Expected<std::vector<StoredEvent>> EventStore::read_all() {
  auto st = db_.prepare(
      "SELECT id, session_id, app_name, app_version, event_name, extra_json, timestamp FROM events ORDER BY id ASC");
  if (!st) return unexpected(wrap("failed to read events", st.error()));
  std::vector<StoredEvent> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return unexpected(wrap("failed to read events", row.error()));
    if (!*row) break;
    rows.push_back(StoredEvent{st->column_int64(0), st->column_text(1), st->column_text(2), st->column_text(3),
                               st->column_text(4), st->column_text(5), st->column_double(6)});
  }
  return rows;
}

}  // namespace devtelemetry::store
