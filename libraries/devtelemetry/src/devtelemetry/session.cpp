#include "devtelemetry/session.h"

#include <pthread.h>

#include <future>

#include "devtelemetry/background.h"
#include "devtelemetry/consent.h"
#include "devtelemetry/machine_id.h"
#include "devtelemetry/platform.h"
#include "devtelemetry/uploader.h"

namespace devtelemetry {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log_session() { return host::logger("devtelemetry::session"); }
std::shared_ptr<spdlog::logger> log_main() { return host::logger("devtelemetry"); }

std::string full_text(const Error& e) {
  std::string s = e.message();
  for (const std::string& c : e.causes()) s += ": " + c;
  return s;
}

const char* status_name(consent::ConsentStatus s) {
  switch (s) {
    case consent::ConsentStatus::OptedOut: return "OptedOut";
    case consent::ConsentStatus::OptedIn: return "OptedIn";
    case consent::ConsentStatus::NotSet: break;
  }
  return "NotSet";
}

std::vector<std::int64_t> ids_of(const std::vector<store::StoredEvent>& batch) {
  std::vector<std::int64_t> ids;
  ids.reserve(batch.size());
  for (const auto& e : batch) ids.push_back(e.id);
  return ids;
}

}  // namespace

Expected<std::shared_ptr<TelemetrySession>> TelemetrySession::start(const TelemetryConfig& config) {
  std::shared_ptr<TelemetrySession> s(new TelemetrySession());
  s->session_id_ = machine_id::new_uuid_v4();
  s->app_name_ = config.app_name;
  s->app_version_ = config.app_version;
  s->data_dir_ = config.data_dir;
  s->uploader_ = config.uploader;

  if (auto id = machine_id::get_or_create(config.data_dir)) {
    s->device_id_ = *id;
  } else {
    log_session()->warn(with_fields("Failed to get device ID, using random", "error", full_text(id.error())));
    s->device_id_ = machine_id::new_uuid_v4();
  }
  s->machine_id_ = platform::macos::get_native_machine_id().value_or(s->device_id_);

  std::optional<fs::path> dir = config.data_dir ? std::optional<fs::path>(*config.data_dir / "telemetry")
                                                : platform::telemetry_dir();
  if (!dir) return unexpected(Error("could not determine telemetry directory"));
  s->db_path_ = *dir / "events.db";
  auto st = store::EventStore::open(s->db_path_);
  if (!st) return unexpected(Error("failed to open event store", st.error()));
  if (auto r = st->register_session(s->session_id_, s->app_name_, s->app_version_, s->machine_id_, s->device_id_); !r) {
    return unexpected(Error("failed to register session", r.error()));
  }
  s->store_.emplace(std::move(*st));
  log_session()->info(with_fields("Telemetry session started", "session_id", s->session_id_, "app_name", s->app_name_,
                                  "app_version", s->app_version_));
  return s;
}

TelemetrySession::~TelemetrySession() { stop_flush_thread(); }

void TelemetrySession::stop_flush_thread() {
  bool active = false;
  {
    std::lock_guard lock(control_->mu);
    control_->stop = true;
    active = control_->active;
  }
  control_->cv.notify_all();
  std::thread t;
  {
    std::lock_guard lock(thread_mu_);
    t = std::move(flush_thread_);
  }
  if (!t.joinable()) return;
  if (active && t.get_id() != std::this_thread::get_id()) {
    t.join();
  } else {
    t.detach();
  }
}

void TelemetrySession::log(event::TelemetryEvent event) {
  event.set("machine_id", machine_id_);
  Expected<std::int64_t> r = std::int64_t{0};
  {
    std::lock_guard lock(store_mu_);
    if (!store_) return;
    r = store_->insert_event(session_id_, app_name_, app_version_, std::move(event));
  }
  if (!r) log_session()->warn(with_fields("Failed to store telemetry event", "error", full_text(r.error())));
}

void TelemetrySession::start_flush_thread() {
  std::lock_guard lock(thread_mu_);
  try {
    std::thread t(flush_thread_main, control_, weak_from_this());
    if (flush_thread_.joinable()) flush_thread_.detach();
    flush_thread_ = std::move(t);
  } catch (const std::system_error& e) {
    log_session()->warn(with_fields("Failed to spawn flush thread", "error", std::string(e.what())));
  }
}


void TelemetrySession::flush_thread_main(std::shared_ptr<FlushControl> control, std::weak_ptr<TelemetrySession> weak) {
  pthread_setname_np(pthread_self(), "devtelemetry-flush");
  const auto period = std::chrono::milliseconds(flush_period_ms_.load());
  {
    std::unique_lock lock(control->mu);
    if (control->cv.wait_for(lock, period, [&] { return control->stop; })) return;
    control->active = true;
  }
  std::shared_ptr<TelemetrySession> self = weak.lock();
  if (!self) return;
  log_session()->debug("Periodic upload active");
  for (;;) {
    self->flush();
    std::unique_lock lock(control->mu);
    if (control->cv.wait_for(lock, period, [&] { return control->stop; })) {
      lock.unlock();
      self->flush();
      return;
    }
  }
}

bool TelemetrySession::consent_allows_upload() const {
  return consent::get_status(data_dir_) == consent::ConsentStatus::OptedIn;
}

void TelemetrySession::flush() {
  // Consent may have been withdrawn (by this or another tool) since start.
  if (!consent_allows_upload()) return;
  Expected<std::vector<store::StoredEvent>> batch = std::vector<store::StoredEvent>();
  {
    std::lock_guard lock(store_mu_);
    if (!store_) return;
    batch = store_->claim_batch(kFlushBatch);
  }
  if (!batch) {
    log_session()->warn(with_fields("Failed to claim events for flush", "error", full_text(batch.error())));
    return;
  }
  if (batch->empty()) return;
  const std::vector<std::int64_t> ids = ids_of(*batch);
  auto uploaded = uploader::upload_batch(*batch, device_id_);
  std::lock_guard lock(store_mu_);
  if (uploaded) {
    if (auto r = store_->delete_events(ids); !r) {
      log_session()->warn(with_fields("Failed to delete uploaded events", "error", full_text(r.error())));
    }
    return;
  }
  log_session()->warn(with_fields("Failed to upload events, will retry later", "error", full_text(uploaded.error())));
  if (auto r = store_->release_events(ids); !r) {
    log_session()->warn(with_fields("Failed to release claimed events", "error", full_text(r.error())));
  }
}

void TelemetrySession::flush_sync() {
  if (!consent_allows_upload()) return;
  Expected<std::vector<store::StoredEvent>> batch = std::vector<store::StoredEvent>();
  {
    std::lock_guard lock(store_mu_);
    if (!store_) return;
    batch = store_->claim_batch(kFlushBatch);
  }
  if (!batch) {
    log_session()->warn(with_fields("Failed to claim events for sync flush", "error", full_text(batch.error())));
    return;
  }
  if (batch->empty()) return;
  const std::vector<std::int64_t> ids = ids_of(*batch);
  Expected<void> outcome = unexpected(Error("flush thread panicked"));
  try {
    std::thread t([&] {
      pthread_setname_np(pthread_self(), "devtelemetry-sync-flush");
      outcome = uploader::upload_batch(*batch, device_id_);
    });
    t.join();
  } catch (const std::system_error& e) {
    outcome = unexpected(Error("failed to spawn flush thread: " + std::string(e.what())));
  }
  std::lock_guard lock(store_mu_);
  if (outcome) {
    if (auto r = store_->delete_events(ids); !r) {
      log_session()->warn(with_fields("Failed to delete uploaded events", "error", full_text(r.error())));
    }
    return;
  }
  log_session()->warn(with_fields("Sync flush failed, events remain in store", "error", full_text(outcome.error())));
  if (auto r = store_->release_events(ids); !r) {
    log_session()->warn(with_fields("Failed to release claimed events", "error", full_text(r.error())));
  }
}


void TelemetrySession::close() {
  log_session()->info(with_fields("Closing telemetry session", "session_id", session_id_));
  stop_flush_thread();
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, UploaderMode::Embedded>) {
          background::spawn_embedded_uploader(db_path_);
        } else if constexpr (std::is_same_v<M, UploaderMode::Process>) {
          background::spawn_uploader_process(m.exe, db_path_);
        } else if constexpr (std::is_same_v<M, UploaderMode::SyncFlush>) {
          flush_sync();
        } else {
          log_session()->debug("Uploader disabled, skipping close flush");
        }
      },
      uploader_.mode);
}

namespace {

// The web decision, refreshed before the status is read.
void refresh_consent(const TelemetryConfig& config) {
  switch (config.consent_refresh) {
    case ConsentRefresh::None: return;
    case ConsentRefresh::CallingThread: consent::refresh_remote_consent(config.data_dir, config.stop); return;
    case ConsentRefresh::OwnThread: break;
  }
  // A runtime's worker does not block in the network library: the request
  // runs on a thread of its own, and the caller waits for it.
  auto fetch = [&] {
    pthread_setname_np(pthread_self(), "devtelemetry-consent-fetch");
    try {
      consent::refresh_remote_consent(config.data_dir, config.stop);
    } catch (const std::exception&) {
      log_main()->debug(with_fields("Remote consent fetch failed (non-fatal)", "error",
                                    std::string("consent fetch thread panicked")));
    }
  };
  try {
    std::thread t(fetch);
    t.join();
  } catch (const std::system_error& e) {
    log_main()->debug(with_fields("Remote consent fetch failed (non-fatal)", "error",
                                  "failed to spawn consent fetch thread: " + std::string(e.what())));
  }
}

}  // namespace

Expected<DevTelemetry> DevTelemetry::init(const TelemetryConfig& config) {
  refresh_consent(config);
  const consent::ConsentStatus status = consent::get_status(config.data_dir);
  const bool enabled = status == consent::ConsentStatus::OptedIn;
  if (!enabled)
    log_main()->debug(with_fields("Telemetry disabled (consent not granted)", "consent", status_name(status)));
  auto session = TelemetrySession::start(config);
  if (!session) return unexpected(session.error());
  if (enabled && !config.uploader.is_disabled()) (*session)->start_flush_thread();
  DevTelemetry t;
  t.session_ = *session;
  t.enabled_ = enabled;
  log_main()->info(with_fields("DevTelemetry initialized", "enabled", enabled, "session_id", t.session_->session_id()));
  return t;
}

void DevTelemetry::log(event::TelemetryEvent event) const {
  if (!enabled_ || !session_) return;
  session_->log(std::move(event));
}

void DevTelemetry::close() {
  // A handle without consent started nothing and starts nothing now.
  if (session_ && enabled_) session_->close();
  session_.reset();
}

}  // namespace devtelemetry
