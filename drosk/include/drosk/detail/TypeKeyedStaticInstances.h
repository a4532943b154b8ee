// One object per (type, tag) pair for the whole process, made on first use
// and never destroyed, found by run-time type information so that every
// caller naming the same pair (from any shared object) gets the same object.
// The registries of the core library stand on it, so they stay usable from
// static destructors and exit handlers.
//
// The fast path is one acquire load of the pair's cache. Making the object
// holds only that pair's lock, so a constructor may ask for other pairs (but
// not for its own).
#pragma once

#include <atomic>
#include <typeinfo>

#include "drosk/Hash.h"
#include "drosk/SingletonDiagnostics.h"

namespace drosk::detail {

class TypeKeyedStaticInstances {
 public:
  template <class T, class Tag>
  struct Src {
    static inline void* debug = nullptr;  // the object's address, for debuggers
  };

  struct Arg {
    std::atomic<void*> cache{nullptr};
    const std::type_info* key;
    void* (*make)();
    void** debug;
  };

  // The object of (T, Tag), made by Make on first use. The may-throw form
  // lets an exception of Make reach the caller (a later call tries again);
  // the other ends the process.
  template <class T, class Tag = DefaultTag, void* (*Make)() = &thunk::make<T>>
  static T& create() {
    auto& arg = argOf<T, Tag, Make>();
    void* p = arg.cache.load(std::memory_order_acquire);
    if (p == nullptr) [[unlikely]]
      p = create_(arg);
    return *static_cast<T*>(p);
  }
  template <class T, class Tag = DefaultTag, void* (*Make)() = &thunk::make<T>>
  static T& createNoexcept() noexcept {
    auto& arg = argOf<T, Tag, Make>();
    void* p = arg.cache.load(std::memory_order_acquire);
    if (p == nullptr) [[unlikely]]
      p = createNoexcept_(arg);
    return *static_cast<T*>(p);
  }
  // The object if an earlier create made it; never makes one.
  template <class T, class Tag = DefaultTag, void* (*Make)() = &thunk::make<T>>
  static T* get_existing() {
    auto& arg = argOf<T, Tag, Make>();
    void* p = arg.cache.load(std::memory_order_acquire);
    if (p == nullptr) p = get_existing_(arg);
    return static_cast<T*>(p);
  }

  static void* create_(Arg& arg);
  static void* createNoexcept_(Arg& arg) noexcept;
  static void* get_existing_(Arg& arg);

 private:
  template <class T, class Tag, void* (*Make)()>
  static Arg& argOf() noexcept {
    static Arg arg{{nullptr}, &typeid(Src<T, Tag>), Make, &Src<T, Tag>::debug};
    return arg;
  }
};

}  // namespace drosk::detail
