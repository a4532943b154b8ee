// drosk::IoChunkQueue: a growable byte queue over an IoChunk chain.
//
// Writers append bytes or whole chains at the back; readers split, trim or
// pop from the front. The spare tailroom of the last buffer, when that buffer
// is writable (owned here and not shared), is published as a (begin, end)
// range: a writer fills it and advances `begin` without calling the queue,
// and the queue accounts for those bytes at the start of its next operation.
// One writer at a time may attach its own range record (see
// io::QueueAppender); the queue then publishes the range there.
//
// Counting: bytes written through the range, appended as raw bytes or
// prepended always count; bytes of appended chains and queues count only
// with `keepLengthCached`, which `cachedChainLength` needs.
//
// Threading: a queue and any writer attached to it are used by one thread at
// a time. Errors: std::underflow_error / std::overflow_error as documented
// per operation, std::bad_alloc on allocation failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "drosk/Function.h"
#include "drosk/io/IoChunk.h"

namespace drosk {

class IoChunkQueue {
 public:
  struct Options {
    bool keepLengthCached = false;
  };
  static Options cacheChainLength() { return Options{true}; }

  // Where the writable range is published.
  struct WritableRangeCacheData {
    std::uint8_t* begin = nullptr;  // next byte to write
    std::uint8_t* end = nullptr;    // end of the tail's buffer
    bool attached = false;          // this is the record the queue updates
  };

  // A range record that attaches to a queue in place of the queue's own.
  class WritableRangeCache : public WritableRangeCacheData {
   public:
    explicit WritableRangeCache(IoChunkQueue* queue = nullptr) noexcept : queue_(queue) {}
    WritableRangeCache(const WritableRangeCache&) = delete;
    WritableRangeCache& operator=(const WritableRangeCache&) = delete;
    ~WritableRangeCache() { detach(); }

    IoChunkQueue* queue() const noexcept { return queue_; }
    std::uint8_t* writableData() noexcept { return begin; }
    std::size_t length() const noexcept { return std::size_t(end - begin); }
    // Accounts n bytes written at writableData(); n ≤ length().
    void append(std::size_t n) noexcept { begin += n; }

   protected:
    // Takes over the queue's published range unless it already has it.
    void attach() noexcept;
    // Hands the range back to the queue's own record.
    void detach() noexcept;
    bool isActive() const noexcept { return queue_ && queue_->activeCache_ == this; }

    IoChunkQueue* queue_;
  };

  using AllocateFn = Function<std::unique_ptr<IoChunk>(std::size_t)>;

  IoChunkQueue() noexcept : IoChunkQueue(Options{}) {}
  explicit IoChunkQueue(Options options) noexcept : options_(options) { ownCache_.attached = true; }
  IoChunkQueue(IoChunkQueue&& other) noexcept;
  IoChunkQueue& operator=(IoChunkQueue&& other) noexcept;
  ~IoChunkQueue();

  const Options& options() const noexcept { return options_; }
  // New tail buffers come from `fn` (not owned, must outlive the queue)
  // instead of IoChunk::create; null restores the default.
  void setAllocateFn(AllocateFn* fn) noexcept { allocateFn_ = fn; }

  // ---- appending ----------------------------------------------------------
  // With `pack`, leading small elements are copied into the writable tail
  // (at most 4096 bytes per call) instead of being linked. With
  // `allowTailReuse`, spare room left in the previous tail stays writable.
  void append(std::unique_ptr<IoChunk>&& chain, bool pack = false, bool allowTailReuse = false);
  void append(const IoChunk& chain, bool pack = false, bool allowTailReuse = false);
  void append(IoChunk&& chain, bool pack = false, bool allowTailReuse = false);
  // Moves all of `other`'s bytes here; `other` is left empty.
  void append(IoChunkQueue& other, bool pack = false, bool allowTailReuse = false);
  void append(IoChunkQueue&& other, bool pack = false, bool allowTailReuse = false) {
    append(other, pack, allowTailReuse);
  }
  void append(const void* bytes, std::size_t n);
  void append(std::string_view s) { append(s.data(), s.size()); }
  // Appends caller memory, unowned, in elements of at most blockSize bytes.
  void wrapBuffer(const void* bytes, std::size_t n, std::size_t blockSize = std::size_t{1} << 31);

  // A writable (pointer, size) at the tail with at least `min` bytes (a new
  // buffer of max(min, newAllocationSize) when the tail has less), size
  // capped at `max`. Account what was written with markWritten.
  std::pair<std::uint8_t*, std::size_t> preallocate(std::size_t min, std::size_t newAllocationSize,
                                                    std::size_t max = SIZE_MAX) {
    const std::size_t room = std::size_t(activeCache_->end - activeCache_->begin);
    if (room >= min) return {activeCache_->begin, std::min(room, max)};
    return preallocateSlow(min, newAllocationSize, max);
  }
  std::pair<std::uint8_t*, std::size_t> preallocateSlow(std::size_t min, std::size_t newAllocationSize,
                                                        std::size_t max);
  void markWritten(std::size_t n) noexcept { activeCache_->begin += n; }

  // Copies into the head's headroom; std::overflow_error "Not enough room to
  // prepend" when the head is missing, has too little headroom, or its
  // buffer is shared (writing there would change what others see).
  void prepend(const void* bytes, std::size_t n);
  void markPrepended(std::size_t n);
  std::size_t headroom() const noexcept { return head_ ? head_->headroom() : 0; }

  // ---- removing -----------------------------------------------------------
  // The first n bytes as a chain. Without enough bytes: std::underflow_error
  // when throwOnUnderflow, else everything there is.
  std::unique_ptr<IoChunk> split(std::size_t n, bool throwOnUnderflow = true);
  std::unique_ptr<IoChunk> splitAtMost(std::size_t n) { return split(n, false); }
  // Drop bytes from the front / back; the exact forms remove what there is
  // and then fail with std::underflow_error when it was less than n.
  void trimStart(std::size_t n);
  std::size_t trimStartAtMost(std::size_t n);
  void trimEnd(std::size_t n);
  std::size_t trimEndAtMost(std::size_t n);
  std::unique_ptr<IoChunk> pop_front();
  std::unique_ptr<IoChunk> move();
  // Makes the first n bytes contiguous in the head; returns the head's data.
  const std::uint8_t* gather(std::size_t n);
  // Empties the queue, keeping the largest writable buffer for reuse.
  void clearAndTryReuseLargestBuffer();

  // ---- reading ------------------------------------------------------------
  // The chain, with writes through the range accounted for; null when empty.
  const IoChunk* front();
  bool empty() const noexcept {
    return (!head_ || head_->empty()) && flushedEnd_ == activeCache_->begin;
  }
  // Appends every queued byte, unaccounted range writes included.
  void appendToString(std::string& out) const;
  // std::invalid_argument unless the length is cached.
  std::size_t cachedChainLength() const;
  // Detaches any attached writer (its range returns to the queue).
  void clearWritableRangeCache() noexcept;

 private:
  class UpdateGuard;
  friend class WritableRangeCache;

  void flushCache() noexcept;
  void updateWritableTailCache() noexcept;
  void maybeReuseTail(IoChunk* previousTail);
  std::unique_ptr<IoChunk> allocate(std::size_t n);
  static bool isWritable(const IoChunk& b) noexcept { return b.isManagedOne() && !b.isSharedOne(); }
  // Copies leading elements of `chain` into the writable tail; returns the
  // rest (null when all was copied).
  std::unique_ptr<IoChunk> packInto(std::unique_ptr<IoChunk> chain);
  void linkChain(std::unique_ptr<IoChunk>&& chain, bool pack);
  void takeFrom(IoChunkQueue& other) noexcept;

  Options options_;
  std::unique_ptr<IoChunk> head_;
  AllocateFn* allocateFn_ = nullptr;
  std::uint8_t* flushedEnd_ = nullptr;
  WritableRangeCacheData* activeCache_ = &ownCache_;
  WritableRangeCacheData ownCache_;
  std::size_t byteCount_ = 0;
};

}  // namespace drosk
