// A multi-producer, single-consumer queue of tasks with an "armed" state.
//
// Producers push onto a lock-free stack (one allocation per task, no lock);
// the consumer takes the stack in arrival order and runs tasks in bounded
// drives. When the consumer has nothing left it arms the queue; the next
// push reports that the consumer must be woken, so a wake-up signal is
// needed at most once per idle period. Each task runs with the request
// context that was current when it was pushed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "drosk/io/async/RequestContext.h"

namespace drosk {

// What a consumer reports per task.
enum class AtomicNotificationQueueTaskStatus : int {
  CONSUMED = 0,
  CONSUMED_STOP = 1,  // stop this drive now
  DISCARD = 2,        // not counted toward the read limit
};

template <class Task>
class AtomicNotificationQueue {
 public:
  AtomicNotificationQueue() = default;
  AtomicNotificationQueue(const AtomicNotificationQueue&) = delete;
  AtomicNotificationQueue& operator=(const AtomicNotificationQueue&) = delete;

  // Frees queued tasks without running them.
  ~AtomicNotificationQueue() {
    const std::uintptr_t head = head_.load(std::memory_order_acquire);
    if (head != kArmed) freeChain(reinterpret_cast<Node*>(head));
    freeChain(consumerHead_);
  }

  // Any thread. True when the consumer was armed and must be woken.
  bool push(std::shared_ptr<RequestContext> ctx, Task&& task) {
    pushCount_.fetch_add(1, std::memory_order_relaxed);
    return pushNode(std::move(ctx), std::move(task));
  }
  bool push(Task&& task) { return push(RequestContext::saveContext(), std::move(task)); }
  // For callers that counted the push themselves.
  bool pushUncounted(std::shared_ptr<RequestContext> ctx, Task&& task) {
    return pushNode(std::move(ctx), std::move(task));
  }
  void countPush() noexcept { pushCount_.fetch_add(1, std::memory_order_relaxed); }

  // Consumer only. True when the queue is now armed (nothing for the
  // consumer); false when tasks were waiting (now on the consumer list).
  bool arm() {
    if (consumerHead_ != nullptr) return false;
    std::uintptr_t head = head_.load(std::memory_order_acquire);
    if (head == 0 && head_.compare_exchange_strong(head, kArmed, std::memory_order_acq_rel)) return true;
    Node* taken = takeAll();
    if (taken == nullptr) return true;
    consumerHead_ = taken;
    return false;
  }

  // Consumer only. Runs tasks through consumer (callable with Task&&,
  // returning void, bool (true: stop) or a status); true when at least one
  // task was taken. Stops after the read limit of counted tasks (0: none)
  // and, once it has refilled from the shared stack, after the task that
  // was newest when the drive began, so producers cannot hold it forever.
  template <class Consumer>
  bool drive(Consumer&& consumer) {
    std::uintptr_t snap = head_.load(std::memory_order_acquire);
    Node* const snapshot = snap == kArmed ? nullptr : reinterpret_cast<Node*>(snap);
    bool takenFromStack = false;
    std::uint32_t counted = 0;
    bool result = false;
    for (;;) {
      if (consumerHead_ == nullptr) {
        consumerHead_ = takeAll();
        if (consumerHead_ == nullptr) return result;
        takenFromStack = true;
      }
      executeCount_.store(executeCount_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      Node* node = consumerHead_;
      bool stopAfter = takenFromStack && (node == snapshot || snapshot == nullptr);
      consumerHead_ = node->next;
      std::unique_ptr<Node> owned(node);
      AtomicNotificationQueueTaskStatus status;
      {
        RequestContextScopeGuard guard(std::move(node->ctx));
        status = invoke(consumer, std::move(node->task));
      }
      if (status == AtomicNotificationQueueTaskStatus::CONSUMED) {
        ++counted;
      } else if (status == AtomicNotificationQueueTaskStatus::CONSUMED_STOP) {
        ++counted;
        stopAfter = true;
      }
      owned.reset();
      result = true;
      if (stopAfter || maxReadAtOnce_ - 1 < counted) return true;
    }
  }

  // Pushed minus taken, never below 0.
  std::int64_t size() const noexcept {
    const std::int64_t n =
        pushCount_.load(std::memory_order_relaxed) - executeCount_.load(std::memory_order_relaxed);
    return n < 0 ? 0 : n;
  }
  bool empty() const noexcept { return size() == 0; }

  std::uint32_t getMaxReadAtOnce() const noexcept { return maxReadAtOnce_; }
  void setMaxReadAtOnce(std::uint32_t n) noexcept { maxReadAtOnce_ = n; }

 private:
  static constexpr std::uintptr_t kArmed = 1;

  struct Node {
    Node(std::shared_ptr<RequestContext> c, Task&& t) : task(std::move(t)), ctx(std::move(c)) {}
    Task task;
    std::shared_ptr<RequestContext> ctx;
    Node* next = nullptr;
  };

  template <class Consumer>
  static AtomicNotificationQueueTaskStatus invoke(Consumer& consumer, Task&& task) {
    using R = decltype(consumer(std::move(task)));
    if constexpr (std::is_void_v<R>) {
      consumer(std::move(task));
      return AtomicNotificationQueueTaskStatus::CONSUMED;
    } else if constexpr (std::is_same_v<R, bool>) {
      return consumer(std::move(task)) ? AtomicNotificationQueueTaskStatus::CONSUMED_STOP
                                       : AtomicNotificationQueueTaskStatus::CONSUMED;
    } else {
      return consumer(std::move(task));
    }
  }

  bool pushNode(std::shared_ptr<RequestContext> ctx, Task&& task) {
    Node* node = new Node(std::move(ctx), std::move(task));
    std::uintptr_t head = head_.load(std::memory_order_relaxed);
    for (;;) {
      node->next = head == kArmed ? nullptr : reinterpret_cast<Node*>(head);
      if (head_.compare_exchange_weak(head, reinterpret_cast<std::uintptr_t>(node), std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
        return head == kArmed;
      }
    }
  }

  // Takes the whole stack, oldest first (an armed tag is consumed).
  Node* takeAll() {
    const std::uintptr_t head = head_.exchange(0, std::memory_order_acq_rel);
    if (head == 0 || head == kArmed) return nullptr;
    Node* n = reinterpret_cast<Node*>(head);
    Node* reversed = nullptr;
    while (n != nullptr) {
      Node* next = n->next;
      n->next = reversed;
      reversed = n;
      n = next;
    }
    return reversed;
  }

  static void freeChain(Node* n) {
    while (n != nullptr) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }

  alignas(64) std::atomic<std::int64_t> pushCount_{0};
  alignas(64) std::atomic<std::uintptr_t> head_{0};
  alignas(64) Node* consumerHead_ = nullptr;
  std::atomic<std::int64_t> executeCount_{0};
  std::uint32_t maxReadAtOnce_ = 10;
};

}  // namespace drosk
