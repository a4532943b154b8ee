/*
 * Keeps bytes in a circular chain of IoChunks owned by head_, with the tail at head_->prev().
 * Callers can write into the tail's free room through the active WritableRangeCache by advancing
 * its begin; bytes between flushedEnd_ and begin are pending, counted in neither the tail's length
 * nor byteCount_ until flushCache() adds them. The appending and removing methods work under an
 * UpdateGuard, which flushes first and publishes the new tail's room last. Const readers add the
 * pending bytes themselves instead.
 */
#include "drosk/io/IoChunkQueue.h"

#include <algorithm>
#include <stdexcept>

namespace drosk {

namespace {
constexpr std::size_t kPackingBudget = 4096;
constexpr std::size_t kMinRawAllocation = 2000;
constexpr std::size_t kMaxRawAllocation = 8000;

const char kTrimUnderflow[] = "Attempt to trim more bytes than are present in IoChunkQueue";
}  // namespace

// Flushes on entry; on every way out, keeps spare room of the previous tail
// writable (when asked) and republishes the writable range.
class IoChunkQueue::UpdateGuard {
 public:
  // The flush has to come first, since the guarded code reads chunk lengths and tailroom, which
  // leave out pending bytes.
  UpdateGuard(IoChunkQueue& q, bool allowTailReuse) noexcept : q_(q) {
    q_.flushCache();
    // Taken while head_->prev() is still the old tail. The pointer stays valid only if the guarded
    // work removes no chunk.
    if (allowTailReuse && q_.head_) previousTail_ = q_.head_->prev();
  }
  ~UpdateGuard() {
    if (previousTail_) {
      try {
        q_.maybeReuseTail(previousTail_);
      } catch (const std::bad_alloc&) {
        // Reuse only saves an allocation later; the queue is intact without it.
      }
    }
    // Comes after the reuse step, which may put a different chunk last.
    q_.updateWritableTailCache();
  }
  UpdateGuard(const UpdateGuard&) = delete;
  UpdateGuard& operator=(const UpdateGuard&) = delete;

 private:
  IoChunkQueue& q_;
  IoChunk* previousTail_ = nullptr;
};

// ---- the writable range ----------------------------------------------------

void IoChunkQueue::WritableRangeCache::attach() noexcept {
  // Takes the range from whichever cache is active, so that two caches never offer the same room.
  // flushedEnd_ is untouched, so pending bytes stay pending.
  if (!queue_ || queue_->activeCache_ == this) return;
  WritableRangeCacheData* active = queue_->activeCache_;
  begin = std::exchange(active->begin, nullptr);
  end = std::exchange(active->end, nullptr);
  attached = std::exchange(active->attached, false);
  queue_->activeCache_ = this;
}

void IoChunkQueue::WritableRangeCache::detach() noexcept {
  if (isActive()) queue_->clearWritableRangeCache();
}

// Flushes, then brings the range home to ownCache_. An external cache is left with null pointers,
// so it cannot reach chunks that are about to move or be freed.
void IoChunkQueue::clearWritableRangeCache() noexcept {
  flushCache();
  if (activeCache_ == &ownCache_) return;
  ownCache_.begin = std::exchange(activeCache_->begin, nullptr);
  ownCache_.end = std::exchange(activeCache_->end, nullptr);
  ownCache_.attached = std::exchange(activeCache_->attached, false);
  activeCache_ = &ownCache_;
}

void IoChunkQueue::flushCache() noexcept {
  std::uint8_t* begin = activeCache_->begin;
  // Both are null when there is no writable tail, so an empty queue returns here before head_ is
  // dereferenced.
  if (flushedEnd_ == begin) return;
  const std::size_t n = std::size_t(begin - flushedEnd_);
  // With flushedEnd_ at offset 100 and begin at 130, the tail grows by 30 bytes that are already
  // in place.
  head_->prev()->append(n);
  byteCount_ += n;
  flushedEnd_ = begin;
}

// Sets flushedEnd_ equal to begin, meaning nothing is pending. Bytes not flushed before this call
// would be forgotten.
void IoChunkQueue::updateWritableTailCache() noexcept {
  if (head_ && isWritable(*head_->prev())) {
    IoChunk* tail = head_->prev();
    flushedEnd_ = tail->writableTail();
    activeCache_->begin = tail->writableTail();
    activeCache_->end = tail->writableBuffer() + tail->capacity();
  } else {
    flushedEnd_ = nullptr;
    activeCache_->begin = activeCache_->end = nullptr;
  }
  activeCache_->attached = true;
}

// ---- construction -----------------------------------------------------------

void IoChunkQueue::takeFrom(IoChunkQueue& other) noexcept {
  other.clearWritableRangeCache();
  options_ = other.options_;
  head_ = std::move(other.head_);
  allocateFn_ = other.allocateFn_;
  flushedEnd_ = std::exchange(other.flushedEnd_, nullptr);
  ownCache_.begin = std::exchange(other.ownCache_.begin, nullptr);
  ownCache_.end = std::exchange(other.ownCache_.end, nullptr);
  ownCache_.attached = true;
  activeCache_ = &ownCache_;
  byteCount_ = std::exchange(other.byteCount_, 0);
}

IoChunkQueue::IoChunkQueue(IoChunkQueue&& other) noexcept { takeFrom(other); }

IoChunkQueue& IoChunkQueue::operator=(IoChunkQueue&& other) noexcept {
  if (this != &other) {
    // Must precede head_.reset(), because flushing updates the length of the tail chunk.
    clearWritableRangeCache();
    head_.reset();
    takeFrom(other);
  }
  return *this;
}

IoChunkQueue::~IoChunkQueue() { clearWritableRangeCache(); }

std::unique_ptr<IoChunk> IoChunkQueue::allocate(std::size_t n) {
  return allocateFn_ ? (*allocateFn_)(n) : IoChunk::create(n);
}

// ---- appending ----------------------------------------------------------------

void IoChunkQueue::maybeReuseTail(IoChunk* previousTail) {
  // A shared chunk's room cannot be written, and if nothing was linked behind the old tail, its
  // room is still last.
  if (previousTail->isSharedOne() || previousTail == head_->prev()) return;
  const IoChunk* tail = head_->prev();
  // With 3000 bytes free in the old tail and 100 in the new one, the old room is moved to the end;
  // with 3000 or more in the new one nothing would be gained.
  if (isWritable(*tail) && tail->tailroom() >= previousTail->tailroom()) return;
  std::unique_ptr<IoChunk> room;
  // A chunk with data must keep its place, so only its free part is split off; an empty one can
  // move whole.
  if (previousTail->length() > 0) {
    room = previousTail->maybeSplitTail();
    if (!room) return;
  } else if (previousTail == head_.get()) {
    // The comparison with the tail above ensures that another chunk follows, so rest is not null.
    auto rest = head_->pop();
    room = std::move(head_);
    head_ = std::move(rest);
  } else {
    room = previousTail->unlink();
  }
  head_->appendToChain(std::move(room));
}

// Copies leading elements into the tail and returns the remainder, or null. Given ample tailroom,
// lengths 3000, 1000 and 200 lead to two copies and a budget of 96, so the 200 comes back to be
// linked. Stopping at the first misfit keeps the bytes in order.
std::unique_ptr<IoChunk> IoChunkQueue::packInto(std::unique_ptr<IoChunk> chain) {
  IoChunk* tail = head_->prev();
  if (!isWritable(*tail)) return chain;
  std::size_t budget = kPackingBudget;
  while (chain) {
    const std::size_t n = chain->length();
    if (n > budget || n > tail->tailroom()) break;
    if (n) std::memcpy(tail->writableTail(), chain->data(), n);
    tail->append(n);
    budget -= n;
    chain = chain->pop();  // the copied element goes with the old owner
  }
  return chain;
}

// Leaves byteCount_ to the callers. An empty queue adopts the chain even when asked to pack, as
// there is no tail to copy into.
void IoChunkQueue::linkChain(std::unique_ptr<IoChunk>&& chain, bool pack) {
  if (!chain) return;
  if (!head_) {
    head_ = std::move(chain);
    return;
  }
  if (pack) chain = packInto(std::move(chain));
  if (chain) head_->appendToChain(std::move(chain));
}

void IoChunkQueue::append(std::unique_ptr<IoChunk>&& chain, bool pack, bool allowTailReuse) {
  if (!chain) return;
  UpdateGuard guard(*this, allowTailReuse);
  // Measured before linking, since packing may free elements.
  if (options_.keepLengthCached) byteCount_ += chain->computeChainDataLength();
  linkChain(std::move(chain), pack);
}

void IoChunkQueue::append(const IoChunk& chain, bool pack, bool allowTailReuse) {
  UpdateGuard guard(*this, allowTailReuse);
  if (options_.keepLengthCached) byteCount_ += chain.computeChainDataLength();
  if (!pack || !head_) {
    linkChain(chain.clone(), false);
    return;
  }
  IoChunk* tail = head_->prev();
  const IoChunk* src = &chain;
  // src equals &chain both when nothing was copied and after a full round, so a flag tells the two
  // apart.
  bool copiedAll = false;
  if (isWritable(*tail)) {
    std::size_t budget = kPackingBudget;
    for (;;) {
      const std::size_t n = src->length();
      if (n > budget || n > tail->tailroom()) break;
      if (n) std::memcpy(tail->writableTail(), src->data(), n);
      tail->append(n);
      budget -= n;
      src = src->next();
      if (src == &chain) {
        copiedAll = true;
        break;
      }
    }
  }
  if (copiedAll) return;
  const IoChunk* p = src;
  do {
    head_->appendToChain(p->cloneOne());
    p = p->next();
  } while (p != &chain);
}

void IoChunkQueue::append(IoChunk&& chain, bool pack, bool allowTailReuse) {
  UpdateGuard guard(*this, allowTailReuse);
  if (options_.keepLengthCached) byteCount_ += chain.computeChainDataLength();
  if (pack && head_ && isWritable(*head_->prev())) {
    IoChunk* tail = head_->prev();
    std::size_t budget = kPackingBudget;
    auto fits = [&](const IoChunk& e) { return e.length() <= budget && e.length() <= tail->tailroom(); };
    auto copy = [&](const IoChunk& e) {
      if (e.length()) std::memcpy(tail->writableTail(), e.data(), e.length());
      tail->append(e.length());
      budget -= e.length();
    };
    if (fits(chain)) {
      // The value keeps its (copied) head; copied heap elements are freed and
      // the rest is linked.
      copy(chain);
      while (chain.isChained() && fits(*chain.next())) {
        copy(*chain.next());
        // Dropping the returned owner frees the copied element and makes its successor
        // chain.next().
        chain.next()->unlink();
      }
      head_->appendToChain(chain.pop());
      return;
    }
  }
  linkChain(std::unique_ptr<IoChunk>(new IoChunk(std::move(chain))), false);
}

void IoChunkQueue::append(IoChunkQueue& other, bool pack, bool allowTailReuse) {
  if (&other == this) return;
  UpdateGuard guard(*this, allowTailReuse);
  // Pending bytes must be in the other queue's lengths before its chain is measured and taken.
  other.flushCache();
  if (options_.keepLengthCached) {
    byteCount_ += other.options_.keepLengthCached ? other.byteCount_
                                                  : (other.head_ ? other.head_->computeChainDataLength() : 0);
  }
  auto chain = std::move(other.head_);
  other.byteCount_ = 0;
  // With head_ gone this nulls the other queue's range, before its old chunks are written or freed
  // here.
  other.updateWritableTailCache();
  linkChain(std::move(chain), pack);
}

void IoChunkQueue::append(const void* bytes, std::size_t n) {
  UpdateGuard guard(*this, false);
  auto* src = static_cast<const std::uint8_t*>(bytes);
  while (n) {
    // The request is n clamped to 2000..8000. Starting empty with n = 20000 and chunks of exactly
    // the requested size, the loop copies 8000, 8000 and 4000; n = 100 requests 2000, leaving room
    // for later appends.
    if (!head_ || !isWritable(*head_->prev()) || head_->prev()->tailroom() == 0)
      linkChain(allocate(std::min(std::max(n, kMinRawAllocation), kMaxRawAllocation)), false);
    IoChunk* tail = head_->prev();
    const std::size_t k = std::min(tail->tailroom(), n);
    std::memcpy(tail->writableTail(), src, k);
    tail->append(k);
    byteCount_ += k;
    src += k;
    n -= k;
  }
}

void IoChunkQueue::wrapBuffer(const void* bytes, std::size_t n, std::size_t blockSize) {
  auto* src = static_cast<const std::uint8_t*>(bytes);
  while (n) {
    const std::size_t k = std::min(n, blockSize);
    append(IoChunk::wrapBuffer(src, k));
    src += k;
    n -= k;
  }
}

std::pair<std::uint8_t*, std::size_t> IoChunkQueue::preallocateSlow(std::size_t min,
                                                                   std::size_t newAllocationSize,
                                                                   std::size_t max) {
  UpdateGuard guard(*this, false);
  linkChain(allocate(std::max(min, newAllocationSize)), false);
  // The guard publishes the new tail only after the return value is built, so the range must be
  // refreshed here to be read below.
  updateWritableTailCache();
  const std::size_t room = std::size_t(activeCache_->end - activeCache_->begin);
  return {activeCache_->begin, std::min(room, max)};
}

void IoChunkQueue::prepend(const void* bytes, std::size_t n) {
  // Never allocates: without enough unshared headroom it throws, and an empty queue throws even
  // for n = 0.
  if (!head_ || head_->headroom() < n || (n && head_->isSharedOne()))
    throw std::overflow_error("Not enough room to prepend");
  if (!n) return;
  head_->prepend(n);
  std::memcpy(head_->writableData(), bytes, n);
  byteCount_ += n;
}

// Expects the caller to have written the n bytes directly in front of the data already.
void IoChunkQueue::markPrepended(std::size_t n) {
  if (!n) return;
  head_->prepend(n);
  byteCount_ += n;
}

// ---- removing ------------------------------------------------------------------

std::unique_ptr<IoChunk> IoChunkQueue::split(std::size_t n, bool throwOnUnderflow) {
  UpdateGuard guard(*this, false);
  std::unique_ptr<IoChunk> result;
  auto add = [&](std::unique_ptr<IoChunk> part) {
    if (result) result->appendToChain(std::move(part));
    else result = std::move(part);
  };
  while (n > 0) {
    if (!head_) {
      if (throwOnUnderflow)
        throw std::underflow_error("Attempt to remove more bytes than are present in IoChunkQueue");
      break;
    }
    // For chunks of 10 and 20 bytes and n = 15, the first leaves whole; the second is cloned, the
    // clone cut to its first 5 bytes and the original advanced past them.
    if (n < head_->length()) {
      auto part = head_->cloneOne();
      part->trimEnd(part->length() - n);
      add(std::move(part));
      head_->trimStart(n);
      byteCount_ -= n;
      break;
    }
    const std::size_t len = head_->length();
    auto rest = head_->pop();
    add(std::move(head_));
    head_ = std::move(rest);
    byteCount_ -= len;
    n -= len;
  }
  // Never null: n = 0, or an empty queue when throwing is off, gives a newly allocated chunk.
  return result ? std::move(result) : allocate(0);
}

std::size_t IoChunkQueue::trimStartAtMost(std::size_t n) {
  UpdateGuard guard(*this, false);
  std::size_t removed = 0;
  while (n > 0 && head_) {
    const std::size_t len = head_->length();
    // A chunk of exactly n bytes is dropped below instead, so no empty head is left behind.
    if (len > n) {
      head_->trimStart(n);
      removed += n;
      byteCount_ -= n;
      break;
    }
    head_ = head_->pop();
    removed += len;
    byteCount_ -= len;
    n -= len;
  }
  return removed;
}

void IoChunkQueue::trimStart(std::size_t n) {
  // The trimming has already happened when this throws: asking for 10 of 4 bytes empties the queue
  // first.
  if (trimStartAtMost(n) != n) throw std::underflow_error(kTrimUnderflow);
}

std::size_t IoChunkQueue::trimEndAtMost(std::size_t n) {
  UpdateGuard guard(*this, false);
  std::size_t removed = 0;
  while (n > 0 && head_) {
    IoChunk* tail = head_->prev();
    const std::size_t len = tail->length();
    if (len > n) {
      tail->trimEnd(n);
      removed += n;
      byteCount_ -= n;
      break;
    }
    // head_ owns the chain, so a lone chunk is freed through it; any other tail is freed by
    // dropping what unlink() returns.
    if (tail == head_.get()) head_.reset();
    else tail->unlink();
    removed += len;
    byteCount_ -= len;
    n -= len;
  }
  return removed;
}

void IoChunkQueue::trimEnd(std::size_t n) {
  if (trimEndAtMost(n) != n) throw std::underflow_error(kTrimUnderflow);
}

std::unique_ptr<IoChunk> IoChunkQueue::pop_front() {
  UpdateGuard guard(*this, false);
  if (!head_) return nullptr;
  byteCount_ -= head_->length();
  auto rest = head_->pop();
  auto front = std::move(head_);
  head_ = std::move(rest);
  return front;
}

std::unique_ptr<IoChunk> IoChunkQueue::move() {
  UpdateGuard guard(*this, false);
  // Zeroed after the guard's flush, which adds pending bytes to the count.
  byteCount_ = 0;
  return std::move(head_);
}

const std::uint8_t* IoChunkQueue::gather(std::size_t n) {
  UpdateGuard guard(*this, false);
  // A lone chunk shorter than n is returned as it is, so the caller must know that n bytes are
  // present.
  if (head_ && head_->isChained() && head_->length() < n) head_->coalesceSlow(n);
  return head_ ? head_->data() : nullptr;
}

// Keeps the writable chunk of greatest capacity, the first one on a tie, and detaches it before
// head_.reset() frees the others.
void IoChunkQueue::clearAndTryReuseLargestBuffer() {
  UpdateGuard guard(*this, false);
  byteCount_ = 0;
  if (!head_) return;
  IoChunk* best = nullptr;
  IoChunk* p = head_.get();
  do {
    if (isWritable(*p) && (!best || p->capacity() > best->capacity())) best = p;
    p = p->next();
  } while (p != head_.get());
  std::unique_ptr<IoChunk> kept;
  if (best == head_.get()) {
    auto rest = head_->pop();
    kept = std::move(head_);
    head_ = std::move(rest);
  } else if (best) {
    kept = best->unlink();
  }
  head_.reset();
  if (kept) {
    kept->clear();
    head_ = std::move(kept);
  }
}

// ---- reading ----------------------------------------------------------------------

const IoChunk* IoChunkQueue::front() {
  flushCache();
  return head_.get();
}

void IoChunkQueue::appendToString(std::string& out) const {
  if (!head_) return;
  // A const method cannot flush, so pending bytes are measured here and copied after the chain.
  const std::size_t pending = flushedEnd_ ? std::size_t(activeCache_->begin - flushedEnd_) : 0;
  out.reserve(out.size() + head_->computeChainDataLength() + pending);
  head_->appendTo(out);
  if (pending) out.append(reinterpret_cast<const char*>(flushedEnd_), pending);
}

std::size_t IoChunkQueue::cachedChainLength() const {
  if (!options_.keepLengthCached) throw std::invalid_argument("IoChunkQueue: chain length not cached");
  return byteCount_ + (flushedEnd_ ? std::size_t(activeCache_->begin - flushedEnd_) : 0);
}

}  // namespace drosk
