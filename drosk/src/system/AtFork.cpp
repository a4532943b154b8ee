#include "drosk/system/AtFork.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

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

// The fork-aware locks alive, in a list never destroyed (locks of static
// objects leave it at exit) and not taken from the allocator (a lock may be
// made where the allocator must not be entered).
struct ForkAwareLockList {
  std::mutex mutex;
  ForkAwareLock* first = nullptr;
  std::size_t size = 0;

  static ForkAwareLockList& get() {
    alignas(ForkAwareLockList) static unsigned char storage[sizeof(ForkAwareLockList)];
    static auto* const list = new (storage) ForkAwareLockList();
    return *list;
  }
  std::atomic<std::size_t> retries{0};

  // The forking thread holds the list from the preparation to the end of
  // the fork, so no lock is halfway in or out of it when the child walks it.
  // With the list it takes every short-hold lock, or none: false when one
  // of them is taken (the list is then free again, so that a thread inside
  // a short section may still make or drop a lock there).
  bool prepare() {
    mutex.lock();
    for (auto* lock = first; lock != nullptr; lock = lock->next_) {
      if (lock->holdForFork()) continue;
      for (auto* done = first; done != lock; done = done->next_) done->releaseAfterFork();
      mutex.unlock();
      retries.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void releaseShortHolds() {
    for (auto* lock = first; lock != nullptr; lock = lock->next_) lock->releaseAfterFork();
  }
  void parent() {
    releaseShortHolds();
    mutex.unlock();
  }
  void child() {
    for (auto* lock = first; lock != nullptr; lock = lock->next_) lock->resetInForkedChild();
    releaseShortHolds();
    mutex.unlock();
  }
};

void ForkAwareLock::enlist() noexcept {
  auto& list = ForkAwareLockList::get();
  std::lock_guard g(list.mutex);
  if (listed_) return;
  listed_ = true;
  next_ = list.first;
  if (next_ != nullptr) next_->prev_ = this;
  list.first = this;
  ++list.size;
}

ForkAwareLock::~ForkAwareLock() { delist(); }

void ForkAwareLock::delist() noexcept {
  // Listed or delisted only by its owner, before it goes: a lock that was
  // never listed (or has left) leaves without the list's mutex.
  if (!listed_) return;
  auto& list = ForkAwareLockList::get();
  std::lock_guard g(list.mutex);
  if (!listed_) return;
  listed_ = false;
  if (prev_ != nullptr) prev_->next_ = next_;
  else list.first = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  --list.size;
}

std::size_t ForkAwareLock::forkRetries() noexcept {
  return ForkAwareLockList::get().retries.load(std::memory_order_relaxed);
}

std::size_t ForkAwareLock::liveCount() noexcept {
  auto& list = ForkAwareLockList::get();
  std::lock_guard g(list.mutex);
  return list.size;
}

}  // namespace detail

namespace {

// Around a fork of this process: the handlers, and the fork-aware locks
// after every preparation and before every child handler (the handlers
// use those locks in the child).
void prepareProcess();
void parentOfProcess();
void childOfProcess();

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
    if (!SkipForkHooks::value) prepareProcess();
  }
  static void parent() {
    if (!SkipForkHooks::value) parentOfProcess();
  }
  static void child() {
    if (!SkipForkHooks::value) childOfProcess();
  }
};

// A thread in a short section is a few steps from its end: the first
// retries only yield, later ones sleep a little, so that a fork beside a
// busy thread neither spins nor waits long.
void prepareProcess() {
  for (unsigned attempt = 0;; ++attempt) {
    ForkHookListSingleton::get().prepare();
    if (detail::ForkAwareLockList::get().prepare()) return;
    ForkHookListSingleton::get().parent();
    if (attempt < 16) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::microseconds(attempt < 256 ? 50 : 1000));
  }
}
void parentOfProcess() {
  detail::ForkAwareLockList::get().parent();
  ForkHookListSingleton::get().parent();
}
void childOfProcess() {
  detail::ForkAwareLockList::get().child();
  ForkHookListSingleton::get().child();
}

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
  prepareProcess();
  SkipForkHooks::value = true;
  pid_t pid;
  try {
    pid = forkFn();
  } catch (...) {
    SkipForkHooks::value = false;
    parentOfProcess();
    throw;
  }
  SkipForkHooks::value = false;
  if (pid != 0) parentOfProcess();
  else childOfProcess();
  return pid;
}

}  // namespace drosk
