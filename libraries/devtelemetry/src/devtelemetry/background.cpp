#include "devtelemetry/background.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "devtelemetry/consent.h"
#include "devtelemetry/platform.h"
#include "devtelemetry/store.h"
#include "devtelemetry/uploader.h"

namespace devtelemetry::background {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("devtelemetry::background"); }

void line(bool show, const std::string& text) {
  if (!show) return;
  std::string out = text + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

bool same_file_path(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const fs::path ca = fs::weakly_canonical(a, ec1);
  const fs::path cb = fs::weakly_canonical(b, ec2);
  if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
  return ca == cb;
}

// Where the store's consent and identity files live: the per-user folders
// for the default store; for a store inside "<dir>/telemetry", <dir>.
consent::Dir data_dir_of(const fs::path& db_path, bool is_default) {
  if (is_default) return std::nullopt;
  const fs::path parent = db_path.parent_path();
  if (parent.filename() == "telemetry" && parent.has_parent_path()) return parent.parent_path();
  return std::nullopt;
}

int create_exclusive(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

std::optional<fs::path> default_db_path() {
  auto dir = platform::telemetry_dir();
  if (!dir) return std::nullopt;
  return *dir / "events.db";
}

fs::path lock_path_for(const fs::path& db_path) { return platform::with_extension(db_path, "db.upload.lock"); }

namespace {

enum class LockState { Missing, Held, Stale, Unreadable };

// What an existing lock file says: held while it is at most 300 seconds old
// (or dated in the future), stale beyond that.
LockState lock_state(const fs::path& lock) {
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0) return errno == ENOENT ? LockState::Missing : LockState::Unreadable;
  const auto now = std::chrono::system_clock::now();
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (mtime > now || now - mtime <= std::chrono::seconds(kStaleLockSeconds)) return LockState::Held;
  return LockState::Stale;
}

}  // namespace

bool upload_lock_held(const fs::path& db_path) { return lock_state(lock_path_for(db_path)) == LockState::Held; }

std::optional<fs::path> try_acquire_upload_lock(const fs::path& db_path) {
  const fs::path lock = lock_path_for(db_path);
  int fd = create_exclusive(lock);
  if (fd < 0) {
    if (lock_state(lock) != LockState::Stale) return std::nullopt;
    ::unlink(lock.c_str());
    fd = create_exclusive(lock);
    if (fd < 0) return std::nullopt;
  }
  const std::string pid = std::to_string(::getpid());
  (void)!::write(fd, pid.data(), pid.size());
  ::close(fd);
  return lock;
}

void run_uploader_main(const fs::path& db_path) {
  const bool verbose = platform::env_var("DEVTELEMETRY_VERBOSE").has_value();
  auto lock = try_acquire_upload_lock(db_path);
  if (!lock) {
    line(verbose, "devtelemetry-uploader: another uploader is running, exiting");
    return;
  }
  const auto default_path = default_db_path();
  const bool is_default = default_path && same_file_path(*default_path, db_path);
  auto opened = store::EventStore::open(db_path, is_default ? store::OpenMode::Owned : store::OpenMode::ExistingOrNew);
  if (!opened) {
    line(true, "devtelemetry-uploader: failed to open store: " + opened.error().message());
    std::error_code ec;
    fs::remove(*lock, ec);
    return;
  }
  store::EventStore& st = *opened;
  if (auto purged = st.purge_old_events(kPurgeDays); !purged) {
    line(verbose, "devtelemetry-uploader: purge_old_events error: " + purged.error().message());
  }

  // The session that started us refreshed the web decision; consent as it
  // stands now decides before anything is sent.
  const consent::Dir dir = data_dir_of(db_path, is_default);
  const consent::ConsentStatus status = consent::get_status(dir);
  if (status != consent::ConsentStatus::OptedIn) {
    if (status == consent::ConsentStatus::OptedOut) (void)st.delete_all_events();
    line(verbose, "devtelemetry-uploader: consent not granted, nothing uploaded");
  } else {
    for (;;) {
      auto batch = st.claim_batch(kBatchSize);
      if (!batch) {
        line(verbose, "devtelemetry-uploader: claim_batch error: " + batch.error().message());
        break;
      }
      if (batch->empty()) {
        line(verbose, "devtelemetry-uploader: no more events to upload");
        break;
      }
      line(verbose, "devtelemetry-uploader: uploading batch of " + std::to_string(batch->size()) + " events");
      std::string device_id = "unknown";
      if (auto session = st.get_session(batch->front().session_id); session && *session) {
        device_id = (*session)->device_id;
      }
      std::vector<std::int64_t> ids;
      for (const auto& e : *batch) ids.push_back(e.id);
      auto uploaded = uploader::upload_batch(*batch, device_id);
      if (uploaded) {
        line(verbose, "devtelemetry-uploader: upload succeeded, deleting " + std::to_string(ids.size()) + " events");
        if (auto d = st.delete_events(ids); !d) {
          line(verbose, "devtelemetry-uploader: delete_events error: " + d.error().message());
        }
        continue;
      }
      line(verbose, "devtelemetry-uploader: upload failed: " + uploaded.error().message());
      if (auto r = st.release_events(ids); !r) {
        line(verbose, "devtelemetry-uploader: release_events error: " + r.error().message());
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      break;
    }
  }
  // The commands that follow open the store with a short log to read: this
  // run is off their path, they are not.
  if (auto folded = st.fold_log(); !folded) {
    line(verbose, "devtelemetry-uploader: checkpoint error: " + folded.error().message());
  }
  st.close();
  std::error_code ec;
  fs::remove(*lock, ec);
}

void try_run_uploader(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr || std::strcmp(argv[1], kMarker) != 0) return;
  fs::path db;
  if (argc >= 3 && argv[2] != nullptr) {
    db = argv[2];
  } else if (auto d = default_db_path()) {
    db = *d;
  } else {
    line(true, "devtelemetry: could not determine telemetry directory");
    std::exit(1);
  }
  // Background work: leave the processor to the user's next command.
  (void)!::nice(10);
  run_uploader_main(db);
  std::exit(0);
}

void spawn_uploader_process(const fs::path& exe, const fs::path& db_path) {
  log()->debug(with_fields("Spawning background uploader", "exe", exe.string(), "db_path", db_path.string()));
  auto pid = host::current().spawn_detached(exe, {kMarker, db_path.string()});
  if (!pid) {
    log()->warn(with_fields("Failed to spawn background uploader", "error", pid.error().message()));
    return;
  }
  log()->debug(with_fields("Background uploader spawned", "pid", *pid));
}

void spawn_embedded_uploader(const fs::path& db_path) {
  auto exe = host::current().current_exe();
  if (!exe) {
    log()->warn(with_fields("Failed to get current exe for embedded uploader", "error",
                            std::string("the running executable could not be determined")));
    return;
  }
  spawn_uploader_process(*exe, db_path);
}

}  // namespace devtelemetry::background
