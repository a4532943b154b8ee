// The set of worker thread ids an executor publishes, and the collections
// it hands out: a reader inspecting the listed threads holds them in the
// set until it lets go.
#pragma once

#include <sys/types.h>

#include <memory>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk {

// What collectThreadIds hands out: while the keep-alive lives, no listed
// thread can finish leaving the set. The keep-alive is a hold of a
// fork-aware lock, recorded for the thread that collected: a collection is
// let go (release or destruction) on the thread that took it, never handed
// to another thread to end.
class ThreadIdCollection {
 public:
  std::vector<pid_t> threadIds;
  // Releases the hold early; the destructor does it otherwise.
  void release() noexcept { keepAlive_.reset(); }

 private:
  friend class ThreadIdSetProvider;
  std::unique_ptr<std::shared_lock<ForkAwareSharedMutex>> keepAlive_;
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
  // Held shared by each collection until it is let go, taken exclusively
  // by removeTid to wait for them. Fork-aware of the reset kind, as a
  // collection lives across its holder's own code: a child keeps only the
  // forking thread's collections, so neither a collection held by a thread
  // the child lacks nor a removeTid waiting there blocks the child.
  ForkAwareSharedMutex threadExitGuard_;
  std::unordered_set<pid_t> ids_;
};

}  // namespace drosk
