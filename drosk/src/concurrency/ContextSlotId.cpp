/*
 * Gives names small, stable ids through a process-wide registry, counts the two kinds of reference
 * on context entries, and hands out process-unique numbers.
 */
#include "drosk/concurrency/ContextSlotId.h"

#include <mutex>
#include <shared_mutex>

#include "drosk/synchronization/SharedMutex.h"
#include "drosk/system/MakeAtLoad.h"
#include <stdexcept>

namespace drosk {

namespace {

// The next id; changed only under the registry's exclusive lock.
std::uint32_t gNextId = 1;

std::atomic<std::uint64_t> gUniqueIdEpoch{0};

}  // namespace

ContextSlotId::Cache& ContextSlotId::getCache() {
  // Never deleted, so ids can still be looked up during static destruction.
  static auto* const cache = new Cache();
  return *cache;
}
DROSK_MAKE_AT_LOAD(ContextSlotId::getCache());

ContextSlotId::ContextSlotId(std::string_view name) {
  auto& r = getCache();
  {
    std::shared_lock lock(r.mutex);
    if (auto it = r.ids.find(name); it != r.ids.end()) {
      id_ = it->second;
      return;
    }
  }
  std::unique_lock lock(r.mutex);
  // Looked up again, as another thread may have added the name between the two locks.
  if (auto it = r.ids.find(name); it != r.ids.end()) {
    id_ = it->second;
    return;
  }
  id_ = gNextId++;
  r.ids.emplace(std::string(name), id_);
}

std::string ContextSlotId::getDebugString() const {
  auto& r = getCache();
  std::shared_lock lock(r.mutex);
  for (const auto& [name, id] : r.ids) {
    if (id == id_) return name;
  }
  throw std::logic_error("Could not find debug string in ContextSlotId");
}

void ContextEntry::releaseRefClearOnly() {
  // fetch_sub returns the old count; below two clear references means this was the last.
  if (refs_.fetch_sub(kClearRef, std::memory_order_acq_rel) <= 2 * kClearRef - 1) onClear();
}

void ContextEntry::releaseRefDeleteOnly() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void ContextEntry::releaseRefClearDeleteSlow() {
  // The delete reference is still held during onClear, keeping the entry alive.
  releaseRefClearOnly();
  releaseRefDeleteOnly();
}

std::uint64_t nextProcessUniqueId() noexcept {
  thread_local std::uint64_t next = 0;
  if ((next & 0xffff) == 0) {
    // Each thread takes blocks of 65536: 1 to 65535, then perhaps 131072 to 196607. Zero is never
    // returned.
    next = gUniqueIdEpoch.fetch_add(1, std::memory_order_relaxed) * 65536;
    if (next == 0) next = 1;
  }
  return next++;
}

}  // namespace drosk
