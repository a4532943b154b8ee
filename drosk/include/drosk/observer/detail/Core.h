// The node of the observer graph behind every observer handle: the creator
// that computes a value, the value with the version at which it was made,
// the cores the creator read (held strongly) and weak links to the cores
// that read it. Refreshes run on the observer manager's threads; reading a
// value never waits for a recomputation.
//
// A core compares values by identity only: a creator that returns the same
// shared object as before leaves the core unchanged and wakes no reader.
// An input cycle throws ObserverCycleError out of the refresh that closes
// it instead of waiting on its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "drosk/Function.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/synchronization/Synchronized.h"

namespace drosk::observer_detail {

// A creator read, directly or through other observers, its own observer.
class ObserverCycleError : public std::logic_error {
 public:
  ObserverCycleError() : std::logic_error("Observer dependency cycle detected") {}
};

struct CoreTestPeer;

class Core : public std::enable_shared_from_this<Core> {
 public:
  using Ptr = std::shared_ptr<Core>;
  using WeakPtr = std::weak_ptr<Core>;
  using Creator = Function<std::shared_ptr<const void>()>;

  struct VersionedData {
    std::shared_ptr<const void> payload;
    std::uint64_t atVersion = 0;
    std::chrono::system_clock::time_point madeAt;  // right after the creator returned
  };
  // Kept with the core for diagnostics; nothing in the graph reads it.
  struct CreatorContext {
    const std::type_info* creatorType = nullptr;
    const std::type_info* resultType = nullptr;
    std::string label;  // empty unless the creator carries a name
  };
  struct Dependents {
    std::uint64_t dropCount = 0;  // calls of maybeRemoveStaleDependents since the last clean-up
    std::vector<WeakPtr> readerList;
  };

  // An uncomputed core; ObserverManager::initCore makes its first value.
  static Ptr create(Creator creator, CreatorContext context);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The current value. Inside a creator this also records the core as an
  // input of the creator's core, first bringing it to the global version.
  VersionedData getData();
  // Brings the core to version v; returns the version of its last change.
  // Only on a manager thread (otherwise the process ends).
  std::uint64_t refresh(std::uint64_t version);
  // The next refresh reruns the creator. Under the manager's version lock.
  void setForceRefresh() noexcept { forced_.store(true, std::memory_order_relaxed); }
  // In a forked child: the refresh that another thread of the parent ran
  // never finishes here; the next one reruns the creator and tells the
  // dependents.
  void redoInForkedChild() noexcept {
    dependentsOwed_.store(true);
    setForceRefresh();
  }
  void addDependent(WeakPtr dependent);
  // Counts a dropped reader; every quarter of the list's size, removes the
  // expired ones.
  void maybeRemoveStaleDependents();

  std::uint64_t refreshedVersion() const noexcept { return refreshedVersion_.load(); }
  std::uint64_t changedVersion() const noexcept { return changedVersion_.load(); }
  const CreatorContext& creatorContext() const noexcept { return origin_; }

 private:
  friend struct CoreTestPeer;
  Core(Creator creator, CreatorContext context);

  // Fork-aware, as every lock here: a refresh may run on a pool thread
  // when another thread forks.
  Synchronized<Dependents, ForkAwareSharedMutex> readers_;
  // Never changed in place: a refresh builds the new set aside and swaps
  // the pointer, then frees the old set outside the lock. A child forked
  // beside that refresh finds one whole set or the other.
  Synchronized<std::unique_ptr<std::unordered_set<Ptr>>, ForkAwareSharedMutex> inputs_;
  std::atomic<std::uint64_t> refreshedVersion_{0};
  std::atomic<std::uint64_t> changedVersion_{0};
  Synchronized<VersionedData, ForkAwareSharedMutex> current_;
  Creator compute_;
  CreatorContext origin_;
  // Exclusive only: one refresh at a time. In a forked child that lacks the
  // thread of a refresh in progress, the refresh is queued again.
  ForkAwareSharedMutex refreshLock_;
  std::atomic<bool> forced_{false};
  // The next refresh schedules the dependents even if the value stays: a
  // refresh lost in a fork may have changed it without telling them.
  std::atomic<bool> dependentsOwed_{false};
};

}  // namespace drosk::observer_detail
