// Process-wide small integer ids for the names of request-context data,
// the reference word of a context entry, and process-unique 64-bit ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "drosk/container/Chunked.h"
#include "drosk/synchronization/SharedMutex.h"
#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk {

// The id of a data name: 1 for the first name registered in the process,
// then one more per new name; the same name always gives the same id, from
// any thread. Ids and names are never removed.
class ContextSlotId {
 public:
  explicit ContextSlotId(std::string_view name);
  std::uint32_t getTokenId() const noexcept { return id_; }
  // The name of this id; throws std::logic_error "Could not find debug
  // string in ContextSlotId" when no name has it.
  std::string getDebugString() const;
  bool operator==(const ContextSlotId& other) const noexcept { return id_ == other.id_; }

  // Wraps a raw id (for lookups).
  static ContextSlotId fromId(std::uint32_t id) noexcept { return ContextSlotId(id, 0); }

  // The process-wide registry of names and their ids: made on first use,
  // never destroyed. Lookups share the lock, registration takes it alone.
  struct Cache {
    ShortForkAwareSharedMutex mutex;  // held over one lookup or insertion; a fork takes it
    ChunkedVectorMap<std::string, std::uint32_t> ids;
  };
  static Cache& getCache();

 private:
  ContextSlotId(std::uint32_t id, int) noexcept : id_(id) {}
  std::uint32_t id_;
};

// The base of request-context entries. Its atomic word counts delete
// references in the low 12 bits and clear references from bit 12 up; a new
// entry holds one of each.
class ContextEntry {
 public:
  virtual ~ContextEntry() = default;

  // Drops a clear reference; the last one calls onClear().
  void releaseRefClearOnly();
  // Drops a delete reference; the last one deletes the entry.
  void releaseRefDeleteOnly();
  void releaseRefClearDeleteSlow();

  // Takes one clear and one delete reference (a further snapshot holds it).
  void acquireRef() noexcept { refs_.fetch_add(kClearRef + 1, std::memory_order_relaxed); }
  // Entries that want to hear when their context becomes current on a
  // thread (onSet) and stops being current (onUnset).
  virtual bool hasCallback() const { return false; }
  virtual void onSet() {}
  virtual void onUnset() {}
  std::uint32_t refWord() const noexcept { return refs_.load(); }

 protected:
  // Drops what the entry holds once no context refers to it.
  virtual void onClear() {}

 private:
  static constexpr std::uint32_t kClearRef = 4096;
  std::atomic<std::uint32_t> refs_{kClearRef + 1};
};

// A 64-bit id unique within the process, never 0. Threads take blocks of
// 65536 ids, so the only shared step is one atomic increment per block.
std::uint64_t nextProcessUniqueId() noexcept;

}  // namespace drosk
