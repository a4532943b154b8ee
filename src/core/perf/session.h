// The cache of loaded traces: one trace processor per session id, started
// and loaded on the first request and shared by later ones. Concurrent first
// requests for one id share a single load. Sessions unused for `idle_limit`
// are dropped (a sweeper thread checks every `sweep_interval`), and beyond
// `max_sessions` the least recently used one goes; a dropped processor's
// child ends when its last user lets go. The lock is never held while a
// trace loads or a query runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/perf/error.h"
#include "core/perf/processor.h"

namespace qlix_lib::core::perf {

class TraceSessionManager {
 public:
  struct Options {
    TraceProcessorOptions processor;
    std::chrono::milliseconds idle_limit = std::chrono::minutes(30);
    std::chrono::milliseconds sweep_interval = std::chrono::minutes(1);
    std::size_t max_sessions = 8;
  };

  TraceSessionManager();
  explicit TraceSessionManager(Options options);
  ~TraceSessionManager();
  TraceSessionManager(const TraceSessionManager&) = delete;
  TraceSessionManager& operator=(const TraceSessionManager&) = delete;

  // The loaded processor of `session_id` (used unchanged): TraceNotFound
  // before any program starts when there is no trace file; otherwise the
  // errors of starting and loading. A failed load stores nothing.
  [[nodiscard]] PerfResult<std::shared_ptr<TraceProcessor>> get_or_load(const std::string& session_id);

  // The number of loaded sessions.
  std::size_t size() const;
  // Drops the sessions idle for longer than the limit now (the sweeper does
  // this periodically).
  void evict_idle();

 private:
  using Loaded = PerfResult<std::shared_ptr<TraceProcessor>>;
  struct Entry {
    std::shared_ptr<TraceProcessor> processor;
    std::chrono::steady_clock::time_point last_used;
  };
  [[nodiscard]] PerfResult<std::shared_ptr<TraceProcessor>> load(const std::string& session_id);
  // With mu_ held: the entries to drop (released by the caller after unlocking).
  std::vector<std::shared_ptr<TraceProcessor>> take_evicted(std::chrono::steady_clock::time_point now);

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> sessions_;
  std::map<std::string, std::shared_future<Loaded>> loading_;
  std::condition_variable_any sweep_cv_;
  std::jthread sweeper_;
};

}  // namespace qlix_lib::core::perf
