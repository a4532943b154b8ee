// The bounded queue between a stream subscription (items arriving on the
// event-base thread) and the code that consumes them (a decode thread, or
// the JavaScript thread when it polls).
//
// The subscribing code calls attach() once its stream has arrived: attach
// runs the given start function under the inlet's lock while the inlet is
// open and keeps the cancel function it returns, so a stream that arrives
// after close() is never subscribed. Items go in with push(); when the queue
// would exceed its item or byte bound the oldest items are dropped. close()
// (the owning session's destruction) and finish() (the consumer has stopped
// for good) both make later pushes no-ops, free what is queued and cancel
// the subscription, so the peer stops sending what nobody reads; close()
// also wakes a waiting consumer.
//
// Thread-safe. The inlet is shared (std::shared_ptr) between its session
// and the stream's callbacks, so late callbacks find it closed, not freed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tessarine {

struct InletLimits {
  std::size_t maxItems;
  std::size_t maxBytes;
};

// Item must be movable; SizeOf(item) gives the bytes it counts for.
template <class Item, std::size_t (*SizeOf)(const Item&)>
class StreamInlet {
 public:
  using Cancel = std::function<void()>;

  explicit StreamInlet(InletLimits limits) : limits_(limits) {}
  ~StreamInlet() { close(); }

  StreamInlet(const StreamInlet&) = delete;
  StreamInlet& operator=(const StreamInlet&) = delete;

  // Runs start() under the lock when the inlet is open and keeps the cancel
  // it returns (replacing, and cancelling, any earlier one). Returns false,
  // without calling start, once the inlet is closed or finished.
  bool attach(const std::function<Cancel()>& start) {
    Cancel previous;
    {
      std::lock_guard lock(mutex_);
      if (!open_) return false;
      previous = std::exchange(cancel_, start());
    }
    if (previous) previous();
    return true;
  }

  // Queues item. Returns false (dropping it) when the inlet is closed or
  // finished, or when the item alone exceeds the byte bound. Older items are
  // dropped to make room.
  bool push(Item item) {
    const std::size_t size = SizeOf(item);
    {
      std::lock_guard lock(mutex_);
      if (!open_ || size > limits_.maxBytes) return false;
      while (!items_.empty() && (items_.size() >= limits_.maxItems || bytes_ + size > limits_.maxBytes)) {
        bytes_ -= SizeOf(items_.front());
        items_.pop_front();
        ++dropped_;
      }
      bytes_ += size;
      items_.push_back(std::move(item));
    }
    condition_.notify_all();
    return true;
  }

  // The oldest item, or nothing when the queue is empty.
  std::optional<Item> tryPop() {
    std::lock_guard lock(mutex_);
    return popLocked();
  }

  // The oldest item when it counts for at most `bytes`; nothing when the
  // queue is empty or the oldest item is larger, which stays queued.
  std::optional<Item> tryPopWithin(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (items_.empty() || SizeOf(items_.front()) > bytes) return std::nullopt;
    return popLocked();
  }

  // Waits for the oldest item; nothing once the inlet is closed.
  std::optional<Item> waitPop() {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [&] { return !running_ || !items_.empty(); });
    if (!running_) return std::nullopt;
    return popLocked();
  }

  // The session is going away: refuse further items, free the queue, cancel
  // the subscription (outside the lock) and wake the consumer.
  void close() {
    Cancel cancel;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      open_ = false;
      cancel = std::move(cancel_);
      cancel_ = nullptr;
      items_.clear();
      bytes_ = 0;
    }
    condition_.notify_all();
    if (cancel) cancel();
  }

  // The consumer has ended: refuse further items, free the queue and cancel
  // the subscription (outside the lock). A stream that arrives later is
  // never subscribed (attach refuses it).
  void finish() {
    Cancel cancel;
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      cancel = std::move(cancel_);
      cancel_ = nullptr;
      items_.clear();
      bytes_ = 0;
    }
    if (cancel) cancel();
  }

  bool isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Items dropped to keep the bounds.
  std::size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  std::optional<Item> popLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<Item> item(std::move(items_.front()));
    items_.pop_front();
    bytes_ -= SizeOf(*item);
    return item;
  }

  const InletLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  bool running_ = true;  // false after close(): waitPop returns nothing
  bool open_ = true;     // false after close() or finish(): pushes are refused
  Cancel cancel_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace tessarine
