// The telemetry handle of one process and the session behind it.
//
// The session names the process's events (session id, device id, machine
// id, application name and version), writes them into the event store and
// uploads them from its flush thread every 30 seconds; at close it starts
// the background uploader, flushes one batch, or does nothing, as its
// uploader mode says. Only an opted-in consent enables the handle. The
// uploader started at close takes the database's upload lock or leaves at
// once, so closing in a burst of processes leaves one uploader working.
//
// Creating the handle first refreshes the web consent decision (a request
// of at most about 5 seconds), then reads the status: on the calling thread,
// or, for a caller inside a runtime, on a thread "devtelemetry-consent-fetch"
// that the caller waits for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
  CallingThread,  // the caller runs outside a runtime (a program's entry)
  OwnThread,      // the caller is a runtime's task: a thread of its own, waited for
  None,           // no refresh (tests)
};

struct TelemetryConfig {
  std::string app_name;
  std::string app_version;
  std::optional<std::filesystem::path> data_dir;
  UploaderMode uploader;
  ConsentRefresh consent_refresh = ConsentRefresh::CallingThread;
  // Ends the consent request early (the caller's stop).
  std::stop_token stop;
  // Passed along by the program's facade; read by nothing here.
  std::string event_table;
  std::uint32_t tool_id = 0;
  bool verbose = false;
};

class TelemetrySession : public std::enable_shared_from_this<TelemetrySession> {
  friend class DevTelemetry;
  friend struct SessionTestPeer;  // shortens the flush period

 public:
  static constexpr int kFlushBatch = 128;
  static constexpr int kFlushPeriodTicks = 30;

  [[nodiscard]] static Expected<std::shared_ptr<TelemetrySession>> start(const TelemetryConfig& config);
  ~TelemetrySession();

  void log(event::TelemetryEvent event);
  void start_flush_thread();
  // One pass: claims up to 128 events and uploads them.
  void flush();
  void flush_sync();
  // Stops the flush thread (its last pass runs first) and acts by the
  // uploader mode. For an enabled handle only.
  void close();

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
  // Read again before every upload: a consent withdrawn while the process
  // runs (by this or another tool) stops its uploads from the next pass.
  bool consent_allows_upload() const;

  // The wait before each flush pass: 30 s (kFlushPeriodTicks ticks of one
  // second). Only tests change it, before they start a session.
  static inline std::atomic<std::int64_t> flush_period_ms_{kFlushPeriodTicks * 1000};

  std::string session_id_;
  std::string device_id_;
  std::string machine_id_;
  std::string app_name_;
  std::string app_version_;
  std::optional<std::filesystem::path> data_dir_;
  std::filesystem::path db_path_;
  UploaderMode uploader_;

  std::mutex store_mu_;
  std::optional<store::EventStore> store_;

  std::shared_ptr<FlushControl> control_ = std::make_shared<FlushControl>();

  std::mutex thread_mu_;
  std::thread flush_thread_;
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
