// Pools of costly codec contexts for reuse by the whole process: a shared,
// locked stack per context kind, fronted by per-CPU slots that each cache
// one idle context and are reached without a lock. Every context is reset
// before it is parked, so whoever takes it gets a clean one.
//
// Policies: Creator (returns a new T* or null), Deleter (frees), Resetter
// (cleans), Sizeof (memory of a T), and Callback, run by the shared pool at
// its first reuse and every 1024 reuses after, with a pointer to the
// stripe pool that owns it (or null).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/system/CacheLocality.h"

namespace drosk::compression {

class CompressionCoreLocalContextPoolBase {
 public:
  virtual ~CompressionCoreLocalContextPoolBase() = default;
  virtual void setSize(std::size_t n) = 0;
};

template <class T, class Creator, class Deleter, class Resetter, class Sizeof, class Callback>
class CompressionContextPool {
 public:
  class ReturnToPoolDeleter {
   public:
    explicit ReturnToPoolDeleter(CompressionContextPool* pool = nullptr) noexcept : pool_(pool) {}
    void operator()(T* t) const { pool_->add(std::unique_ptr<T, Deleter>(t)); }

   private:
    CompressionContextPool* pool_;
  };
  using Ref = std::unique_ptr<T, ReturnToPoolDeleter>;
  using Owned = std::unique_ptr<T, Deleter>;

  explicit CompressionContextPool(Callback callback = Callback()) : callback_(callback) {}

  Ref get() {
    std::unique_lock g(mutex_);
    if (stack_.empty()) {
      g.unlock();
      return Ref(create().release(), ReturnToPoolDeleter(this));
    }
    Owned t = std::move(stack_.back());
    stack_.pop_back();
    const auto reuse = reuses_++;
    g.unlock();
    if (!t) throw std::logic_error("Null entry found in the context pool");
    if ((reuse & 1023) == 0) callback_();
    return Ref(t.release(), ReturnToPoolDeleter(this));
  }
  void add(Owned t) {
    if (!t) return;
    Resetter()(t.get());
    std::lock_guard g(mutex_);
    stack_.push_back(std::move(t));
  }
  Owned create() {
    T* t = Creator()();
    if (!t) throw std::bad_alloc();
    created_.fetch_add(1);
    return Owned(t);
  }
  std::uint64_t created() const noexcept { return created_.load(); }
  std::size_t idle() const {
    std::lock_guard g(mutex_);
    return stack_.size();
  }
  Callback& callback() noexcept { return callback_; }

 private:
  Callback callback_;
  std::vector<Owned> stack_;
  std::uint64_t reuses_ = 0;
  // Held over one push or pop of the stack; a fork takes it, so a child
  // finds the stack whole and the lock free.
  mutable ShortForkAwareMutex mutex_;
  std::atomic<std::uint64_t> created_{0};
};

template <class T, class Creator, class Deleter, class Resetter, class Sizeof, class Callback>
class CompressionCoreLocalContextPool final : public CompressionCoreLocalContextPoolBase {
  using Shared = CompressionContextPool<T, Creator, Deleter, Resetter, Sizeof, Callback>;

 public:
  static constexpr std::size_t kMaxStripes = 256;

  class ReturnToPoolDeleter {
   public:
    explicit ReturnToPoolDeleter(CompressionCoreLocalContextPool* pool = nullptr) noexcept : pool_(pool) {}
    void operator()(T* t) const { pool_->store(t); }

   private:
    CompressionCoreLocalContextPool* pool_;
  };
  using Ref = std::unique_ptr<T, ReturnToPoolDeleter>;

  explicit CompressionCoreLocalContextPool(std::size_t stripes = 8) : stripes_(stripes), shared_(Callback(this)) {}
  ~CompressionCoreLocalContextPool() override { flushSlots(); }

  Ref get() {
    if (T* t = local().exchange(nullptr)) return Ref(t, ReturnToPoolDeleter(this));
    return Ref(shared_.get().release(), ReturnToPoolDeleter(this));
  }
  Ref getNull() { return Ref(nullptr, ReturnToPoolDeleter(this)); }

  void setSize(std::size_t n) override {
    if (n == 0) throw std::invalid_argument("CompressionCoreLocalContextPool must have at least 1 stripe");
    n = std::min(n, kMaxStripes);
    if (stripes_.exchange(n) != n) flushSlots();
  }
  std::size_t size() const noexcept { return stripes_.load(); }
  Shared& shared() noexcept { return shared_; }

 private:
  struct alignas(64) Slot {
    std::atomic<T*> ptr{nullptr};
  };

  std::atomic<T*>& local() {
    return slots_[CpuStripeSelector<>::current(stripes_.load())].ptr;
  }
  void store(T* t) {
    if (!t) return;
    Resetter()(t);
    if (T* previous = local().exchange(t)) shared_.add(typename Shared::Owned(previous));
  }
  void flushSlots() {
    for (auto& s : slots_)
      if (T* t = s.ptr.exchange(nullptr)) shared_.add(typename Shared::Owned(t));
  }

  std::atomic<std::size_t> stripes_;
  Shared shared_;
  std::array<Slot, kMaxStripes> slots_{};
};

}  // namespace drosk::compression
