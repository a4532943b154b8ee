// The local event store, events.db: every event is written here first and
// uploaded later in batches.
//
// Several processes (the command-line program, the agent tool server, the
// background uploader) share one file through SQLite alone: write-ahead log,
// a 5000 ms busy timeout and transactions. A batch is claimed (its rows get
// a claim time), uploaded, then deleted, or released back to pending when
// the upload failed; a claim older than 5 minutes counts as abandoned and is
// released by the next claim of any process. Claims run in one transaction,
// so two processes never claim the same row.
//
// One `EventStore` is one connection, used by one thread at a time (callers
// serialise). Errors carry a context message with the SQLite error as cause;
// the store stays usable after any of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "devtelemetry/event.h"
#include "devtelemetry/host.h"
#include "devtelemetry/sqlite.h"

namespace devtelemetry::store {

inline constexpr std::int64_t kMaxEvents = 10000;
inline constexpr int kStaleClaimMinutes = 5;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr int kSchemaVersion = 2;

struct StoredEvent {
  std::int64_t id = 0;
  std::string session_id;
  std::string app_name;
  std::string app_version;
  std::string event_name;
  std::string extra_json;
  double timestamp = 0.0;
};

struct SessionRow {
  std::string app_name;
  std::string app_version;
  std::string machine_id;
  std::string device_id;
};

// How `open` treats the file it finds.
enum class OpenMode {
  // The file is the program's own store (it chose the path): a file that
  // SQLite reports as not a database or damaged is deleted, with its -wal
  // and -shm files, and created anew. Busy, locked, permission and other
  // errors are reported, never repaired.
  Owned,
  // The path came from outside: a missing file is created; an existing one
  // is used only when it already holds an event store (its `events` and
  // `schema_version` tables); anything else is left untouched and reported.
  ExistingOrNew,
};

class EventStore {
 public:
  // Opens (creating folders with mode 0700 and the file with mode 0600 when
  // missing), configures and, when needed, migrates the store at `path`.
  [[nodiscard]] static Expected<EventStore> open(const std::filesystem::path& path, OpenMode mode = OpenMode::Owned);

  EventStore(EventStore&&) = default;
  EventStore& operator=(EventStore&&) = default;

  [[nodiscard]] Expected<void> register_session(const std::string& session_id, const std::string& app_name,
                                                const std::string& app_version, const std::string& machine_id,
                                                const std::string& device_id);
  // None when the session has no row.
  [[nodiscard]] Expected<std::optional<SessionRow>> get_session(const std::string& session_id);
  // The new row id, or -1 when the store is full (10000 rows) and the event
  // was dropped.
  [[nodiscard]] Expected<std::int64_t> insert_event(const std::string& session_id, const std::string& app_name,
                                                    const std::string& app_version, event::TelemetryEvent event);
  // Whether any row is pending: never claimed, or claimed longer ago than
  // the stale-claim limit (so the next claim would take it).
  [[nodiscard]] Expected<bool> has_pending_events();
  // Up to `limit` pending rows, ascending id, now claimed by the caller.
  [[nodiscard]] Expected<std::vector<StoredEvent>> claim_batch(int limit);
  [[nodiscard]] Expected<void> release_events(const std::vector<std::int64_t>& ids);
  [[nodiscard]] Expected<void> delete_events(const std::vector<std::int64_t>& ids);
  // Deletes rows inserted more than `max_age_days` days ago; their count.
  [[nodiscard]] Expected<std::int64_t> purge_old_events(int max_age_days);
  // Deletes every row, pending or claimed (the user withdrew consent).
  [[nodiscard]] Expected<std::int64_t> delete_all_events();
  // Every row in ascending id order, without claiming (diagnostics, tests).
  [[nodiscard]] Expected<std::vector<StoredEvent>> read_all();
  // Copies the write-ahead log into the database and empties it, waiting
  // (up to the busy timeout) for the other connections' transactions. A
  // process that opens the store first rebuilds its index of the log by
  // reading the whole log, so a short log keeps every command's start cheap.
  // An emptied log is started again at once (its header written and synced
  // here), so that the next command's first event does not wait for the disk.
  [[nodiscard]] Expected<void> fold_log();

  const std::filesystem::path& path() const { return path_; }
  void close();

 private:
  EventStore(sqlite::Database db, std::filesystem::path path) : db_(std::move(db)), path_(std::move(path)) {}
  struct OpenFailure {
    Error error;
    bool damaged = false;  // SQLite says: not a database, or corrupt
  };
  [[nodiscard]] static qlix_lib::Expected<EventStore, OpenFailure> try_open(const std::filesystem::path& path,
                                                                            bool create);
  [[nodiscard]] static qlix_lib::Expected<void, OpenFailure> configure_and_init(sqlite::Database& db);
  // The schema script, then the migration when the version asks for one.
  [[nodiscard]] static qlix_lib::Expected<void, OpenFailure> create_or_migrate(sqlite::Database& db);
  [[nodiscard]] Expected<std::vector<StoredEvent>> claim_in_transaction(int limit);

  sqlite::Database db_;
  std::filesystem::path path_;
  // The statements of every insert, prepared on the first one and run again
  // by the next (after the connection, which they need, in declaration
  // order: they are finalized first).
  std::optional<sqlite::Statement> count_events_;
  std::optional<sqlite::Statement> insert_event_;
};

// True when `path` holds an SQLite database with the store's tables. Reads
// only.
bool is_event_store(const std::filesystem::path& path);

}  // namespace devtelemetry::store
