#include "drosk/system/AtFork.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "drosk/SystemError.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk {

namespace detail {

// What a change of the list allocates or frees, it does outside the
// list's lock: a fork waits for that lock, and a thread stopped in an
// allocation (or in the allocator's own lock) must not hold it.
void ForkHookList::append(void* handle, Function<bool()> prepare, Function<void()> parent,
                          Function<void()> child) {
  std::list<Task> task;
  task.push_back(Task{handle, std::move(prepare), std::move(parent), std::move(child)});
  std::map<void*, std::list<Task>::iterator> index;
  if (handle) index.emplace(handle, task.begin());
  bool duplicate = false;
  {
    std::lock_guard lock(mutex_);
    duplicate = handle && handles_.count(handle) != 0;
    if (!duplicate) {
      tasks_.splice(tasks_.end(), task);
      if (handle) handles_.insert(index.extract(index.begin()));
    }
  }
  if (duplicate) throw std::invalid_argument("at-fork: append: duplicate");
}

void ForkHookList::remove(void* handle) {
  if (!handle) return;
  std::list<Task> task;
  decltype(handles_)::node_type entry;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    if (it != handles_.end()) {
      task.splice(task.end(), tasks_, it->second);
      entry = handles_.extract(it);
    }
  }
  if (entry.empty()) throw std::out_of_range("at-fork: remove: missing");
}

bool ForkHookList::contains(void* handle) {
  if (!handle) return false;
  std::lock_guard lock(mutex_);
  return handles_.count(handle) != 0;
}

namespace {
// While a fork's preparation runs on this thread: when it stops waiting
// for other threads and goes on without what they hold.
thread_local std::chrono::steady_clock::time_point tForkGiveUpAt = std::chrono::steady_clock::time_point::max();
}  // namespace

// A task whose preparation still refuses once the fork's bound has passed
// is left out of this fork: neither its parent nor its child callable
// runs (it prepared nothing to undo). A handler whose object a child must
// still be able to use therefore does not refuse then: it goes on without
// what it could not take, and its child step makes that anew.
void ForkHookList::prepare() {
  mutex_.lock();
  for (unsigned pass = 0;; ++pass) {
    bool restart = false;
    for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) {
      if (!it->prepare || it->prepare()) continue;
      if (std::chrono::steady_clock::now() >= tForkGiveUpAt) {
        it->skipped = true;
        continue;
      }
      // Undo the tasks prepared in this pass, the ones registered after it.
      for (auto done = tasks_.rbegin(); done != it; ++done) {
        if (done->parent && !done->skipped) done->parent();
      }
      for (auto& task : tasks_) task.skipped = false;
      restart = true;
      break;
    }
    if (!restart) return;
    if (pass >= 16) std::this_thread::sleep_for(std::chrono::microseconds(50));
    else std::this_thread::yield();
  }
}

void ForkHookList::parent() {
  for (auto& task : tasks_) {
    if (task.parent && !task.skipped) task.parent();
    task.skipped = false;
  }
  mutex_.unlock();
}

void ForkHookList::child() {
  for (auto& task : tasks_) {
    if (task.child && !task.skipped) task.child();
    task.skipped = false;
  }
  mutex_.unlock();
}

void ForkHookList::awaitHandlersDone() { std::lock_guard lock(mutex_); }

namespace {
// A message for standard error built without allocating, locking or the
// locale: fit for a forked child before anything of it is repaired.
class Text {
 public:
  Text& add(const char* s) noexcept {
    while (*s != '\0' && n_ < sizeof buf_) buf_[n_++] = *s++;
    return *this;
  }
  Text& number(std::uint64_t v, unsigned base = 10) noexcept {
    char digits[24];
    unsigned k = 0;
    do {
      digits[k++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0 && k < sizeof digits);
    while (k > 0 && n_ < sizeof buf_) buf_[n_++] = digits[--k];
    return *this;
  }
  // The lock's type and address.
  Text& lockName(const ForkAwareLock& lock) noexcept {
    add("the lock ").add(typeid(lock).name()).add(" at 0x");
    return number(reinterpret_cast<std::uintptr_t>(&lock), 16);
  }
  void write() const noexcept {
    std::size_t done = 0;
    while (done < n_) {
      const ssize_t w = ::write(STDERR_FILENO, buf_ + done, n_ - done);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return;
      }
      done += static_cast<std::size_t>(w);
    }
  }

 private:
  char buf_[1024];
  std::size_t n_ = 0;
};
}  // namespace

// The fork-aware locks alive, in a list never destroyed (locks of static
// objects leave it at exit) and not taken from the allocator (a lock may be
// made where the allocator must not be entered).
//
// The list's mutex is held briefly by whoever lists or delists a lock, and
// by the forking thread from its preparation to the end of the fork. While
// the forking thread holds it, a lock made elsewhere is pushed onto the
// lock-free queue of arrivals instead of waiting (its maker may be inside a
// short section the fork waits for); the holder of the mutex moves the
// arrivals into the list. Once the preparation holds every short lock it
// closes the queue: a lock made after that waits for the fork to end (no
// short section is under way then, so nothing the fork waits for waits for
// it). Whatever the forking thread itself lists or delists while it holds
// the list (from a lock's own fork step) goes straight into or out of the
// list, without its mutex.
struct ForkAwareLockList {
  std::mutex mutex;
  std::atomic<std::thread::id> owner{};  // the thread that holds mutex, when it walks
  ForkAwareLock* first = nullptr;
  std::size_t size = 0;
  std::atomic<ForkAwareLock*> arrivals{nullptr};
  // A walk under way: the lock it visits next, and where the preparation's
  // first pass began (locks listed since then sit before it).
  ForkAwareLock* cursor = nullptr;
  ForkAwareLock* walkStart = nullptr;
  std::atomic<std::size_t> retries{0};
  std::atomic<std::size_t> givenUp{0};
  std::atomic<void (*)() noexcept> foundation{nullptr};

  // The queue's mark once closed (never a lock's address).
  static ForkAwareLock* closed() noexcept { return reinterpret_cast<ForkAwareLock*>(std::uintptr_t{1}); }

  static ForkAwareLockList& get() {
    alignas(ForkAwareLockList) static unsigned char storage[sizeof(ForkAwareLockList)];
    static auto* const list = new (storage) ForkAwareLockList();
    return *list;
  }

  bool ownedHere() const noexcept { return owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  // With mutex held (or as its owner).
  void insert(ForkAwareLock* lock) noexcept {
    lock->prev_ = nullptr;
    lock->next_ = first;
    if (first != nullptr) first->prev_ = lock;
    first = lock;
    ++size;
  }
  void unlink(ForkAwareLock* lock) noexcept {
    if (cursor == lock) cursor = lock->next_;
    if (walkStart == lock) walkStart = lock->next_;
    if (lock->prev_ != nullptr) lock->prev_->next_ = lock->next_;
    else first = lock->next_;
    if (lock->next_ != nullptr) lock->next_->prev_ = lock->prev_;
    lock->prev_ = lock->next_ = nullptr;
    --size;
  }
  // Moves the arrivals into the list; with `close`, the queue is closed
  // after them.
  void takeArrivals(bool close) noexcept {
    auto* head = arrivals.load(std::memory_order_acquire);
    if (head == closed()) return;
    head = arrivals.exchange(close ? closed() : nullptr, std::memory_order_acq_rel);
    while (head != nullptr && head != closed()) {
      auto* next = head->next_;
      head->arriving_ = false;
      insert(head);
      head = next;
    }
  }
  void reopen() noexcept {
    auto* mark = closed();
    arrivals.compare_exchange_strong(mark, nullptr, std::memory_order_acq_rel);
  }

  void enlist(ForkAwareLock* lock) noexcept {
    if (lock->listed_) return;
    lock->listed_ = true;
    if (ownedHere()) {
      insert(lock);
      return;
    }
    if (mutex.try_lock()) {
      takeArrivals(false);
      insert(lock);
      mutex.unlock();
      return;
    }
    auto* head = arrivals.load(std::memory_order_acquire);
    while (head != closed()) {
      lock->arriving_ = true;
      lock->next_ = head;
      if (arrivals.compare_exchange_weak(head, lock, std::memory_order_acq_rel)) return;
    }
    lock->arriving_ = false;
    lock->next_ = nullptr;
    std::lock_guard g(mutex);
    takeArrivals(false);
    insert(lock);
  }

  void delist(ForkAwareLock* lock) noexcept {
    if (ownedHere()) {
      if (lock->arriving_) takeArrivals(false);
      unlink(lock);
      return;
    }
    std::lock_guard g(mutex);
    takeArrivals(false);
    unlink(lock);
  }

  std::size_t count() noexcept {
    std::lock_guard g(mutex);
    takeArrivals(false);
    return size;
  }

  // Takes a short-hold lock for the fork, waiting a little while it is
  // busy; false when it stays busy (or, on the last attempt, true with the
  // lock given up).
  bool holdOrWait(ForkAwareLock* lock, bool lastAttempt) noexcept {
    if (lock->holdForFork()) return true;
    retries.fetch_add(1, std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    do {
      std::this_thread::yield();
      if (lock->holdForFork()) return true;
    } while (std::chrono::steady_clock::now() < until);
    if (!lastAttempt) return false;
    givenUp.fetch_add(1, std::memory_order_relaxed);
    lock->givenUp_ = true;
    return true;
  }

  void releaseShortHolds() noexcept {
    for (auto* lock = first; lock != nullptr; lock = cursor) {
      cursor = lock->next_;
      lock->releaseAfterFork();
      lock->givenUp_ = false;
    }
    cursor = nullptr;
  }
  void release() noexcept {
    walkStart = nullptr;
    owner.store(std::thread::id(), std::memory_order_relaxed);
    reopen();
    mutex.unlock();
  }

  // The forking thread takes the list, then every short-hold lock on it,
  // and holds them to the end of the fork. A walk goes through the list
  // once (linear in the locks listed), then closes the queue of arrivals
  // and takes the locks listed meanwhile. False when a lock stayed busy:
  // the list and every lock taken are free again, for the caller to
  // retry. On the last attempt a lock still busy is given up instead.
  bool prepare(bool lastAttempt) noexcept {
    mutex.lock();
    owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    takeArrivals(false);
    walkStart = first;
    bool held = true;
    for (auto* lock = first; held && lock != nullptr; lock = cursor) {
      cursor = lock->next_;
      held = holdOrWait(lock, lastAttempt);
    }
    if (held) {
      takeArrivals(true);
      for (auto* lock = first; held && lock != walkStart; lock = cursor) {
        cursor = lock->next_;
        held = holdOrWait(lock, lastAttempt);
      }
    }
    cursor = nullptr;
    if (held) return true;
    releaseShortHolds();
    release();
    return false;
  }
  void parent() noexcept {
    releaseShortHolds();
    release();
  }
  void child() noexcept {
    if (auto* reset = foundation.load(std::memory_order_acquire)) reset();
    for (auto* lock = first; lock != nullptr; lock = cursor) {
      cursor = lock->next_;
      lock->resetInForkedChild();
      if (lock->givenUp_) tellGivenUp(*lock);
    }
    cursor = nullptr;
    releaseShortHolds();
    release();
    // What the resets left to do, now that no hold of the fork remains.
    const std::size_t n = childNotices;
    childNotices = 0;
    for (std::size_t i = 0; i < n && i < kChildNotices; ++i) childNotice[i].fn(childNotice[i].arg);
  }
  // In the child, on its one thread, with every short lock still held:
  // written straight to standard error (a log line would need the
  // logger's locks).
  static void tellGivenUp(const ForkAwareLock& lock) noexcept {
    Text t;
    t.add("drosk: forked child ").number(static_cast<std::uint64_t>(getpid()));
    t.add(": the fork went on without ").lockName(lock);
    t.add(", which a thread of the parent was inside for all of ");
    t.number(static_cast<std::uint64_t>(ForkAwareLock::kShortHoldWait.count())).add(" ms");
    if (lock.poisoned())
      t.add("; what it guards may be half-changed, so this child ends at its first use of it\n");
    else
      t.add("; the child repairs it and goes on\n");
    t.write();
  }

  // Recorded by the resets in the child, on its one thread.
  struct ChildNotice {
    void (*fn)(void*) noexcept;
    void* arg;
  };
  static constexpr std::size_t kChildNotices = 32;
  ChildNotice childNotice[kChildNotices]{};
  std::size_t childNotices = 0;
};
DROSK_MAKE_AT_LOAD(ForkAwareLockList::get());

void ForkAwareLock::afterForkChildStep(void (*fn)(void* arg) noexcept, void* arg) noexcept {
  auto& list = ForkAwareLockList::get();
  if (list.childNotices < ForkAwareLockList::kChildNotices) list.childNotice[list.childNotices] = {fn, arg};
  ++list.childNotices;
}

void ForkAwareLock::enlist() noexcept { ForkAwareLockList::get().enlist(this); }

ForkAwareLock::~ForkAwareLock() { delist(); }

void ForkAwareLock::delist() noexcept {
  // Listed or delisted only by its owner, before it goes: a lock that was
  // never listed (or has left) leaves without the list's mutex.
  if (!listed_) return;
  listed_ = false;
  ForkAwareLockList::get().delist(this);
}

void ForkAwareLock::usedPoisoned() const noexcept {
  Text t;
  t.add("drosk: fatal: forked child ").number(static_cast<std::uint64_t>(getpid())).add(": ").lockName(*this);
  t.add(" is taken, but a thread of the parent was inside it at the fork (the fork went on without it after ");
  t.number(static_cast<std::uint64_t>(kShortHoldWait.count()));
  t.add(" ms): what it guards may be half-changed, so the child ends here\n");
  t.write();
  std::abort();
}

namespace {
std::atomic<unsigned> gNextSectionStripe{0};
thread_local unsigned tSectionStripe = 0;  // 1 + the calling thread's stripe, once it has one
}  // namespace

unsigned ForkAwareSection::enter() noexcept {
  checkUsable();
  unsigned stripe = tSectionStripe;
  if (stripe == 0) [[unlikely]] {
    stripe = 1 + gNextSectionStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    tSectionStripe = stripe;
  }
  --stripe;
  auto& word = stripes_[stripe].word;
  std::uint32_t v = word.load(std::memory_order_relaxed);
  for (;;) {
    if ((v & kClosed) != 0) {
      if (closer_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return kStripes;
      word.wait(v, std::memory_order_relaxed);
      v = word.load(std::memory_order_relaxed);
      continue;
    }
    if (word.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed)) return stripe;
  }
}

void ForkAwareSection::leave(unsigned stripe) noexcept {
  if (stripe < kStripes) stripes_[stripe].word.fetch_sub(1, std::memory_order_release);
}

// Closes every stripe that nobody is inside; when one is busy, opens
// again those it closed (a thread may wait there).
bool ForkAwareSection::holdForFork() noexcept {
  closer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  for (unsigned i = 0; i < kStripes; ++i) {
    std::uint32_t empty = 0;
    if (stripes_[i].word.compare_exchange_strong(empty, kClosed, std::memory_order_acquire)) continue;
    for (unsigned j = 0; j < i; ++j) {
      stripes_[j].word.store(0, std::memory_order_release);
      stripes_[j].word.notify_all();
    }
    closer_.store(std::thread::id(), std::memory_order_relaxed);
    return false;
  }
  heldForFork_ = true;
  return true;
}

void ForkAwareSection::releaseAfterFork() noexcept {
  if (!heldForFork_) return;
  heldForFork_ = false;
  closer_.store(std::thread::id(), std::memory_order_relaxed);
  for (auto& s : stripes_) {
    s.word.store(0, std::memory_order_release);
    s.word.notify_all();
  }
}

// Held by the fork: nobody else was inside. Given up: threads the child
// lacks were inside, one perhaps holding the runtime's own lock, which
// this child would wait on for ever.
void ForkAwareSection::resetInForkedChild() noexcept {
  if (heldForFork_) return;
  for (auto& s : stripes_) s.word.store(0, std::memory_order_relaxed);
  lostHoldUnrepaired();
}

ForkAwareSection& runtimeLocaleSection() noexcept {
  alignas(ForkAwareSection) static unsigned char storage[sizeof(ForkAwareSection)];
  static auto* const section = new (storage) ForkAwareSection();
  return *section;
}
DROSK_MAKE_AT_LOAD(runtimeLocaleSection());

std::size_t ForkAwareLock::forkRetries() noexcept {
  return ForkAwareLockList::get().retries.load(std::memory_order_relaxed);
}

std::size_t ForkAwareLock::forkLocksGivenUp() noexcept {
  return ForkAwareLockList::get().givenUp.load(std::memory_order_relaxed);
}

std::size_t ForkAwareLock::liveCount() noexcept { return ForkAwareLockList::get().count(); }

void setForkChildFoundation(void (*reset)() noexcept) noexcept {
  ForkAwareLockList::get().foundation.store(reset, std::memory_order_release);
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
DROSK_MAKE_AT_LOAD(ForkHookListSingleton::get());

// A thread in a short section is a few steps from its end: the first
// retries only yield, later ones sleep a little, so that a fork beside a
// busy thread neither spins nor waits long. Past the bound the last
// attempt goes on without the locks that stay busy.
void prepareProcess() {
  const auto giveUpAt = std::chrono::steady_clock::now() + detail::ForkAwareLock::kShortHoldWait;
  detail::tForkGiveUpAt = giveUpAt;
  for (unsigned attempt = 0;; ++attempt) {
    ForkHookListSingleton::get().prepare();
    const bool last = std::chrono::steady_clock::now() >= giveUpAt;
    if (detail::ForkAwareLockList::get().prepare(last)) {
      detail::tForkGiveUpAt = std::chrono::steady_clock::time_point::max();
      return;
    }
    ForkHookListSingleton::get().parent();
    if (attempt < 16) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::microseconds(attempt < 256 ? 50 : 1000));
  }
}
void parentOfProcess() {
  detail::ForkAwareLockList::get().parent();
  ForkHookListSingleton::get().parent();
}
// The process's place in its line of forks: how many forks lie between it
// and the first process, the thread that made the last one and since which
// generation that same thread made every fork. Written only in a child, on
// its one thread, before anything else of the child runs.
std::atomic<std::uint64_t> gForkGeneration{0};
std::atomic<std::uint64_t> gForkerSince{0};
pthread_t gForker{};

void noteForkInChild() noexcept {
  const pthread_t self = pthread_self();
  const std::uint64_t from = gForkGeneration.load(std::memory_order_relaxed);
  // The same thread forked again: what it stamped before its last fork is
  // still its own. Any other thread: only what it stamped in the parent.
  if (from == 0 || !pthread_equal(gForker, self)) gForkerSince.store(from, std::memory_order_relaxed);
  gForker = self;
  gForkGeneration.store(from + 1, std::memory_order_release);
}

void childOfProcess() {
  noteForkInChild();
  detail::ForkAwareLockList::get().child();
  ForkHookListSingleton::get().child();
}

// Installs the hooks at load time.
const struct ForkHooksStaticInit {
  ForkHooksStaticInit() { ForkHooks::init(); }
} gForkHooksStaticInit;

}  // namespace

ThreadStamp ThreadStamp::here() noexcept {
  ThreadStamp s;
  s.thread_ = pthread_self();
  s.generation_ = gForkGeneration.load(std::memory_order_acquire);
  s.set_ = true;
  return s;
}

bool ThreadStamp::threadHere() const noexcept {
  if (!set_) return false;
  const std::uint64_t now = gForkGeneration.load(std::memory_order_acquire);
  if (generation_ == now) return true;
  return pthread_equal(thread_, gForker) && gForkerSince.load(std::memory_order_relaxed) <= generation_;
}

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

std::chrono::steady_clock::time_point ForkHooks::giveUpTime() noexcept { return detail::tForkGiveUpAt; }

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
