/*
 * Keeps a set of thread ids and lets a collector hold back removeTid while it uses a snapshot.
 */
#include "drosk/concurrency/ThreadIdSet.h"

#include <mutex>

namespace drosk {

void ThreadIdSetProvider::addTid(pid_t tid) {
  std::unique_lock lock(setMutex_);
  ids_.insert(tid);
}

void ThreadIdSetProvider::removeTid(pid_t tid) {
  {
    std::unique_lock lock(setMutex_);
    ids_.erase(tid);
  }
  // Waits until collections holding the guard are gone; setMutex_ is already released, so a
  // collector can still finish.
  std::unique_lock wait(threadExitGuard_);
}

ThreadIdCollection ThreadIdSetProvider::collectThreadIds() {
  ThreadIdCollection out;
  out.keepAlive_ = std::make_unique<std::shared_lock<ForkAwareSharedMutex>>(threadExitGuard_);
  std::shared_lock lock(setMutex_);
  out.threadIds.assign(ids_.begin(), ids_.end());
  return out;
}

}  // namespace drosk
