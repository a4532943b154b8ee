// The telemetry handle of one process and the session behind it.
//
// The session names the process's events (session id, device id, machine
// id, application name and version), writes them into the event store and
// uploads them from its flush thread every 30 seconds; at close it starts
// the background uploader, flushes one batch, or does nothing, as its
// uploader mode says. Only an opted-in consent enables the handle.
//
// The consent refresh never waits on the network on the caller's path: with
// `ConsentRefresh::InUploader` the background uploader refreshes the cached
// web decision (and the next process uses it); with `BackgroundThread` a
// thread "devtelemetry-consent-fetch" does, stopped and joined at close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "devtelemetry/event.h"
#include "devtelemetry/host.h"
#include "devtelemetry/store.h"

namespace devtelemetry {

struct UploaderMode {
  struct Embedded {};
  struct Process {
    std::filesystem::path exe;
  };
  struct SyncFlush {};
  struct Disabled {};
  std::variant<Embedded, Process, SyncFlush, Disabled> mode = Embedded{};

  bool is_disabled() const { return std::holds_alternative<Disabled>(mode); }
};

enum class ConsentRefresh {
  InUploader,        // the background uploader refreshes (programs that close)
  BackgroundThread,  // a thread of this process refreshes (long-running servers)
  None,              // no refresh (tests)
};

struct TelemetryConfig {
  std::string app_name;
  std::string app_version;
  std::optional<std::filesystem::path> data_dir;
  UploaderMode uploader;
  ConsentRefresh consent_refresh = ConsentRefresh::InUploader;
  // Passed along by the program's facade; read by nothing here.
  std::string event_table;
  std::uint32_t tool_id = 0;
  bool verbose = false;
};

class TelemetrySession : public std::enable_shared_from_this<TelemetrySession> {
  friend class DevTelemetry;

 public:
  static constexpr int kFlushBatch = 128;
  static constexpr int kFlushPeriodTicks = 30;

  [[nodiscard]] static Expected<std::shared_ptr<TelemetrySession>> start(const TelemetryConfig& config);
  ~TelemetrySession();

  void log(event::TelemetryEvent event);
  void start_flush_thread();
  void start_consent_refresh_thread();
  // One pass: claims up to 128 events and uploads them.
  void flush();
  void flush_sync();
  void close(bool enabled);
  // Ends the consent refresh thread (it stops its request) and waits for
  // it; the session stays open. For programs that end without closing: a
  // thread still inside the network library while the process exits would
  // race the libraries' own teardown.
  void stop_consent_refresh();

  const std::string& session_id() const { return session_id_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& machine_id() const { return machine_id_; }
  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  TelemetrySession() = default;
  // Shared by the session and its flush thread. While the thread is in its
  // initial wait it holds only this block, so close need not wait for it.
  struct FlushControl {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool active = false;  // past the initial wait
  };
  static void flush_thread_main(std::shared_ptr<FlushControl> control, std::weak_ptr<TelemetrySession> weak);
  // Stops the flush thread: joins it once it is past its initial wait (its
  // last pass then runs first), otherwise lets it end by itself.
  void stop_flush_thread();
  // Whether closing should start the background uploader: events are
  // pending and no uploader holds the lock.
  bool upload_needed();
  bool consent_allows_upload() const;

  std::string session_id_;
  std::string device_id_;
  std::string machine_id_;
  std::string app_name_;
  std::string app_version_;
  std::optional<std::filesystem::path> data_dir_;
  std::filesystem::path db_path_;
  UploaderMode uploader_;
  ConsentRefresh refresh_ = ConsentRefresh::InUploader;

  std::mutex store_mu_;
  std::optional<store::EventStore> store_;

  std::shared_ptr<FlushControl> control_ = std::make_shared<FlushControl>();

  std::mutex thread_mu_;
  std::thread flush_thread_;
  std::jthread consent_thread_;
};

class DevTelemetry {
 public:
  [[nodiscard]] static Expected<DevTelemetry> init(const TelemetryConfig& config);
  // Stores the event when enabled; never fails.
  void log(event::TelemetryEvent event) const;
  // Closes the session when enabled; releases the reference in every case.
  void close();

  bool enabled() const { return enabled_; }
  const std::shared_ptr<TelemetrySession>& session() const { return session_; }

 private:
  std::shared_ptr<TelemetrySession> session_;
  bool enabled_ = false;
};

}  // namespace devtelemetry
