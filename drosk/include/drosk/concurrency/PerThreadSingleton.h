// One object of T per thread, per (T, Tag): a single read of a compiler
// thread-local pointer on the fast path, the object itself held by a
// ThreadLocal (destroyed at thread exit, visible to accessAllThreads).
// The cached pointer is cleared when the object is destroyed, and is never
// filled while the thread runs its exit processing.
//
// Each instantiation checks at process start that no other one of the same
// T and Tag uses another maker or thread-local tag; one that does ends the
// process with both named (two such objects would both claim to be the
// thread's only one).
#pragma once

#include <typeinfo>

#include "drosk/SingletonDiagnostics.h"
#include "drosk/concurrency/ThreadLocal.h"
#include "drosk/detail/TypeKeyedStaticInstances.h"
#include "drosk/system/ThreadId.h"

namespace drosk {

namespace detail {
template <class T, class Tag>
struct PerThreadSingletonKey {};
}  // namespace detail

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
    (void)kUniqueChecked;
    if (T* p = cache()) return *p;
    return getSlow();
  }
  // Null when this thread has no object yet, and from the start of its exit
  // processing on, even while the object still lives in its slot and cache
  // (the exit processing of another thread-local may come first).
  static T* try_get() {
    (void)kUniqueChecked;
    T* p = cache();
    if (detail::thread_is_dying()) return nullptr;
    if (p) return p;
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
    (void)kLocalMadeAtLoad;
    static auto* l = new Local();  // never destroyed: objects go with their threads
    return *l;
  }
  // Made at load, before any thread exists: a forked child never finds it
  // half-made by a thread it lacks.
  static inline const bool kLocalMadeAtLoad = (local(), true);
  static T*& cache() noexcept {
    static thread_local T* p = nullptr;
    return p;
  }
  static detail::SingletonDuplicateCheck::Value* uniqueValue() {
    return &detail::TypeKeyedStaticInstances::createNoexcept<detail::SingletonDuplicateCheck::Value,
                                                              detail::PerThreadSingletonKey<T, Tag>>();
  }
  static bool checkUnique() noexcept {
    static const std::type_info* const kTypes[] = {&typeid(T), &typeid(Tag), &typeid(Make), &typeid(TLTag)};
    static detail::SingletonDuplicateCheck::Arg arg{
        {&typeid(detail::SingletonDuplicateCheck::key_t<::drosk::PerThreadSingleton>), kTypes, 2, 2},
        &uniqueValue};
    detail::SingletonDuplicateCheck::enforce(arg);
    return true;
  }
  static inline const bool kUniqueChecked = checkUnique();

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
