// The queue of writes a socket could not finish at once, and the entry
// arithmetic its sends need: where a send that stopped after some bytes
// left off, how many entries one send may carry, and how to cut an entry
// array down to a byte range.
//
// The queue is intrusive and singly linked: a request carries its own next
// pointer (`getNext`, `append`), so queueing never allocates. It neither
// owns nor frees requests on its own; the failing calls hand each request
// to its `destroy`, which is the only way a request is released. Everything
// runs on the owning socket's loop thread; nothing here locks.
#pragma once

#include <sys/uio.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace drosk {

// The most entries one send carries; a longer array is sent in pieces.
inline constexpr std::size_t kMaxIovPerSend = IOV_MAX;

// The entries of an array of `count` one send hands to the system.
constexpr std::size_t iovecsPerSend(std::size_t count) noexcept {
  return count < kMaxIovPerSend ? count : kMaxIovPerSend;
}

// Where a send over `count` entries stopped after `bytes` bytes: the
// entries sent whole, and the bytes sent of the next one (0 when the send
// ended on an entry boundary). Sending everything gives {count, 0}. Empty
// entries before the stopping point count as sent.
struct SentPosition {
  std::uint32_t entries;
  std::uint32_t partialBytes;
  friend bool operator==(const SentPosition&, const SentPosition&) = default;
};
SentPosition sentPosition(const iovec* vec, std::uint32_t count, std::uint64_t bytes) noexcept;

// Cuts `src` (srcCount entries) down to the bytes [startOffset, endOffset],
// both ends included, into `dst`: empty entries and the bytes before the
// start are skipped, the first copied entry is trimmed at its front and the
// last at its end. On entry dstCount is the room in dst (at least
// srcCount); on return, the entries written. Asking for end < start, for
// too little room or for bytes past the end of src is a programming error
// that ends the process.
void splitIovecArray(std::size_t startOffset, std::size_t endOffset, const iovec* src,
                     std::size_t srcCount, iovec* dst, std::size_t& dstCount);

// The queue itself, over a request type with `getNext()`, `append(next)`,
// `getCallback()` (a write callback or null), `getTotalBytesWritten()` and
// `destroy()`.
template <class Request>
class WriteQueue {
 public:
  WriteQueue() = default;
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  // The oldest request, the one being sent; null when empty.
  Request* front() const noexcept { return head_; }

  // Links `req` after the newest request; answers whether the queue was
  // empty (so `req` is now the one being sent).
  bool pushBack(Request* req) noexcept {
    if (tail_ == nullptr) {
      head_ = tail_ = req;
      return true;
    }
    tail_->append(req);
    tail_ = req;
    return false;
  }

  // Unlinks the oldest request and answers it, its next pointer cleared
  // (so it may be queued again); null when empty. The caller owns it from
  // here.
  Request* popFront() noexcept {
    Request* req = head_;
    if (req == nullptr) return nullptr;
    head_ = req->getNext();
    if (head_ == nullptr) tail_ = nullptr;
    req->append(nullptr);
    return req;
  }

  // Fails the request being sent: unlinks and destroys it, then tells its
  // callback `writeErr` with the bytes it had written. Nothing when empty.
  template <class Exception>
  void failFront(const Exception& ex) {
    Request* req = popFront();
    if (req == nullptr) return;
    auto* callback = req->getCallback();
    const auto written = req->getTotalBytesWritten();
    req->destroy();
    if (callback) callback->writeErr(std::size_t(written), ex);
  }

  // Fails every queued request front to back: each is unlinked and
  // destroyed (its buffers go back through its callback's release
  // callback), then its callback is told `writeErr` with the bytes it had
  // written, so that call may delete the callback. A request queued by one
  // of those callbacks is failed too.
  template <class Exception>
  void failAll(const Exception& ex) {
    while (Request* req = popFront()) {
      auto* callback = req->getCallback();
      const auto written = req->getTotalBytesWritten();
      req->destroy();
      if (callback) callback->writeErr(std::size_t(written), ex);
    }
  }

 private:
  Request* head_ = nullptr;
  Request* tail_ = nullptr;
};

}  // namespace drosk
