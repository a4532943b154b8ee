/*
 * Keeps loaded traces in a map behind one mutex and does the slow work outside it. get_or_load
 * answers from the map, joins a load under way through its shared future, or runs load itself and
 * publishes the outcome. Entries leave through take_evicted, whose result the sweeper thread,
 * evict_idle and get_or_load hold until the mutex is free, so ending a child process does not
 * block other callers.
 */
#include "core/perf/session.h"

#include <algorithm>

#include "core/perf/trace_store.h"
#include "utils/log.h"

namespace qlix_lib::core::perf {

TraceSessionManager::TraceSessionManager() : TraceSessionManager(Options{}) {}

TraceSessionManager::TraceSessionManager(Options options) : options_(std::move(options)) {
  sweeper_ = std::jthread([this](std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      // The predicate is constantly false, so a spurious wake-up starts no sweep: the wait ends
      // after the interval or, through the stop token, as soon as a stop is requested.
      sweep_cv_.wait_for(lock, st, options_.sweep_interval, [] { return false; });
      if (st.stop_requested()) break;
      auto dropped = take_evicted(std::chrono::steady_clock::now());
      lock.unlock();
      dropped.clear();  // children end here, outside the lock
      lock.lock();
    }
  });
}

TraceSessionManager::~TraceSessionManager() {
  // The thread uses the mutex, the map and the options, so it must end before they are destroyed.
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

std::size_t TraceSessionManager::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::vector<std::shared_ptr<TraceProcessor>> TraceSessionManager::take_evicted(
    std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<TraceProcessor>> out;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last_used > options_.idle_limit) {
      log::logger("perf::sessions")->info("Unloading idle trace session {}", it->first);
      out.push_back(std::move(it->second.processor));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // Counts what the idle pass left. A limit of 0 acts as 1, so one session stays cached.
  while (sessions_.size() > std::max<std::size_t>(options_.max_sessions, 1)) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    log::logger("perf::sessions")->info("Unloading least recently used trace session {}", oldest->first);
    out.push_back(std::move(oldest->second.processor));
    sessions_.erase(oldest);
  }
  return out;
}

void TraceSessionManager::evict_idle() {
  std::vector<std::shared_ptr<TraceProcessor>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped = take_evicted(std::chrono::steady_clock::now());
  }
}

PerfResult<std::shared_ptr<TraceProcessor>> TraceSessionManager::load(const std::string& session_id) {
  auto file = find_trace_file(session_id);
  if (!file) return unexpected(file.error());
  auto tp = TraceProcessor::create(options_.processor);
  if (!tp) return unexpected(tp.error());
  if (auto loaded = (*tp)->load_trace(*file); !loaded) return unexpected(loaded.error());  // tp's child ends here
  return *tp;
}

PerfResult<std::shared_ptr<TraceProcessor>> TraceSessionManager::get_or_load(const std::string& session_id) {
  std::promise<Loaded> promise;
  std::shared_future<Loaded> pending;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) {
      it->second.last_used = std::chrono::steady_clock::now();
      return it->second.processor;
    }
    if (auto it = loading_.find(session_id); it != loading_.end()) {
      pending = it->second;
    } else {
      loading_.emplace(session_id, promise.get_future().share());
    }
  }
  if (pending.valid()) return pending.get();  // another call loads it; share its outcome

  Loaded result = load(session_id);
  std::vector<std::shared_ptr<TraceProcessor>> dropped;
  {
    std::lock_guard lock(mu_);
    // Leaving loading_ and entering sessions_ happen under one lock, so a new caller finds one or
    // the other and starts no second load. After a failure neither holds the id, and the next
    // request tries again.
    loading_.erase(session_id);
    if (result) {
      sessions_[session_id] = Entry{*result, std::chrono::steady_clock::now()};
      dropped = take_evicted(std::chrono::steady_clock::now());
    }
  }
  promise.set_value(result);
  return result;
}

}  // namespace qlix_lib::core::perf
