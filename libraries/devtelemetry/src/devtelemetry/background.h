// The background uploader: a copy of the program started with
// "--devtelemetry-upload" and the path of events.db when a session closes.
// It takes a lock file (one uploader per database), purges events older
// than 30 days, refreshes the cached web consent decision, and, when the
// user opted in, uploads every pending event batch by batch; then it exits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "devtelemetry/host.h"

namespace devtelemetry::background {

inline constexpr const char* kMarker = "--devtelemetry-upload";
inline constexpr int kPurgeDays = 30;
inline constexpr int kBatchSize = 128;
inline constexpr int kStaleLockSeconds = 300;

// Returns when argv[1] is not exactly the marker; otherwise runs the
// uploader and ends the process (status 0; 1 when no database path can be
// determined).
void try_run_uploader(int argc, char** argv);

// The uploader's whole run on `db_path`. Only the program's own store is
// ever repaired: the default events.db may be recreated when SQLite finds
// it damaged; any other path is used only when it is missing (created) or
// already holds an event store, and is otherwise left untouched.
void run_uploader_main(const std::filesystem::path& db_path);

// The lock file path ("events.db" gives "events.db.upload.lock").
std::filesystem::path lock_path_for(const std::filesystem::path& db_path);
// Creates the lock file exclusively (mode 0600) holding our pid; replaces a
// lock older than 300 seconds once. The lock path when acquired.
std::optional<std::filesystem::path> try_acquire_upload_lock(const std::filesystem::path& db_path);

// True while an uploader holds the lock of `db_path`: the lock file exists
// and is not stale (at most 300 seconds old, or dated in the future), so an
// uploader started now would exit at once.
bool upload_lock_held(const std::filesystem::path& db_path);

// Starts the running program (or `exe`) as uploader of `db_path`, detached,
// standard streams on the null device. Failures are only logged.
void spawn_embedded_uploader(const std::filesystem::path& db_path);
void spawn_uploader_process(const std::filesystem::path& exe, const std::filesystem::path& db_path);

// The default store: events.db in the per-user telemetry directory.
std::optional<std::filesystem::path> default_db_path();

}  // namespace devtelemetry::background
