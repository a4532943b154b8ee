// A single-word mailbox between one stream producer and its consumer. The
// word's low two bits tell its state: empty, a consumer waiting (the rest
// points at it), messages (the rest points at the newest; each links to the
// one before), or closed.
//
// Consumer must provide consume() (messages arrived while it waited) and
// canceled() (the queue was closed while it waited). Messages pushed to a
// closed queue are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace drosk::channels::detail {

template <class Message>
struct QueueNode {
  Message msg;
  QueueNode* next = nullptr;
  explicit QueueNode(Message&& m) : msg(std::move(m)) {}
};

// A FIFO of nodes in arrival order; destroying it destroys the rest.
template <class Message>
class Queue {
 public:
  Queue() noexcept = default;
  Queue(Queue&& o) noexcept : head_(std::exchange(o.head_, nullptr)) {}
  Queue& operator=(Queue&& o) noexcept {
    if (this != &o) {
      clear();
      head_ = std::exchange(o.head_, nullptr);
    }
    return *this;
  }
  ~Queue() { clear(); }

  bool empty() const noexcept { return head_ == nullptr; }
  Message& front() noexcept { return head_->msg; }
  void pop() noexcept {
    QueueNode<Message>* n = head_;
    head_ = n->next;
    delete n;
  }

 private:
  template <class, class>
  friend class AtomicQueue;
  explicit Queue(QueueNode<Message>* head) noexcept : head_(head) {}
  void clear() noexcept {
    while (head_) pop();
  }
  QueueNode<Message>* head_ = nullptr;
};

template <class Consumer, class Message>
class AtomicQueue {
  using Node = QueueNode<Message>;
  enum : std::uintptr_t { EMPTY = 0, CONSUMER = 1, MESSAGES = 2, CLOSED = 3, kTagMask = 3 };
  static_assert(alignof(Node) >= 4 && alignof(Consumer) >= 4, "two tag bits");

 public:
  AtomicQueue() noexcept = default;
  AtomicQueue(const AtomicQueue&) = delete;
  AtomicQueue& operator=(const AtomicQueue&) = delete;
  ~AtomicQueue() {
    const std::uintptr_t w = word_.load();
    if ((w & kTagMask) == MESSAGES) Queue<Message>(reverse(reinterpret_cast<Node*>(w & ~kTagMask)));
  }

  void push(Message&& msg) {
    auto* node = new Node(std::move(msg));
    std::uintptr_t w = word_.load();
    for (;;) {
      switch (w & kTagMask) {
        case EMPTY:
        case MESSAGES:
          node->next = reinterpret_cast<Node*>(w & ~kTagMask);
          if (word_.compare_exchange_weak(w, reinterpret_cast<std::uintptr_t>(node) | MESSAGES)) return;
          break;
        case CONSUMER:
          node->next = nullptr;
          if (word_.compare_exchange_weak(w, reinterpret_cast<std::uintptr_t>(node) | MESSAGES)) {
            reinterpret_cast<Consumer*>(w & ~kTagMask)->consume();
            return;
          }
          break;
        default:  // CLOSED
          delete node;
          return;
      }
    }
  }

  // Registers consumer to be told when messages arrive. false when the
  // queue already holds messages (take them) or is closed (the consumer is
  // told it was canceled).
  bool wait(Consumer* consumer) noexcept {
    std::uintptr_t expected = EMPTY;
    if (word_.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(consumer) | CONSUMER))
      return true;
    if ((expected & kTagMask) == CLOSED) consumer->canceled();
    return false;
  }

  // Messages in arrival order; empty when there are none or the queue is
  // closed.
  Queue<Message> getMessages() noexcept {
    const std::uintptr_t w = word_.exchange(EMPTY);
    switch (w & kTagMask) {
      case MESSAGES:
        return Queue<Message>(reverse(reinterpret_cast<Node*>(w & ~kTagMask)));
      case CLOSED:
        closeFrom(word_.exchange(CLOSED));
        return {};
      default:
        return {};
    }
  }

  // Closes the queue: a waiting consumer is told it was canceled, queued
  // messages are destroyed.
  void close() noexcept { closeFrom(word_.exchange(CLOSED)); }
  bool isClosed() const noexcept { return word_.load() == CLOSED; }

 private:
  static Node* reverse(Node* newest) noexcept {
    Node* out = nullptr;
    while (newest) {
      Node* next = newest->next;
      newest->next = out;
      out = newest;
      newest = next;
    }
    return out;
  }
  static void closeFrom(std::uintptr_t w) noexcept {
    switch (w & kTagMask) {
      case CONSUMER:
        reinterpret_cast<Consumer*>(w & ~kTagMask)->canceled();
        break;
      case MESSAGES:
        Queue<Message>(reverse(reinterpret_cast<Node*>(w & ~kTagMask)));
        break;
      default:
        break;
    }
  }

  std::atomic<std::uintptr_t> word_{EMPTY};
};

}  // namespace drosk::channels::detail
