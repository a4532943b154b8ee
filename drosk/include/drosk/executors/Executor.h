// Executors: things that accept a function of no arguments and run it
// later on some thread, the keep-alive token through which callers hold
// one, the two executors that run work on the calling thread, the
// interfaces an event loop implements, and the per-thread record of
// whether blocking is forbidden.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "drosk/Function.h"

namespace drosk {

class RequestContext;
class IoLoop;

template <class ExecutorT>
class ExecutorKeepAlive;

class Executor {
 public:
  using Func = Function<void()>;
  using KeepAlive = ExecutorKeepAlive<Executor>;

  virtual ~Executor() = default;

  virtual void add(Func f) = 0;
  // Throws std::runtime_error unless the executor has priorities.
  virtual void addWithPriority(Func f, std::int8_t priority);
  virtual std::uint8_t getNumPriorities() const { return 1; }

  // Called from inside a catch-all handler: logs the current exception at
  // ERROR under the executor's name and swallows it.
  static void invokeCatchingExnsLog(std::string_view executorName) noexcept;

 protected:
  template <class>
  friend class ExecutorKeepAlive;
  // False: the executor does not count keep-alives (the default).
  virtual bool keepAliveAcquire() noexcept { return false; }
  // Only executors that count keep-alives are ever asked to release one;
  // reaching this default ends the process.
  virtual void keepAliveRelease();
  // A counted token carries the mark its executor gave at its making
  // (keepAliveMarked), and a marked one is given back here: an executor
  // that changes its mark (an event loop does in a forked child) tells
  // the tokens made before the change from its own.
  virtual bool keepAliveMarked() const noexcept { return false; }
  virtual void keepAliveReleaseMarked() { keepAliveRelease(); }
};

// One word: the executor pointer with three flag bits. Bit 0 (not
// counted): the executor did not count this token. Bit 1 (alias): the
// token owns no count. Releasing a token with either bit does nothing.
// Bit 2 (marked): a counted token made while its executor's mark was set.
template <class ExecutorT = Executor>
class ExecutorKeepAlive {
 public:
  static constexpr std::uintptr_t kNotCounted = 1;
  static constexpr std::uintptr_t kAlias = 2;
  static constexpr std::uintptr_t kFlagMask = 3;
  static constexpr std::uintptr_t kMarked = 4;
  static constexpr std::uintptr_t kBitsMask = 7;

  ExecutorKeepAlive() noexcept = default;
  // Asks the executor for a count.
  explicit ExecutorKeepAlive(ExecutorT* executor) noexcept : word_(acquireWord(executor)) {}
  ~ExecutorKeepAlive() { reset(); }

  ExecutorKeepAlive(ExecutorKeepAlive&& o) noexcept : word_(std::exchange(o.word_, 0)) {}
  ExecutorKeepAlive& operator=(ExecutorKeepAlive&& o) noexcept {
    if (this != &o) {
      reset();
      word_ = std::exchange(o.word_, 0);
    }
    return *this;
  }
  ExecutorKeepAlive(const ExecutorKeepAlive& o) noexcept : word_(copyWord(o.word_)) {}
  ExecutorKeepAlive& operator=(const ExecutorKeepAlive& o) noexcept {
    if (this != &o) {
      reset();
      word_ = copyWord(o.word_);
    }
    return *this;
  }
  template <class Other>
    requires(std::is_convertible_v<Other*, ExecutorT*> && !std::is_same_v<Other, ExecutorT>)
  ExecutorKeepAlive(ExecutorKeepAlive<Other>&& o) noexcept  // NOLINT(google-explicit-constructor)
      : word_(o.releaseWord()) {}

  // Wraps a token without asking the executor: the caller vouches for it.
  static ExecutorKeepAlive fromWord(std::uintptr_t word) noexcept {
    ExecutorKeepAlive k;
    k.word_ = word;
    return k;
  }

  ExecutorT* get() const noexcept { return reinterpret_cast<ExecutorT*>(word_ & ~kBitsMask); }
  ExecutorT* operator->() const noexcept { return get(); }
  ExecutorT& operator*() const noexcept { return *get(); }
  explicit operator bool() const noexcept { return get() != nullptr; }
  std::uintptr_t word() const noexcept { return word_; }
  bool isNotCounted() const noexcept { return (word_ & kNotCounted) != 0; }
  bool isAlias() const noexcept { return (word_ & kAlias) != 0; }

  void reset() noexcept {
    const std::uintptr_t w = std::exchange(word_, 0);
    if ((w & ~kBitsMask) == 0 || (w & kFlagMask) != 0) return;
    Executor* e = static_cast<Executor*>(reinterpret_cast<ExecutorT*>(w & ~kBitsMask));
    if ((w & kMarked) != 0) e->keepAliveReleaseMarked();
    else e->keepAliveRelease();
  }
  std::uintptr_t releaseWord() noexcept { return std::exchange(word_, 0); }
  ExecutorKeepAlive copy() const noexcept { return ExecutorKeepAlive(*this); }

  // Hands work taking the token to the executor. The function given to the
  // executor owns the token and the work: dropping it unrun releases both.
  template <class F>
  void add(F&& f) && {
    ExecutorT* e = get();
    e->add([ka = std::move(*this), f = std::forward<F>(f)]() mutable { f(std::move(ka)); });
  }

 private:
  template <class>
  friend class ExecutorKeepAlive;

  static std::uintptr_t acquireWord(ExecutorT* e) noexcept {
    static_assert(alignof(ExecutorT) > kBitsMask, "the flag bits need the executor's alignment");
    if (!e) return 0;
    Executor* ex = static_cast<Executor*>(e);
    if (!ex->keepAliveAcquire()) return reinterpret_cast<std::uintptr_t>(e) | kNotCounted;
    return reinterpret_cast<std::uintptr_t>(e) | (ex->keepAliveMarked() ? kMarked : 0);
  }
  static std::uintptr_t copyWord(std::uintptr_t w) noexcept {
    if (w & kNotCounted) return w & ~kAlias;
    if ((w & ~kBitsMask) == 0) return 0;
    return acquireWord(reinterpret_cast<ExecutorT*>(w & ~kBitsMask));
  }

  std::uintptr_t word_ = 0;
};

template <class ExecutorT>
ExecutorKeepAlive<ExecutorT> getKeepAliveToken(ExecutorT* executor) noexcept {
  return ExecutorKeepAlive<ExecutorT>(executor);
}
template <class ExecutorT>
ExecutorKeepAlive<ExecutorT> getKeepAliveToken(ExecutorT& executor) noexcept {
  return ExecutorKeepAlive<ExecutorT>(&executor);
}

// Interfaces the event loop implements.
class DrivableExecutor : public virtual Executor {
 public:
  virtual void drive() = 0;
};

class IOExecutor : public virtual Executor {
 public:
  virtual IoLoop* getIoLoop() = 0;
};

// Runs work in the order it was added.
class SequencedExecutor : public virtual Executor {};

class ScheduledExecutor : public virtual Executor {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual void scheduleAt(Func&& f, TimePoint t);
  virtual TimePoint now() { return std::chrono::steady_clock::now(); }
};

// Marks executors that run work on the calling thread.
class InlineLikeExecutor : public virtual Executor {};

// Runs every function at once on the calling thread.
class InlineExecutor : public InlineLikeExecutor {
 public:
  static InlineExecutor& instance() noexcept {
    InlineExecutor* e = cache.load(std::memory_order_acquire);
    return e ? *e : instance_slow();
  }
  void add(Func f) override { f(); }

 private:
  static InlineExecutor& instance_slow() noexcept;
  static std::atomic<InlineExecutor*> cache;
};

// Runs a function at once on the calling thread; work added from inside
// such a function waits in a per-thread queue and runs, in order and with
// the request context current when it was added, after the outer function
// returned. The stack never grows with the nesting depth.
class QueuedImmediateExecutor : public InlineLikeExecutor {
 public:
  struct Task {
    Func func;
    std::shared_ptr<RequestContext> context;
  };

  static QueuedImmediateExecutor& instance();
  void add(Func f) override;
};

// The innermost blocking guard's view of the thread.
struct ExecutorBlockingContext {
  bool blockingForbidden = false;
  bool terminateOnBlocking = false;
  Executor* executor = nullptr;
  std::string_view tag;
};

class ExecutorBlockingGuard {
 public:
  struct PermitTag {};
  struct TrackTag {};
  struct ProhibitTag {};

  explicit ExecutorBlockingGuard(PermitTag) noexcept;
  ExecutorBlockingGuard(TrackTag, Executor* executor, std::string_view tag) noexcept;
  ExecutorBlockingGuard(ProhibitTag, Executor* executor, std::string_view tag) noexcept;
  ~ExecutorBlockingGuard();
  ExecutorBlockingGuard(const ExecutorBlockingGuard&) = delete;
  ExecutorBlockingGuard& operator=(const ExecutorBlockingGuard&) = delete;

  struct Node {
    Node* prev = nullptr;
    ExecutorBlockingContext context;
  };

 private:
  void link() noexcept;
  Node node_;
};

// Present only while the innermost guard forbids blocking.
std::optional<ExecutorBlockingContext> getExecutorBlockingContext() noexcept;

}  // namespace drosk
