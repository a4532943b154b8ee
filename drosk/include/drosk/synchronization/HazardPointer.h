// Hazard pointers: a reader publishes the address it is about to use in a
// hazard record; a writer that unlinks an object retires it to a domain,
// which frees retired objects in batches, only those no record holds.
// Objects may belong to a cohort, whose owner frees all of them when it
// goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "drosk/Function.h"
#include "drosk/concurrency/AtomicGrowArray.h"
#include "drosk/system/AtFork.h"

namespace drosk {

class hazard_domain;
class hazard_obj_cohort;
class hazard_obj;
struct HazardCohortTestPeer;

struct HazardRecArrayPolicy;

class alignas(64) hazard_rec {
 public:
  const void* hazard() const noexcept { return hazard_.load(std::memory_order_acquire); }
  void reset_hazard(const void* p = nullptr) noexcept { hazard_.store(p, std::memory_order_release); }
  hazard_domain* domain() const noexcept { return domain_; }

 private:
  friend class hazard_domain;
  friend struct HazardRecArrayPolicy;
  friend class hazard_tc;
  friend class HazardPointer;
  std::atomic<const void*> hazard_{nullptr};
  hazard_domain* domain_ = nullptr;
  hazard_rec* next_avail_ = nullptr;
};

// Builds a domain's records in its growable array, one cache line each.
struct HazardRecArrayPolicy {
  hazard_domain* domain = nullptr;
  static constexpr std::size_t align() noexcept { return 64; }
  hazard_rec* construct(void* where) noexcept {
    auto* rec = ::new (where) hazard_rec();
    rec->domain_ = domain;
    return rec;
  }
  void destroy(hazard_rec*) noexcept {}  // records hold nothing to free
};

struct hazard_obj_list {
  hazard_obj* head = nullptr;
  hazard_obj* tail = nullptr;
  std::int32_t count = 0;
  void push(hazard_obj* obj) noexcept;
  void splice(hazard_obj_list& other) noexcept;
};

// The base of every retirable object.
class hazard_obj {
 public:
  using ReclaimFn = void (*)(hazard_obj*, hazard_obj_list&);

  hazard_obj() noexcept : next_(this) {}
  hazard_obj(const hazard_obj&) noexcept : next_(this) {}
  hazard_obj& operator=(const hazard_obj&) noexcept { return *this; }

  // Puts the object in the cohort (before it is retired).
  void set_cohort_tag(hazard_obj_cohort* cohort) noexcept {
    cohort_tag_ = reinterpret_cast<std::uintptr_t>(cohort) | 1;
  }
  hazard_obj_cohort* cohort() const noexcept {
    return reinterpret_cast<hazard_obj_cohort*>(cohort_tag_ & ~std::uintptr_t(1));
  }
  std::uintptr_t cohort_tag() const noexcept { return cohort_tag_; }
  hazard_obj* next() const noexcept { return next_; }

 protected:
  ~hazard_obj() = default;
  void pre_retire(ReclaimFn reclaim) noexcept;
  void push_obj(hazard_domain& domain);

 private:
  friend class hazard_domain;
  friend class hazard_obj_cohort;
  friend struct hazard_obj_list;
  ReclaimFn reclaim_ = nullptr;
  hazard_obj* next_;
  std::uintptr_t cohort_tag_ = 0;
};

// Objects of type T, destroyed with D once no hazard holds them.
template <class T, class D = std::default_delete<T>>
class hazard_obj_base : public hazard_obj {
 public:
  void retire(D deleter = {});
  void retire(hazard_domain& domain, D deleter = {});
};

// Reference-counted objects whose immutable links keep their descendants
// alive: an object reachable from a protected ancestor is not freed. The
// count holds the owners beyond the first. A parent's link adds one
// (acquire_link_safe, before the link is published); retiring, or
// release_ref, gives one up, and the last owner frees the object after
// releasing the links it holds. T names its descendants with
//   template <class Push> void push_links(Push&& push) { push(child); }
template <class T, class D = std::default_delete<T>>
class hazard_obj_base_linked : public hazard_obj {
 public:
  void acquire_link_safe() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // Gives up one owner once no hazard holds the object.
  void retire();
  void retire(hazard_domain& domain) {
    pre_retire(&reclaim);
    push_obj(domain);
  }
  // Gives up one owner now: for an owner that knows no reader can reach
  // the object any more.
  void release_ref() { release(static_cast<T*>(this)); }
  std::uint64_t ref_count() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  // Whether the caller was the last owner.
  static bool release_one(hazard_obj_base_linked* o) noexcept {
    std::uint64_t c = o->count_.load(std::memory_order_acquire);
    while (c != 0) {
      if (o->count_.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel, std::memory_order_acquire))
        return false;
    }
    return true;
  }
  // An explicit stack, so that long chains do not recurse.
  static void release(T* obj) {
    if (!release_one(obj)) return;
    std::vector<T*> last{obj};
    while (!last.empty()) {
      T* o = last.back();
      last.pop_back();
      o->push_links([&](T* child) {
        if (child && release_one(child)) last.push_back(child);
      });
      D()(o);
    }
  }
  static void reclaim(hazard_obj* obj, hazard_obj_list&) {
    release(static_cast<T*>(static_cast<hazard_obj_base_linked*>(obj)));
  }

  std::atomic<std::uint64_t> count_{0};
};

// A group of retired objects that its owner reclaims when it goes away.
class hazard_obj_cohort {
 public:
  hazard_obj_cohort() noexcept = default;
  hazard_obj_cohort(const hazard_obj_cohort&) = delete;
  hazard_obj_cohort& operator=(const hazard_obj_cohort&) = delete;
  ~hazard_obj_cohort();

  void push_obj(hazard_obj* obj);
  void shutdown_and_reclaim();
  bool pushed_to_domain() const noexcept { return pushed_to_domain_; }

  static constexpr std::int32_t kThreshold = 20;

 private:
  friend class hazard_domain;
  friend struct HazardCohortTestPeer;
  void check_threshold_push();
  void push_safe_obj(hazard_obj* obj) noexcept;
  void reclaim_list(hazard_obj* head);
  void reclaim_safe_list();

  std::atomic<hazard_obj*> head_{nullptr};
  std::atomic<hazard_obj*> tail_{nullptr};
  std::atomic<std::int32_t> count_{0};
  std::atomic<bool> active_{true};
  std::atomic<bool> pushed_to_domain_{false};
  std::atomic<hazard_obj*> safe_{nullptr};
};

class hazard_domain {
 public:
  static constexpr int kNumShards = 8;
  static constexpr std::int32_t kRcountThreshold = 1000;
  static constexpr std::int64_t kSyncTimePeriod = 2'000'000'000;  // ns
  static constexpr int kMultiplier = 2;

  // Takes the reclamation task; returns whether it took it.
  using ExecutorHook = bool (*)(Function<void()>&);
  static bool no_executor(Function<void()>&) noexcept { return false; }

  explicit hazard_domain(bool isDefault = false) noexcept : is_default_(isDefault) {}
  hazard_domain(const hazard_domain&) = delete;
  hazard_domain& operator=(const hazard_domain&) = delete;
  ~hazard_domain();

  // Up to n records chained through their free links.
  hazard_rec* acquire_hprecs(int n);
  void release_hprec(hazard_rec* rec) noexcept { push_available_hprecs(rec, rec); }
  void push_available_hprecs(hazard_rec* head, hazard_rec* tail) noexcept;

  void push_list(hazard_obj_list& list);
  void cleanup_cohort_tag(const hazard_obj_cohort* cohort);

  std::int32_t rcount() const noexcept { return count_.load(std::memory_order_acquire); }
  std::int32_t hcount() const noexcept { return hcount_.load(std::memory_order_acquire); }
  std::int64_t due_time() const noexcept { return due_time_.load(std::memory_order_acquire); }
  void set_due_time(std::int64_t t) noexcept { due_time_.store(t, std::memory_order_release); }
  void set_executor_hook(ExecutorHook hook) noexcept { executor_hook_ = hook; }
  // Frees every retired object without looking at hazards.
  void reclaim_all_objects();

  static std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  friend class hazard_tc;
  friend struct HazardDomainTestPeer;
  struct TaggedList {
    std::atomic<std::uintptr_t> head{0};  // bit 0: lock
    std::atomic<std::uint64_t> owner{0};
    std::int32_t reentrance = 0;
    // The holder's step, for a forked child whose holder is lost: the list
    // it took, whole until the holder starts to walk it (walking).
    std::atomic<hazard_obj*> taken{nullptr};
    std::atomic<bool> walking{false};
    hazard_obj* pop_all_lock() noexcept;
    void push_unlock(hazard_obj* keepHead, hazard_obj* keepTail) noexcept;
    void push_keep_lock(hazard_obj* head, hazard_obj* tail) noexcept;
  };

  hazard_rec* try_pop_available_hprecs(int n, int& got) noexcept;
  hazard_rec* create_new_hprec();
  void check_threshold_and_reclaim();
  std::int32_t check_count_threshold() noexcept;
  void schedule_reclamation(std::int32_t count);
  void do_reclamation(std::int32_t count);
  template <class F>
  void for_each_rec(F f) const;
  void resetInForkedChild(std::uint64_t forkingThread) noexcept;

  // Records never move; readers walk them while others add more.
  mutable atomic_grow_array<hazard_rec, HazardRecArrayPolicy> recs_{HazardRecArrayPolicy{this}};
  std::atomic<std::uintptr_t> avail_{0};  // bit 0: lock
  std::atomic<std::int32_t> hcount_{0};
  std::atomic<std::int16_t> num_reclaims_{0};
  bool shutdown_ = false;
  std::atomic<hazard_obj*> untagged_[kNumShards] = {};
  TaggedList tagged_[kNumShards];
  std::atomic<std::int32_t> count_{0};
  std::atomic<std::int64_t> due_time_{0};
  ExecutorHook executor_hook_ = &hazard_domain::no_executor;
  std::atomic<std::int32_t> backlog_{0};
  bool is_default_;

  // The lock bits a forked child repairs (the tagged lists', the free
  // records'): their holders are lost with their threads. Last, so that it
  // leaves the fork-aware list before anything it touches goes.
  class ForkChildReset final : public detail::ForkAwareLock {
   public:
    explicit ForkChildReset(hazard_domain& domain) noexcept : domain_(domain) { enlist(); }
    ~ForkChildReset() override { delist(); }
    void leave() noexcept { delist(); }
    // Only notes the forking thread, whose own holds the child keeps.
    bool holdForFork() noexcept override;
    void resetInForkedChild() noexcept override { domain_.resetInForkedChild(forkingThread_); }

   private:
    hazard_domain& domain_;
    std::uint64_t forkingThread_ = 0;
  };
  ForkChildReset forkChildReset_{*this};
};

hazard_domain& default_hazard_domain();
// Whether the default domain offers reclamation to its executor hook: the
// process flag drosk_hazard_use_executor (default true).
bool hazard_use_executor() noexcept;

namespace detail {
// Runs a reclamation task now, or after the one already running on this
// thread: nested reclamation is queued instead of recursing.
void hazard_inline_executor_add(Function<void()> task) noexcept;
}  // namespace detail

// The calling thread's cache of records of the default domain.
class hazard_tc {
 public:
  static constexpr std::uint32_t kMinCapacity = 16;
  static constexpr int kDecayPeriod = 1024;

  static hazard_tc& instance();
  ~hazard_tc();

  std::uint32_t count() const noexcept { return count_; }
  std::uint32_t capacity() const noexcept { return capacity_; }
  hazard_rec* try_get() noexcept { return count_ > 0 ? entries_[--count_] : nullptr; }
  void put(hazard_rec* rec);
  void fill(std::uint32_t n);
  void evict(std::uint32_t n) noexcept;
  hazard_rec* entry(std::uint32_t i) const noexcept { return entries_[i]; }

 private:
  hazard_tc() = default;
  void try_put_slow(hazard_rec* rec);
  void decay() noexcept;
  void shrink_to(std::uint32_t count, std::uint32_t slots) noexcept;
  void release_hprecs(std::uint32_t from, std::uint32_t to) noexcept;
  void grow(std::uint32_t slots);

  std::uint32_t count_ = 0;
  std::uint32_t watermark_ = 0;
  std::int32_t ops_since_decay_ = 0;
  std::uint32_t capacity_ = 0;
  std::unique_ptr<hazard_rec*[]> entries_;
};

// One record, taken from the thread cache (default domain) or the domain.
class HazardPointer {
 public:
  HazardPointer() noexcept = default;
  explicit HazardPointer(hazard_domain& domain);
  HazardPointer(HazardPointer&& o) noexcept : rec_(std::exchange(o.rec_, nullptr)) {}
  HazardPointer& operator=(HazardPointer&& o) noexcept {
    if (this != &o) {
      release();
      rec_ = std::exchange(o.rec_, nullptr);
    }
    return *this;
  }
  ~HazardPointer() { release(); }

  bool empty() const noexcept { return rec_ == nullptr; }

  // Publishes src's value until two loads agree; the object stays valid
  // until reset_protection.
  template <class T>
  T* protect(const std::atomic<T*>& src) noexcept {
    T* p = src.load(std::memory_order_relaxed);
    for (;;) {
      rec_->reset_hazard(p);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      T* again = src.load(std::memory_order_acquire);
      if (again == p) return p;
      p = again;
    }
  }
  void reset_protection(const void* p = nullptr) noexcept { rec_->reset_hazard(p); }

 private:
  void release() noexcept;
  hazard_rec* rec_ = nullptr;
};

HazardPointer make_hazard_pointer(hazard_domain& domain = default_hazard_domain());

template <class T, class D>
void hazard_obj_base<T, D>::retire(D) {
  retire(default_hazard_domain());
}

template <class T, class D>
void hazard_obj_base<T, D>::retire(hazard_domain& domain, D) {
  pre_retire([](hazard_obj* obj, hazard_obj_list&) { D()(static_cast<T*>(static_cast<hazard_obj_base*>(obj))); });
  push_obj(domain);
}

template <class T, class D>
void hazard_obj_base_linked<T, D>::retire() {
  retire(default_hazard_domain());
}

}  // namespace drosk
