// Reading an IoChunk chain as one byte stream, and appending to a queue.
//
// io::Cursor walks a chain across element boundaries (empty elements are
// stepped over); a bounded cursor stops after a given number of bytes. Each
// read has an inline path for the case that the current element suffices
// and an out-of-line path that crosses elements. The exact reads (`read`,
// `pull`, `skip`) raise std::out_of_range "underflow" when the stream ends
// first, leaving the cursor at the end; the at-most forms and `tryRead`
// never raise and report what was available. Values are read in host byte
// order, or little-endian with readLE.
//
// io::QueueAppender writes into an IoChunkQueue through the queue's writable
// range, allocating new tail buffers of `growth` bytes, doubling up to
// `maxGrowth`. Several appenders may take turns on one queue: the one that
// writes takes over the published range. An appender is reset or destroyed
// before its queue goes.
//
// Cursors and appenders are used by one thread at a time, with the chain or
// queue they work on; read cursors may share a chain that nobody modifies.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "drosk/Conv.h"
#include "drosk/io/IoChunk.h"
#include "drosk/io/IoChunkQueue.h"

namespace drosk::io {

template <class Chunk>
class CursorBase {
 public:
  static constexpr std::size_t kUnbounded = ~std::size_t{0};

  explicit CursorBase(Chunk* head) noexcept : CursorBase(head, kUnbounded) {}
  // Bounded: reads at most n bytes of the chain.
  CursorBase(Chunk* head, std::size_t n) noexcept : current_(head), head_(head) {
    begin_ = pos_ = head->data();
    const std::size_t len = n == kUnbounded ? head->length() : std::min(head->length(), n);
    end_ = begin_ + len;
    limit_ = n == kUnbounded ? kUnbounded : n - len;
  }

  // The readable bytes of the current element.
  const std::uint8_t* data() const noexcept { return pos_; }
  std::size_t length() const noexcept { return std::size_t(end_ - pos_); }
  std::size_t getCurrentPosition() const noexcept { return passed_ + std::size_t(pos_ - begin_); }
  // Bytes left to read, this element included.
  std::size_t totalLength() const noexcept {
    std::size_t n = length();
    std::size_t limit = limit_;
    for (const Chunk* p = current_->next(); p != head_ && limit; p = p->next()) {
      const std::size_t k = std::min(p->length(), limit);
      n += k;
      if (limit != kUnbounded) limit -= k;
    }
    return n;
  }
  // Whether at least n bytes are left. Walks only the elements that hold
  // those n bytes, so a check ahead of each read costs what the read does.
  bool canAdvance(std::size_t n) const noexcept {
    std::size_t have = length();
    std::size_t limit = limit_;
    for (const Chunk* p = current_->next(); have < n && p != head_ && limit; p = p->next()) {
      const std::size_t k = std::min(p->length(), limit);
      have += k;
      if (limit != kUnbounded) limit -= k;
    }
    return have >= n;
  }
  bool isAtEnd() const noexcept { return pos_ == end_ && !canAdvance(1); }

  template <class T>
    requires std::is_integral_v<T>
  T read() {
    T v;
    if (std::size_t(end_ - pos_) >= sizeof(T)) [[likely]] {
      std::memcpy(&v, pos_, sizeof(T));
      pos_ += sizeof(T);
    } else {
      pullSlow(&v, sizeof(T));
    }
    return v;
  }
  template <class T>
    requires std::is_integral_v<T>
  T readLE() {
    T v = read<T>();
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
      auto* b = reinterpret_cast<std::uint8_t*>(&v);
      for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    }
    return v;
  }
  // False when fewer than sizeof(T) bytes were left; those are consumed.
  template <class T>
    requires std::is_integral_v<T>
  bool tryRead(T& v) {
    if (std::size_t(end_ - pos_) >= sizeof(T)) [[likely]] {
      std::memcpy(&v, pos_, sizeof(T));
      pos_ += sizeof(T);
      return true;
    }
    return pullAtMostSlow(&v, sizeof(T)) == sizeof(T);
  }

  void pull(void* dst, std::size_t n) {
    if (n == 0) return;
    if (std::size_t(end_ - pos_) >= n) [[likely]] {
      std::memcpy(dst, pos_, n);
      pos_ += n;
      return;
    }
    pullSlow(dst, n);
  }
  std::size_t pullAtMost(void* dst, std::size_t n) {
    if (n == 0) return 0;
    if (std::size_t(end_ - pos_) >= n) [[likely]] {
      std::memcpy(dst, pos_, n);
      pos_ += n;
      return n;
    }
    return pullAtMostSlow(dst, n);
  }
  void skip(std::size_t n) {
    if (std::size_t(end_ - pos_) >= n) [[likely]] {
      pos_ += n;
      return;
    }
    skipSlow(n);
  }
  std::size_t skipAtMost(std::size_t n) {
    if (std::size_t(end_ - pos_) >= n) [[likely]] {
      pos_ += n;
      return n;
    }
    return skipAtMostSlow(n);
  }

  // The current readable range, or the next non-empty one; empty at the end.
  ByteRange peekBytes() {
    if (pos_ != end_) [[likely]] return ByteRange(pos_, end_);
    return peekBytesSlow();
  }

  // Enters the next element; false (and the cursor at its end) when there
  // is none within the bound.
  bool tryAdvanceBuffer() noexcept {
    Chunk* next = current_->next();
    if (next == head_ || limit_ == 0) {
      pos_ = end_;
      return false;
    }
    passed_ += std::size_t(end_ - begin_);
    current_ = next;
    begin_ = pos_ = next->data();
    end_ = begin_ + next->length();
    if (limit_ != kUnbounded) {
      if (std::size_t(end_ - begin_) > limit_) end_ = begin_ + limit_;
      limit_ -= std::size_t(end_ - begin_);
    }
    maybeShared_ = true;
    return true;
  }

  // Clones up to n bytes into `out`, sharing buffers; returns the count.
  std::size_t cloneAtMost(IoChunk& out, std::size_t n) {
    if (pos_ == end_) tryAdvanceBuffer();
    if (std::size_t(end_ - pos_) >= n) {
      out = cloneRange(pos_, n);
      advanceBy(n);
      return n;
    }
    std::size_t taken = std::size_t(end_ - pos_);
    out = cloneRange(pos_, taken);
    pos_ = end_;
    while (taken < n && tryAdvanceBuffer()) {
      const std::size_t avail = length();
      const std::size_t k = std::min(avail, n - taken);
      if (k) out.appendToChain(std::make_unique<IoChunk>(cloneRange(pos_, k)));
      taken += k;
      pos_ += k;
    }
    if (pos_ == end_) tryAdvanceBuffer();
    return taken;
  }
  std::size_t cloneAtMost(std::unique_ptr<IoChunk>& out, std::size_t n) {
    if (!out) out = std::make_unique<IoChunk>();
    return cloneAtMost(*out, n);
  }

 protected:
  Chunk* current_;
  bool maybeShared_ = true;  // an element was entered (meaningful for RWCursor)

 private:
  IoChunk cloneRange(const std::uint8_t* from, std::size_t n) const noexcept {
    IoChunk piece = current_->cloneOneAsValue();
    piece.trimStart(std::size_t(from - current_->data()));
    piece.trimEnd(piece.length() - n);
    return piece;
  }
  void advanceBy(std::size_t n) noexcept {
    pos_ += n;
    if (pos_ == end_) tryAdvanceBuffer();
  }
  void pullSlow(void* dst, std::size_t n) {
    if (pullAtMostSlow(dst, n) != n) throw std::out_of_range("underflow");
  }
  void skipSlow(std::size_t n) {
    if (skipAtMostSlow(n) != n) throw std::out_of_range("underflow");
  }
  std::size_t pullAtMostSlow(void* dst, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(dst);
    std::size_t copied = 0;
    for (;;) {
      const std::size_t avail = length();
      const std::size_t k = std::min(avail, n - copied);
      if (k) std::memcpy(out + copied, pos_, k);
      copied += k;
      pos_ += k;
      if (pos_ == end_ && !tryAdvanceBuffer()) return copied;
      if (copied == n) return copied;
    }
  }
  std::size_t skipAtMostSlow(std::size_t n) {
    std::size_t skipped = 0;
    for (;;) {
      const std::size_t k = std::min(length(), n - skipped);
      skipped += k;
      pos_ += k;
      if (pos_ == end_ && !tryAdvanceBuffer()) return skipped;
      if (skipped == n) return skipped;
    }
  }
  ByteRange peekBytesSlow() {
    while (tryAdvanceBuffer())
      if (pos_ != end_) return ByteRange(pos_, end_);
    return ByteRange();
  }

  Chunk* head_;
  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  const std::uint8_t* pos_;
  std::size_t passed_ = 0;
  std::size_t limit_;
};

class Cursor final : public CursorBase<const IoChunk> {
 public:
  using CursorBase::CursorBase;
};

// A cursor over a chain the caller may write to in place; maybeShared()
// tells that an element was entered since the flag was cleared, so the
// caller must check (and unshare) before writing.
class RWCursor final : public CursorBase<IoChunk> {
 public:
  explicit RWCursor(IoChunk* head) noexcept : CursorBase(head) {}
  RWCursor(IoChunk* head, std::size_t n) noexcept : CursorBase(head, n) {}
  std::uint8_t* writableData() noexcept { return const_cast<std::uint8_t*>(data()); }
  bool maybeShared() const noexcept { return maybeShared_; }
  void clearMaybeShared() noexcept { maybeShared_ = false; }
  IoChunk* currentElement() noexcept { return current_; }
};

class QueueAppender : public IoChunkQueue::WritableRangeCache {
 public:
  QueueAppender(IoChunkQueue* queue, std::size_t growth, std::size_t maxGrowth = SIZE_MAX)
      : WritableRangeCache(nullptr) {
    reset(queue, growth, maxGrowth);
  }
  ~QueueAppender() { detach(); }

  // Detaches from the current queue and attaches to `queue` (null: none).
  void reset(IoChunkQueue* queue, std::size_t growth, std::size_t maxGrowth);
  std::size_t growth() const noexcept { return growth_; }

  // At least n writable bytes at writableData().
  void ensure(std::size_t n) {
    if (!isActive() || length() < n) ensureSlow(n);
  }
  [[gnu::noinline]] void ensureSlowNoinline(std::size_t n) { ensureSlow(n); }

  void push(const void* bytes, std::size_t n);
  template <class T>
    requires std::is_integral_v<T>
  void write(T v) {
    if (isActive() && length() >= sizeof(T)) [[likely]] {
      std::memcpy(writableData(), &v, sizeof(T));
      append(sizeof(T));
      return;
    }
    push(&v, sizeof(T));
  }
  // Copies up to n bytes from a copy of `source`; returns the count.
  std::size_t pushAtMost(Cursor source, std::size_t n);

 private:
  void ensureSlow(std::size_t n);

  std::size_t growth_ = 0;
  std::size_t maxGrowth_ = 0;
};

// The string-like face of an appender for text conversions (toAppend):
// append and push_back write through the appender and count characters.
class WrappedIoChunkQueueAppender {
 public:
  explicit WrappedIoChunkQueueAppender(QueueAppender& appender) noexcept : appender_(&appender) {}
  void append(const char* s, std::size_t n) {
    appender_->push(s, n);
    size_ += n;
  }
  void push_back(char c) { append(&c, 1); }
  void reserve(std::size_t) noexcept {}
  std::size_t size() const noexcept { return size_; }

 private:
  QueueAppender* appender_;
  std::size_t size_ = 0;
};

}  // namespace drosk::io

namespace drosk {
template <>
struct IsStringLike<io::WrappedIoChunkQueueAppender> : std::true_type {};
}  // namespace drosk
