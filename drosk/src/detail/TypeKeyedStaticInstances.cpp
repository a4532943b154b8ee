#include "drosk/detail/TypeKeyedStaticInstances.h"

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "drosk/memory/LazyInit.h"
#include "drosk/memory/SignalSafeAllocator.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk::detail {

namespace {

// Both locks are fork-aware. An object's lock is held while it is made,
// which runs its constructor: a fork only resets it, and a child whose
// parent was making the object makes its own (the pointer is stored once,
// when the object is whole). The table's lock is held over a lookup or an
// insert alone: a fork takes it, so a child finds the table whole.
struct Entry {
  std::atomic<void*> ptr{nullptr};
  ForkAwareMutex mutex;  // serialises the making of this one object
};

// The table's nodes and slot arrays come from the reentrant allocator: the
// table never enters the process's allocator, so looking an object up or
// recording a new one is safe where that allocator may not be reentered.
using EntryAllocator = signal_safe_allocator<std::pair<const std::type_index, Entry>>;
constexpr signal_safe_allocator_options kEntryAllocatorOptions{16, 12};

struct TypeKeyedStaticInstancesImpl {
  TypeKeyedStaticInstancesImpl()
      : entries(0, std::hash<std::type_index>(), std::equal_to<std::type_index>(),
                EntryAllocator(kEntryAllocatorOptions)) {
    entries.max_load_factor(1.0);
  }

  static TypeKeyedStaticInstancesImpl& instance() {
    static NeverDestroyed<TypeKeyedStaticInstancesImpl> impl;
    return *impl;
  }

  // Entries are never removed, and the map's nodes never move, so their
  // addresses stay valid.
  Entry& entryOf(const std::type_info& key) {
    std::lock_guard g(entriesMutex);
    return entries.try_emplace(std::type_index(key)).first->second;
  }
  Entry* findEntry(const std::type_info& key) {
    std::lock_guard g(entriesMutex);
    auto it = entries.find(std::type_index(key));
    return it == entries.end() ? nullptr : &it->second;
  }

  std::unordered_map<std::type_index, Entry, std::hash<std::type_index>, std::equal_to<std::type_index>,
                     EntryAllocator>
      entries;
  ShortForkAwareMutex entriesMutex;  // guards the map's structure
};
DROSK_MAKE_AT_LOAD(TypeKeyedStaticInstancesImpl::instance());

}  // namespace

void* TypeKeyedStaticInstances::create_(Arg& arg) {
  auto& entry = TypeKeyedStaticInstancesImpl::instance().entryOf(*arg.key);
  {
    std::lock_guard g(entry.mutex);
    if (entry.ptr.load(std::memory_order_relaxed) == nullptr) {
      void* made = arg.make();
      *arg.debug = made;
      entry.ptr.store(made, std::memory_order_release);
    }
  }
  void* p = entry.ptr.load(std::memory_order_acquire);
  arg.cache.store(p, std::memory_order_release);
  return p;
}

void* TypeKeyedStaticInstances::createNoexcept_(Arg& arg) noexcept {
  try {
    return create_(arg);
  } catch (...) {
    std::terminate();
  }
}

void* TypeKeyedStaticInstances::get_existing_(Arg& arg) {
  auto* entry = TypeKeyedStaticInstancesImpl::instance().findEntry(*arg.key);
  if (entry == nullptr) return nullptr;
  void* p = entry->ptr.load(std::memory_order_acquire);
  if (p != nullptr) arg.cache.store(p, std::memory_order_release);
  return p;
}

}  // namespace drosk::detail
