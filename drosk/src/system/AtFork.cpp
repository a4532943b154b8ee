#include "drosk/system/AtFork.h"

#include <pthread.h>

#include <stdexcept>

#include "drosk/SystemError.h"

namespace drosk {

namespace detail {

void ForkHookList::append(void* handle, Function<bool()> prepare, Function<void()> parent,
                          Function<void()> child) {
  std::lock_guard lock(mutex_);
  if (handle && handles_.count(handle)) throw std::invalid_argument("at-fork: append: duplicate");
  tasks_.push_back(Task{handle, std::move(prepare), std::move(parent), std::move(child)});
  if (handle) handles_.emplace(handle, std::prev(tasks_.end()));
}

void ForkHookList::remove(void* handle) {
  if (!handle) return;
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) throw std::out_of_range("at-fork: remove: missing");
  tasks_.erase(it->second);
  handles_.erase(it);
}

bool ForkHookList::contains(void* handle) {
  if (!handle) return false;
  std::lock_guard lock(mutex_);
  return handles_.count(handle) != 0;
}

void ForkHookList::prepare() {
  mutex_.lock();
  for (;;) {
    bool restart = false;
    for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) {
      if (!it->prepare || it->prepare()) continue;
      // Undo the tasks prepared in this pass, the ones registered after it.
      for (auto done = tasks_.rbegin(); done != it; ++done) {
        if (done->parent) done->parent();
      }
      restart = true;
      break;
    }
    if (!restart) return;
  }
}

void ForkHookList::parent() {
  for (auto& task : tasks_) {
    if (task.parent) task.parent();
  }
  mutex_.unlock();
}

void ForkHookList::child() {
  for (auto& task : tasks_) {
    if (task.child) task.child();
  }
  mutex_.unlock();
}

}  // namespace detail

namespace {

// Set on the thread that runs the handlers itself around its own fork, so
// that the pthread_atfork entry points leave them alone.
struct SkipForkHooks {
  static thread_local bool value;
};
thread_local bool SkipForkHooks::value = false;

// The process's fork list, made on first use and never freed; its three
// entry points are what pthread_atfork gets.
struct ForkHookListSingleton {
  static detail::ForkHookList& get() {
    static auto* const list = new detail::ForkHookList();
    return *list;
  }
  static void prepare() {
    if (!SkipForkHooks::value) get().prepare();
  }
  static void parent() {
    if (!SkipForkHooks::value) get().parent();
  }
  static void child() {
    if (!SkipForkHooks::value) get().child();
  }
};

// Installs the hooks at load time.
const struct ForkHooksStaticInit {
  ForkHooksStaticInit() { ForkHooks::init(); }
} gForkHooksStaticInit;

}  // namespace

detail::ForkHookList& ForkHooks::list() { return ForkHookListSingleton::get(); }

void ForkHooks::init() {
  static const bool installed = [] {
    list();
    if (int err = pthread_atfork(ForkHookListSingleton::prepare, ForkHookListSingleton::parent,
                                 ForkHookListSingleton::child))
      throwSystemErrorExplicit(err, "pthread_atfork failed");
    return true;
  }();
  (void)installed;
}

void ForkHooks::registerHandler(void* handle, Function<bool()> prepare, Function<void()> parent,
                                Function<void()> child) {
  init();
  list().append(handle, std::move(prepare), std::move(parent), std::move(child));
}

void ForkHooks::unregisterHandler(void* handle) { list().remove(handle); }

pid_t ForkHooks::forkWithHooks(Function<pid_t()> forkFn) {
  if (SkipForkHooks::value) return forkFn();
  list().prepare();
  SkipForkHooks::value = true;
  pid_t pid;
  try {
    pid = forkFn();
  } catch (...) {
    SkipForkHooks::value = false;
    list().parent();
    throw;
  }
  SkipForkHooks::value = false;
  if (pid != 0) list().parent();
  else list().child();
  return pid;
}

}  // namespace drosk
