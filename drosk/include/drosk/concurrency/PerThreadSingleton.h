// One object of T per thread, per (T, Tag): a single read of a compiler
// thread-local pointer on the fast path, the object itself held by a
// ThreadLocal (destroyed at thread exit, visible to accessAllThreads).
// The cached pointer is cleared when the object is destroyed, and is never
// filled while the thread runs its exit processing.
#pragma once

#include "drosk/concurrency/ThreadLocal.h"
#include "drosk/system/ThreadId.h"

namespace drosk {

template <class T, class Tag = void, class Make = void, class TLTag = Tag>
class PerThreadSingleton {
  struct Wrapper {
    T object{};
    T** cache = nullptr;
    ~Wrapper() {
      if (cache && *cache == &object) *cache = nullptr;
    }
  };

 public:
  static T& get() {
    if (T* p = cache()) return *p;
    return getSlow();
  }
  // Null when this thread has no object yet.
  static T* try_get() {
    if (T* p = cache()) return p;
    auto* w = local().getIfPresent();
    return w ? &w->object : nullptr;
  }
  // Every thread's object, under the locks the accessor holds.
  template <class F>
  static void forEachThread(F&& f) {
    for (const auto& item : local().accessAllThreads()) f(item.value->object);
  }

 private:
  class Local {
   public:
    Wrapper* getIfPresent() const { return ptr_.get(); }
    Wrapper* get() {
      if (auto* w = ptr_.get()) return w;
      auto* w = new Wrapper();
      ptr_.reset(w);
      return w;
    }
    auto accessAllThreads() const { return ptr_.accessAllThreads(); }

   private:
    ThreadLocalPtr<Wrapper, TLTag> ptr_;
  };

  static Local& local() {
    static auto* l = new Local();  // never destroyed: objects go with their threads
    return *l;
  }
  static T*& cache() noexcept {
    static thread_local T* p = nullptr;
    return p;
  }
  static T& getSlow() {
    auto* w = local().get();
    if (!detail::thread_is_dying()) {
      cache() = &w->object;
      w->cache = &cache();
    }
    return w->object;
  }
};

}  // namespace drosk
