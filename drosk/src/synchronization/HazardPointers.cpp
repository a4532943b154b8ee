/*
 * Delays the reclaiming of retired objects until no hazard record points to them. Retired objects
 * collect in sharded domain lists, directly or in batches from a cohort, until a count or a time
 * limit starts a pass. The pass takes the lists, reads the hazards, then reclaims unprotected
 * untagged objects itself and hands tagged ones back to their cohort. Holders draw records from a
 * thread cache backed by the domain's free list. Bit 0 of a tagged shard's head, and of the free
 * list's head, is a lock bit, so the pointers stored there must be at least 2-byte aligned.
 */
#include "drosk/synchronization/HazardPointer.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <new>
#include <thread>

#include <gflags/gflags.h>

#include "../async/AsyncLog.h"
#include "drosk/ExceptionHolder.h"
#include "drosk/container/Chunked.h"
#include "drosk/system/ThreadId.h"
#include "drosk/system/MakeAtLoad.h"

DEFINE_bool(drosk_hazard_use_executor, true, "Use an executor for hazard-pointer asynchronous reclamation");

namespace drosk {

namespace {

std::uint64_t selfId() noexcept { return getOSThreadID(); }

// Logs on the first and every 10,000th occurrence.
bool everyTenThousand(std::atomic<std::uint64_t>& n) noexcept {
  return n.fetch_add(1, std::memory_order_relaxed) % 10000 == 0;
}

}  // namespace

bool hazard_use_executor() noexcept { return FLAGS_drosk_hazard_use_executor; }

// ---- lists and objects ----

void hazard_obj_list::push(hazard_obj* obj) noexcept {
  // Pushes at the front, so the tail is set by the first object alone and stays the last link,
  // ready for joining lists in constant time.
  obj->next_ = head;
  head = obj;
  if (!tail) tail = obj;
  ++count;
}

// Puts the other list in front of this one without walking either, and leaves the other empty so
// that its objects are not owned twice.
void hazard_obj_list::splice(hazard_obj_list& other) noexcept {
  if (!other.head) return;
  other.tail->next_ = head;
  head = other.head;
  if (!tail) tail = other.tail;
  count += other.count;
  other = hazard_obj_list{};
}

void hazard_obj::pre_retire(ReclaimFn reclaim) noexcept {
  // An object that links to itself is not yet retired. Pushing it onto a list changes the link, so
  // retiring the same object twice ends here.
  if (next_ != this) {
    async_detail::log('F', "drosk/synchronization/HazardObj", "Check failed: next_ == this (",
                      reinterpret_cast<std::uintptr_t>(next_), " vs. ", reinterpret_cast<std::uintptr_t>(this), ")");
    std::abort();
  }
  reclaim_ = reclaim;
}

void hazard_obj::push_obj(hazard_domain& domain) {
  if (cohort_tag_ == 0) {
    next_ = nullptr;
    hazard_obj_list list;
    list.push(this);
    domain.push_list(list);
  } else {
    cohort()->push_obj(this);
  }
}

// ---- cohort ----

hazard_obj_cohort::~hazard_obj_cohort() {
  if (active_) shutdown_and_reclaim();
}

void hazard_obj_cohort::push_obj(hazard_obj* obj) {
  // After shutdown nothing drains head_ again, so an object arriving now is reclaimed at once
  // instead of being queued.
  if (!active_) {
    obj->next_ = nullptr;
    reclaim_list(obj);
    return;
  }
  hazard_obj* h = head_.load(std::memory_order_acquire);
  do {
    obj->next_ = h;
  } while (!head_.compare_exchange_weak(h, obj, std::memory_order_acq_rel, std::memory_order_acquire));
  count_.fetch_add(1, std::memory_order_acq_rel);
  check_threshold_push();
  if (safe_.load(std::memory_order_acquire)) reclaim_safe_list();
}

void hazard_obj_cohort::check_threshold_push() {
  std::int32_t c = count_.load(std::memory_order_acquire);
  while (c >= kThreshold) {
    // Resetting the count to 0 picks the one thread that moves the batch; a failed exchange
    // reloads c and tests the threshold again. The count is raised after the push, so the list may
    // already have been emptied by another thread, hence the null check.
    if (!count_.compare_exchange_weak(c, 0, std::memory_order_acq_rel)) continue;
    hazard_obj* h = head_.exchange(nullptr, std::memory_order_acq_rel);
    if (!h) return;
    hazard_obj_list list;
    list.head = h;
    // push_list needs the tail and the count, which the lock-free stack does not keep, so the
    // chain is walked once.
    for (hazard_obj* o = h; o; o = o->next_) {
      list.tail = o;
      ++list.count;
    }
    // Set for tagged objects so that shutdown knows it must search the domain's shard for them.
    if (h->cohort_tag_ & 1) pushed_to_domain_ = true;
    default_hazard_domain().push_list(list);
    return;
  }
}

// Called by a reclamation pass for objects it found unprotected. They wait on safe_ until the
// cohort's next push or its shutdown reclaims them.
void hazard_obj_cohort::push_safe_obj(hazard_obj* obj) noexcept {
  hazard_obj* h = safe_.load(std::memory_order_acquire);
  do {
    obj->next_ = h;
  } while (!safe_.compare_exchange_weak(h, obj, std::memory_order_acq_rel, std::memory_order_acquire));
}

void hazard_obj_cohort::reclaim_list(hazard_obj* head) {
  while (head) {
    hazard_obj_list children;
    for (hazard_obj* o = head; o;) {
      // The link is read first because the object may be gone after its reclaim function returns.
      hazard_obj* next = o->next_;
      o->reclaim_(o, children);
      o = next;
    }
    if (!children.head) return;
    // Children of an active cohort's objects may still be protected, so they go through the domain
    // and its hazard check. An inactive cohort reclaims them here level by level, which keeps the
    // stack flat for a long chain of nodes.
    if (active_) {
      default_hazard_domain().push_list(children);
      return;
    }
    head = children.head;
  }
}

void hazard_obj_cohort::reclaim_safe_list() { reclaim_list(safe_.exchange(nullptr, std::memory_order_acq_rel)); }

// The order matters. Clearing active_ first makes objects retired by the reclaim functions below
// go at once. The domain cleanup then waits for the shard's lock, so a pass that is moving this
// cohort's objects to safe_ has finished before safe_ is drained.
void hazard_obj_cohort::shutdown_and_reclaim() {
  active_ = false;
  if (pushed_to_domain_) default_hazard_domain().cleanup_cohort_tag(this);
  reclaim_safe_list();
  hazard_obj* h = head_.exchange(nullptr, std::memory_order_acq_rel);
  count_.store(0, std::memory_order_release);
  reclaim_list(h);
}

// ---- domain: records ----

template <class F>
void hazard_domain::for_each_rec(F f) const {
  // Records below the published size exist; one still being built has not
  // been handed out and protects nothing.
  const auto n = std::min<std::size_t>(std::size_t(hcount_.load(std::memory_order_acquire)), recs_.size());
  for (std::size_t i = 0; i < n; ++i) f(recs_.at(i));
}

hazard_rec* hazard_domain::create_new_hprec() {
  // The increment reserves an index that no other thread gets. hcount_ can run ahead of the
  // records actually built, which is why for_each_rec takes the smaller of the two sizes.
  const std::int32_t index = hcount_.fetch_add(1, std::memory_order_acq_rel);
  return &recs_.at(std::size_t(index));
}

// Takes up to n records as a chain and sets got to the number found: with two free records and n =
// 3, got is 2 and the list is left empty. The lock bit keeps the chain still during the walk;
// without it, another thread could pop and push records so that the same head reappears with a
// different next.
hazard_rec* hazard_domain::try_pop_available_hprecs(int n, int& got) noexcept {
  got = 0;
  for (;;) {
    std::uintptr_t w = avail_.load(std::memory_order_acquire);
    if (w == 0) return nullptr;
    if (w & 1) {
      sched_yield();
      continue;
    }
    if (!avail_.compare_exchange_weak(w, w | 1, std::memory_order_acq_rel)) continue;
    auto* head = reinterpret_cast<hazard_rec*>(w);
    hazard_rec* last = head;
    got = 1;
    while (got < n && last->next_avail_) {
      last = last->next_avail_;
      ++got;
    }
    // Publishes the remainder and drops the lock in one store, as the stored pointer has bit 0
    // clear. The link must be read here before the next line cuts it.
    avail_.store(reinterpret_cast<std::uintptr_t>(last->next_avail_), std::memory_order_release);
    last->next_avail_ = nullptr;
    return head;
  }
}

void hazard_domain::push_available_hprecs(hazard_rec* head, hazard_rec* tail) noexcept {
  for (;;) {
    std::uintptr_t w = avail_.load(std::memory_order_acquire);
    // Waits while a pop holds the lock, since a head replaced now would be overwritten by the
    // pop's final store and the pushed chain lost.
    if (w & 1) {
      sched_yield();
      continue;
    }
    tail->next_avail_ = reinterpret_cast<hazard_rec*>(w);
    if (avail_.compare_exchange_weak(w, reinterpret_cast<std::uintptr_t>(head), std::memory_order_acq_rel)) return;
  }
}

hazard_rec* hazard_domain::acquire_hprecs(int n) {
  int got = 0;
  hazard_rec* head = try_pop_available_hprecs(n, got);
  // New records make up any shortfall: for n = 4 and got = 1, three are created and put in front,
  // giving a chain of four.
  for (; got < n; ++got) {
    hazard_rec* rec = create_new_hprec();
    rec->next_avail_ = head;
    head = rec;
  }
  return head;
}

// ---- domain: retiring and reclaiming ----

void hazard_domain::push_list(hazard_obj_list& list) {
  if (!list.head) return;
  // The first object's tag alone decides where the whole list goes.
  const std::uintptr_t tag = list.head->cohort_tag_;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (tag & 1) {
    // cleanup_cohort_tag derives the shard from the tag in the same way; the two must stay in step
    // or a cohort would miss its own objects.
    TaggedList& shard = tagged_[(tag >> 8) & (kNumShards - 1)];
    std::uintptr_t w = shard.head.load(std::memory_order_acquire);
    do {
      // Pushing works even while the shard is locked, because the lock bit is carried over. With
      // head 0x5001 and a list starting at 0x7000, the tail links to 0x5000 and the head becomes
      // 0x7001.
      list.tail->next_ = reinterpret_cast<hazard_obj*>(w & ~std::uintptr_t(1));
    } while (!shard.head.compare_exchange_weak(w, reinterpret_cast<std::uintptr_t>(list.head) | (w & 1),
                                                std::memory_order_acq_rel, std::memory_order_acquire));
  } else {
    auto& shard = untagged_[(reinterpret_cast<std::uintptr_t>(list.head) >> 8) & (kNumShards - 1)];
    hazard_obj* h = shard.load(std::memory_order_acquire);
    do {
      list.tail->next_ = h;
    } while (!shard.compare_exchange_weak(h, list.head, std::memory_order_acq_rel, std::memory_order_acquire));
  }
  // Added after the objects are visible, so a pass can handle them before they are counted and
  // count_ can be negative for a while.
  count_.fetch_add(list.count, std::memory_order_acq_rel);
  list = hazard_obj_list{};
  check_threshold_and_reclaim();
}

// Claims the whole count for one caller and returns it, or returns 0 when below the threshold. The
// threshold grows with the number of records because each record can protect an object, so a pass
// that reads all hazards should have more objects than that to work on.
std::int32_t hazard_domain::check_count_threshold() noexcept {
  std::int32_t rc = count_.load(std::memory_order_acquire);
  while (rc >= std::max(kRcountThreshold, kMultiplier * hcount())) {
    if (count_.compare_exchange_weak(rc, 0, std::memory_order_acq_rel)) {
      due_time_.store(now_ns() + kSyncTimePeriod, std::memory_order_release);
      return rc;
    }
  }
  return 0;
}

void hazard_domain::check_threshold_and_reclaim() {
  std::int32_t rc = check_count_threshold();
  if (rc == 0) {
    const std::int64_t time = now_ns();
    std::int64_t due = due_time_.load(std::memory_order_acquire);
    // Below the threshold, a pass still starts once the period has run out, so a few leftover
    // objects do not wait for many more retirements.
    if (time < due) return;
    // Only the thread that moves the due time forward goes on; the others leave it to that one.
    if (!due_time_.compare_exchange_strong(due, time + kSyncTimePeriod, std::memory_order_acq_rel)) return;
    rc = count_.exchange(0, std::memory_order_acq_rel);
    // A negative count offsets objects whose addition is still to come, so it is put back rather
    // than dropped.
    if (rc < 0) {
      count_.fetch_add(rc, std::memory_order_acq_rel);
      return;
    }
    if (rc == 0) return;
  }
  // Raised before scheduling and lowered when do_reclamation ends, so it covers passes that are
  // still queued.
  num_reclaims_.fetch_add(1, std::memory_order_acq_rel);
  schedule_reclamation(rc);
}

void hazard_domain::schedule_reclamation(std::int32_t count) {
  static std::atomic<std::uint64_t> backlogWarnings{0};
  const std::int32_t prev = backlog_.fetch_add(1, std::memory_order_acq_rel);
  // Warns from the eleventh request made with no task started in between, as prev is the value
  // before the increment and a starting task resets the backlog to 0.
  if (prev >= 10 && everyTenThousand(backlogWarnings))
    async_detail::log('W', "drosk/synchronization/HazardDomain", prev,
                      " request backlog for hazard-pointer asynchronous reclamation executor");
  Function<void()> task = [this, count] {
    backlog_.store(0, std::memory_order_release);
    do_reclamation(count);
  };
  // Only the default domain offers its work to the executor. The task is used again below when the
  // hook returns false, so a hook that refuses must leave it intact.
  if (is_default_ && hazard_use_executor() && executor_hook_(task)) return;
  detail::hazard_inline_executor_add(std::move(task));
}

// The count passed in was already taken off count_, and whatever it differs from the number
// handled is added back. With 1000 claimed and 900 handled, 100 return to count_; with 1100
// handled, -100 does, which cancels objects counted since or about to be.
void hazard_domain::do_reclamation(std::int32_t count) {
  for (;;) {
    bool done = true;
    hazard_obj* untagged[kNumShards];
    hazard_obj* tagged[kNumShards];
    bool taggedTaken[kNumShards] = {};
    bool any = false;
    for (int i = 0; i < kNumShards; ++i) {
      untagged[i] = untagged_[i].exchange(nullptr, std::memory_order_acq_rel);
      any |= untagged[i] != nullptr;
      tagged[i] = nullptr;
      if (tagged_[i].head.load(std::memory_order_acquire) & 1) continue;  // locked: skip
      tagged[i] = tagged_[i].pop_all_lock();
      // An empty shard is unlocked straight away, so the lock is kept only where there are objects
      // to walk.
      if (!tagged[i]) {
        tagged_[i].push_unlock(nullptr, nullptr);
        continue;
      }
      taggedTaken[i] = true;
      any = true;
    }
    if (any) {
      // The lists are taken before the hazards are read. Objects in them were unlinked earlier, so
      // a reader that may still use one has its hazard set by now, and the fence keeps the reads
      // below from moving ahead. Reading hazards first could miss such a reader.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      ChunkedFastSet<const void*> hazards;
      for_each_rec([&](const hazard_rec& r) {
        if (const void* p = r.hazard()) hazards.insert(p);
      });
      std::int32_t handled = 0;
      for (int i = 0; i < kNumShards; ++i) {
        if (!taggedTaken[i]) continue;
        tagged_[i].walking.store(true, std::memory_order_relaxed);
        hazard_obj_list keep;
        for (hazard_obj* o = tagged[i]; o;) {
          hazard_obj* next = o->next_;
          if (hazards.count(static_cast<const void*>(o))) {
            keep.push(o);
          } else {
            // Tagged objects are not reclaimed here but go to their cohort. The shard stays locked
            // until the whole list is sorted, so a cohort shutting down waits in
            // cleanup_cohort_tag and is still alive for this call.
            o->cohort()->push_safe_obj(o);
            ++handled;
          }
          o = next;
        }
        tagged_[i].push_unlock(keep.head, keep.tail);
      }
      hazard_obj_list keeps[kNumShards];
      for (int i = 0; i < kNumShards; ++i) {
        hazard_obj_list& keep = keeps[i];
        for (hazard_obj* o = untagged[i]; o;) {
          hazard_obj* next = o->next_;
          if (hazards.count(static_cast<const void*>(o))) {
            keep.push(o);
          } else {
            ++handled;
            hazard_obj_list children;
            o->reclaim_(o, children);
            // Children were not on the lists when the hazards were read, so they cannot be judged
            // by that snapshot. They are kept and another pass is forced.
            if (children.head) {
              done = false;
              keep.splice(children);
            }
          }
          o = next;
        }
      }
      // Objects retired meanwhile (by reclaim functions, say) need another pass.
      for (int i = 0; i < kNumShards && done; ++i)
        if (untagged_[i].load(std::memory_order_acquire)) done = false;
      // Survivors go back only after the check above; otherwise an object held by a long-lived
      // hazard would itself ask for another pass, and the loop would spin until the hazard was
      // cleared.
      for (int i = 0; i < kNumShards; ++i) {
        hazard_obj_list& keep = keeps[i];
        if (!keep.head) continue;
        hazard_obj* h = untagged_[i].load(std::memory_order_acquire);
        do {
          keep.tail->next_ = h;
        } while (!untagged_[i].compare_exchange_weak(h, keep.head, std::memory_order_acq_rel));
      }
      count -= handled;
    }
    if (count != 0) count_.fetch_add(count, std::memory_order_acq_rel);
    // Enough objects may have been retired during the pass to reach the threshold again; this
    // thread then claims that count and goes round once more.
    count = check_count_threshold();
    if (count == 0 && done) break;
  }
  num_reclaims_.fetch_sub(1, std::memory_order_acq_rel);
}

// Takes the whole list and leaves the head at 1, meaning locked and empty. The lock can be taken
// again by its owner: a nested call gets what was pushed since and raises reentrance, so two calls
// need two push_unlock calls. The relaxed owner check is enough because a thread only looks for
// its own id, which no other thread stores.
hazard_obj* hazard_domain::TaggedList::pop_all_lock() noexcept {
  const std::uint64_t self = selfId();
  for (;;) {
    std::uintptr_t w = head.load(std::memory_order_acquire);
    if (!(w & 1)) {
      if (head.compare_exchange_weak(w, 1, std::memory_order_acq_rel)) {
        owner.store(self, std::memory_order_relaxed);
        taken.store(reinterpret_cast<hazard_obj*>(w), std::memory_order_relaxed);
        walking.store(false, std::memory_order_relaxed);
        return reinterpret_cast<hazard_obj*>(w);
      }
    } else if (owner.load(std::memory_order_relaxed) == self) {
      if (head.compare_exchange_weak(w, 1, std::memory_order_acq_rel)) {
        ++reentrance;
        return reinterpret_cast<hazard_obj*>(w & ~std::uintptr_t(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void hazard_domain::TaggedList::push_unlock(hazard_obj* keepHead, hazard_obj* keepTail) noexcept {
  for (;;) {
    std::uintptr_t w = head.load(std::memory_order_acquire);
    auto* present = reinterpret_cast<hazard_obj*>(w & ~std::uintptr_t(1));
    // Objects pushed while the shard was locked are joined behind the kept ones, so neither group
    // is lost.
    if (keepTail) keepTail->next_ = present;
    const auto newHead = reinterpret_cast<std::uintptr_t>(keepHead ? keepHead : present);
    if (reentrance > 0) {
      if (head.compare_exchange_weak(w, newHead | 1, std::memory_order_acq_rel)) {
        --reentrance;
        return;
      }
    } else {
      // Cleared before the exchange, because once the bit is gone another thread may lock the
      // shard and write its own id. If the exchange fails the lock is still held, so the owner is
      // restored.
      owner.store(0, std::memory_order_relaxed);
      taken.store(nullptr, std::memory_order_relaxed);
      walking.store(false, std::memory_order_relaxed);
      if (head.compare_exchange_weak(w, newHead, std::memory_order_acq_rel)) return;
      owner.store(selfId(), std::memory_order_relaxed);
    }
  }
}

// Takes the cohort's objects out of its shard and reclaims them without looking at hazards, so no
// reader may still be using them when a cohort shuts down.
void hazard_domain::cleanup_cohort_tag(const hazard_obj_cohort* cohort) {
  static std::atomic<std::uint64_t> largeWarnings{0};
  // The tag is the cohort's address with bit 0 set, the form that cohort_tag_ is compared with.
  const std::uintptr_t tag = reinterpret_cast<std::uintptr_t>(cohort) + 1;
  const int shardIndex = static_cast<int>((tag >> 8) & (kNumShards - 1));
  TaggedList& shard = tagged_[shardIndex];
  hazard_obj* all = shard.pop_all_lock();
  shard.walking.store(true, std::memory_order_relaxed);
  hazard_obj_list own, others;
  for (hazard_obj* o = all; o;) {
    hazard_obj* next = o->next_;
    if (o->cohort_tag_ == tag) own.push(o);
    else others.push(o);
    o = next;
  }
  // Other cohorts' objects go back and the lock is dropped before any reclaim function runs, so
  // those functions can retire into this shard.
  shard.push_unlock(others.head, others.tail);
  count_.fetch_sub(own.count, std::memory_order_acq_rel);
  if (own.count + others.count > 100000 && everyTenThousand(largeWarnings))
    async_detail::log('W', "drosk/synchronization/HazardDomain", "Hazard-pointer retired list is too large:",
                      " ftag=", tag, " shard=", shardIndex, " count=", own.count + others.count);
  hazard_obj* h = own.head;
  while (h) {
    hazard_obj_list children;
    for (hazard_obj* o = h; o;) {
      hazard_obj* next = o->next_;
      o->reclaim_(o, children);
      o = next;
    }
    h = children.head;
  }
}

void hazard_domain::reclaim_all_objects() {
  for (auto& shard : untagged_) {
    hazard_obj* h = shard.exchange(nullptr, std::memory_order_acq_rel);
    // Reclaiming may yield children, so each round handles one generation until none is left.
    // Hazards are not consulted here.
    while (h) {
      hazard_obj_list children;
      for (hazard_obj* o = h; o;) {
        hazard_obj* next = o->next_;
        o->reclaim_(o, children);
        o = next;
      }
      h = children.head;
    }
  }
}

bool hazard_domain::ForkChildReset::holdForFork() noexcept {
  // Noted before the fork, since the child's thread has a different id and could not recognise a
  // lock it took as the parent's thread.
  forkingThread_ = selfId();
  return true;
}

// In a forked child, on its one thread. Neither lock bit is held across
// a call the forking thread could fork from, but a bit whose holder is the
// forking thread is kept for it (under its new id). A tagged list a lost
// thread held gets back what that thread took, when it had not yet started
// to walk it (it was gathering the hazards, the long part); once the walk
// has begun its objects are split between its own lists and left there,
// never reclaimed in the child. Either way the list is free again and
// keeps what others pushed meanwhile. The free records' bit guards a short
// walk that changes nothing before it lets go: clearing it loses nothing.
void hazard_domain::resetInForkedChild(std::uint64_t forkingThread) noexcept {
  for (TaggedList& shard : tagged_) {
    const std::uintptr_t w = shard.head.load(std::memory_order_relaxed);
    if (!(w & 1)) continue;
    if (forkingThread != 0 && shard.owner.load(std::memory_order_relaxed) == forkingThread) {
      // Without the new id, pop_all_lock in the child would take the lock for another thread's and
      // wait on itself for ever.
      shard.owner.store(detail::getOSThreadIDSlow(), std::memory_order_relaxed);
      continue;
    }
    auto* present = reinterpret_cast<hazard_obj*>(w & ~std::uintptr_t(1));
    hazard_obj* head = present;
    if (!shard.walking.load(std::memory_order_relaxed)) {
      if (hazard_obj* back = shard.taken.load(std::memory_order_relaxed)) {
        std::int32_t n = 0;
        hazard_obj* last = back;
        for (hazard_obj* o = back; o; o = o->next_) {
          last = o;
          ++n;
        }
        last->next_ = present;
        head = back;
        count_.fetch_add(n, std::memory_order_relaxed);
      }
    }
    shard.taken.store(nullptr, std::memory_order_relaxed);
    shard.walking.store(false, std::memory_order_relaxed);
    shard.reentrance = 0;
    shard.owner.store(0, std::memory_order_relaxed);
    shard.head.store(reinterpret_cast<std::uintptr_t>(head), std::memory_order_release);
  }
  const std::uintptr_t a = avail_.load(std::memory_order_relaxed);
  if (a & 1) avail_.store(a & ~std::uintptr_t(1), std::memory_order_release);
}

hazard_domain::~hazard_domain() {
  forkChildReset_.leave();
  shutdown_ = true;
  reclaim_all_objects();
}

hazard_domain& default_hazard_domain() {
  // Never destroyed: records may sit in thread caches until threads exit.
  static auto* domain = new hazard_domain(true);
  return *domain;
}
DROSK_MAKE_AT_LOAD(default_hazard_domain());

namespace detail {

// Runs the task on the calling thread. If it schedules more work while running, as a pass whose
// reclaim functions retire objects can, that work is queued and run by the outer call in order of
// arrival. So A scheduling B and C gives A, B, C without nesting. Exceptions are logged and do not
// stop the queue.
void hazard_inline_executor_add(Function<void()> task) noexcept {
  thread_local std::deque<Function<void()>>* running = nullptr;
  auto run = [](Function<void()>& t) {
    try {
      t();
    } catch (...) {
      const auto text = describeException(std::current_exception());
      async_detail::log('E', "drosk/synchronization/HazardDomain", "HazardDomain threw unhandled ",
                        std::string_view(text.data(), text.size()));
    }
  };
  if (running) {
    try {
      running->push_back(std::move(task));
    } catch (...) {
      run(task);  // out of memory: run it here rather than lose it
    }
    return;
  }
  std::deque<Function<void()>> queue;
  // Points at a local queue, so it must be set back to null before this function returns.
  running = &queue;
  run(task);
  while (!queue.empty()) {
    Function<void()> next = std::move(queue.front());
    queue.pop_front();
    run(next);
  }
  running = nullptr;
}

}  // namespace detail

// ---- thread cache ----

hazard_tc& hazard_tc::instance() {
  thread_local hazard_tc tc;
  return tc;
}

hazard_tc::~hazard_tc() {
  // Gives the cached records back so that other threads can reuse them after this one exits.
  if (count_ > 0) release_hprecs(0, count_);
  count_ = 0;
}

void hazard_tc::grow(std::uint32_t slots) {
  if (slots <= capacity_) return;
  auto fresh = std::make_unique<hazard_rec*[]>(slots);
  std::copy(entries_.get(), entries_.get() + count_, fresh.get());
  entries_ = std::move(fresh);
  capacity_ = slots;
}

void hazard_tc::put(hazard_rec* rec) {
  if (count_ < capacity_) {
    entries_[count_++] = rec;
    // Counts only puts made with at least kMinCapacity records already cached, so a small cache
    // never decays.
    if (count_ - 1 >= kMinCapacity && ++ops_since_decay_ >= kDecayPeriod) decay();
    return;
  }
  try_put_slow(rec);
}

void hazard_tc::try_put_slow(hazard_rec* rec) {
  ops_since_decay_ = 0;
  // Reached when the array is full. bit_width gives the next power of two above the count: 40
  // gives 6 and so 64 slots, while 64 gives 7 and so 128.
  grow(std::max<std::uint32_t>(kMinCapacity, std::uint32_t(1) << std::bit_width(count_)));
  entries_[count_++] = rec;
  watermark_ = count_;
}

void hazard_tc::fill(std::uint32_t n) {
  // Grows before any record is acquired, so a failed allocation cannot strand records. For 10
  // cached and n = 10, bit_ceil(20) asks for 32 slots.
  if (count_ + n > capacity_) grow(std::max<std::uint32_t>(kMinCapacity, std::bit_ceil(count_ + n)));
  hazard_rec* chain = default_hazard_domain().acquire_hprecs(static_cast<int>(n));
  while (chain) {
    hazard_rec* next = chain->next_avail_;
    chain->next_avail_ = nullptr;
    entries_[count_++] = chain;
    chain = next;
  }
}

// Links the entries in [from, to) and hands them over as one chain, with a single push. count_ is
// not changed here, so each caller must lower it or the records would be in two places.
void hazard_tc::release_hprecs(std::uint32_t from, std::uint32_t to) noexcept {
  if (from >= to) return;
  for (std::uint32_t i = from; i + 1 < to; ++i) entries_[i]->next_avail_ = entries_[i + 1];
  entries_[to - 1]->next_avail_ = nullptr;
  default_hazard_domain().push_available_hprecs(entries_[from], entries_[to - 1]);
}

void hazard_tc::evict(std::uint32_t n) noexcept {
  n = std::min(n, count_);
  // Takes from the top: with 20 cached and n = 5, entries 15 to 19 go.
  release_hprecs(count_ - n, count_);
  count_ -= n;
}

void hazard_tc::decay() noexcept {
  ops_since_decay_ = 0;
  if (count_ <= kMinCapacity) return;
  // Measures how far the count has fallen below the watermark; a fall larger than a quarter of the
  // capacity above 16 leaves the cache alone. With capacity 64, watermark 44 and count 40, the
  // fall is 4 against a limit of 12, so slots becomes 32 and count min(8, 24) + 16 = 24, and 16
  // records go back to the domain.
  const std::int64_t drop =
      std::max<std::int64_t>(std::max<std::int64_t>(std::int64_t(watermark_) - 16, 0) - (std::int64_t(count_) - 16), 0);
  if (drop <= (std::int64_t(capacity_) - 16) / 4) {
    const std::uint32_t slots = std::max<std::uint32_t>(capacity_ / 2, 16);
    const std::uint32_t count = std::min<std::uint32_t>((slots - 16) / 2, count_ - 16) + 16;
    if (slots < capacity_ || count < count_) shrink_to(count, slots);
  }
  watermark_ = count_;
}

void hazard_tc::shrink_to(std::uint32_t count, std::uint32_t slots) noexcept {
  release_hprecs(count, count_);
  count_ = count;
  if (slots < capacity_) {
    // Shrinking the array is optional: if the allocation fails, the old larger one stays in use
    // and still matches capacity_.
    try {
      auto fresh = std::make_unique<hazard_rec*[]>(slots);
      std::copy(entries_.get(), entries_.get() + count_, fresh.get());
      entries_ = std::move(fresh);
      capacity_ = slots;
    } catch (...) {
    }
  }
}

// ---- holders ----

HazardPointer::HazardPointer(hazard_domain& domain) {
  // The thread cache holds records of the default domain only, so other domains, and an empty
  // cache, go to acquire_hprecs.
  if (&domain == &default_hazard_domain()) rec_ = hazard_tc::instance().try_get();
  if (!rec_) {
    rec_ = domain.acquire_hprecs(1);
    rec_->next_avail_ = nullptr;
  }
}

void HazardPointer::release() noexcept {
  // Emptying rec_ first makes a second release do nothing.
  hazard_rec* rec = std::exchange(rec_, nullptr);
  if (!rec) return;
  // Cleared before the record is cached or freed, or an idle record would go on protecting its
  // last object.
  rec->reset_hazard();
  if (rec->domain() == &default_hazard_domain()) {
    // put may have to grow the array and so may throw. It grows before storing the record, so on
    // failure the record is not in the cache and can go to its domain below.
    try {
      hazard_tc::instance().put(rec);
      return;
    } catch (...) {
    }
  }
  rec->domain()->release_hprec(rec);
}

HazardPointer make_hazard_pointer(hazard_domain& domain) { return HazardPointer(domain); }

}  // namespace drosk
