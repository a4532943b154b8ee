/*
 * Keeps one lazily made object per type for the whole process. The map lock is held just long
 * enough to find or add a type's entry, and the object is then made under that entry's own lock,
 * so a slow maker holds up only callers of the same type. The result is also stored in the
 * caller's cache.
 */
#include "drosk/detail/TypeKeyedStaticInstances.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "drosk/memory/LazyInit.h"

namespace drosk::detail {

namespace {

struct Entry {
  std::atomic<void*> ptr{nullptr};
  std::mutex mutex;  // serialises the making of this one object
};

struct TypeKeyedStaticInstancesImpl {
  TypeKeyedStaticInstancesImpl() { entries.max_load_factor(1.0); }

  static TypeKeyedStaticInstancesImpl& instance() {
    // Never destroyed, so lookups still work during static destruction.
    static NeverDestroyed<TypeKeyedStaticInstancesImpl> impl;
    return *impl;
  }

  // Entries are never removed, so their addresses stay valid.
  Entry& entryOf(const std::type_info& key) {
    std::lock_guard g(entriesMutex);
    auto& slot = entries[std::type_index(key)];
    if (!slot) slot = std::make_unique<Entry>();
    return *slot;
  }
  Entry* findEntry(const std::type_info& key) {
    std::lock_guard g(entriesMutex);
    auto it = entries.find(std::type_index(key));
    return it == entries.end() ? nullptr : it->second.get();
  }

  std::unordered_map<std::type_index, std::unique_ptr<Entry>> entries;
  std::mutex entriesMutex;  // guards the map's structure
};

}  // namespace

void* TypeKeyedStaticInstances::create_(Arg& arg) {
  auto& entry = TypeKeyedStaticInstancesImpl::instance().entryOf(*arg.key);
  {
    std::lock_guard g(entry.mutex);
    // Checked again under the lock because another thread may have finished first; relaxed is
    // enough since the mutex orders it. If make() throws, the pointer stays null and the next
    // caller tries again.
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
  // A null result is not cached, so an object made later will still be found.
  if (p != nullptr) arg.cache.store(p, std::memory_order_release);
  return p;
}

}  // namespace drosk::detail
