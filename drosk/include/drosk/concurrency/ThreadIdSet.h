// The set of worker thread ids an executor publishes, and the collections
// it hands out: a reader inspecting the listed threads holds them in the
// set until it lets go.
#pragma once

#include <sys/types.h>

#include <memory>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "drosk/synchronization/SharedMutex.h"
#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk {

// What collectThreadIds hands out: while the keep-alive lives, no listed
// thread can finish leaving the set.
class ThreadIdCollection {
 public:
  std::vector<pid_t> threadIds;
  // Releases the hold early; the destructor does it otherwise.
  void release() noexcept { keepAlive_.reset(); }

 private:
  friend class ThreadIdSetProvider;
  std::unique_ptr<std::shared_lock<SharedMutex>> keepAlive_;
};

// The worker threads of one executor, by OS thread id. Thread-safe.
class ThreadIdSetProvider {
 public:
  void addTid(pid_t tid);
  // Removes tid, then waits until no collection handed out before is still
  // held, so a thread leaving the pool is no longer being inspected.
  void removeTid(pid_t tid);
  ThreadIdCollection collectThreadIds();

 private:
  ShortForkAwareSharedMutex setMutex_;  // held over one change or copy of the ids; a fork takes it
  SharedMutex threadExitGuard_;
  std::unordered_set<pid_t> ids_;
};

}  // namespace drosk
