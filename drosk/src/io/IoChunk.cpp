/*
 * Manages reference-counted byte buffers linked into circular chains, where a chunk describes a
 * window of a buffer and a SharedInfo record counts the chunks that use it. Creation puts chunk,
 * record and bytes in one heap block, or places the record at the end of a separate malloc buffer,
 * or wraps foreign memory with no record. Dropping the last reference runs the release function,
 * tells the observers and then frees the record's storage. Cloning shares buffers, while
 * coalescing, reserving and unsharing build a private buffer first and only then let go of the old
 * one.
 */
#include "drosk/io/IoChunk.h"

#include "drosk/hash/SpookyHashV2.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "drosk/Diagnostics.h"

namespace drosk {

namespace {

constexpr std::size_t kMaxSize = std::size_t{1} << 63;
// The largest capacity that shares one block with its IoChunk: create(1024) makes one allocation,
// create(1025) makes two.
constexpr std::size_t kMaxCombinedCapacity = 1024;

// The alignment a must be a power of two, as the mask relies on it: roundUp(13, 8) is 20 & ~7,
// which is 16.
constexpr std::size_t roundUp(std::size_t n, std::size_t a) { return (n + a - 1) & ~(a - 1); }

// A null pointer is allowed when n is zero, since memcpy is not called then.
inline void copyBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
  if (n) std::memcpy(dst, src, n);
}

// Adds sizes, failing with bad_alloc on overflow or beyond 2^63.
std::size_t checkedSum(std::size_t a, std::size_t b, std::size_t c = 0) {
  std::size_t s;
  if (__builtin_add_overflow(a, b, &s) || __builtin_add_overflow(s, c, &s) || s >= kMaxSize)
    throw std::bad_alloc();
  return s;
}

// Combined blocks use this because their bytes sit inside the block and cannot be freed alone.
// Being non-null, it also keeps freeExtBuffer from calling free on them, reserveSlow from calling
// realloc, and moveToSsoString from handing them to a string.
void noopRelease(void*, void*) noexcept {}

struct HeapBlockHeader {
  static constexpr std::uint16_t kHeapBlockMarker = 0xA5A5;
};

}  // namespace

// The 8 bytes in front of every heap IoChunk.
struct IoChunk::HeapPrefix {
  std::uint16_t magic;
  // Counts the holders of the block, not of the bytes: the IoChunk is one, and a SharedInfo placed
  // in the same block is another. The bytes are counted by SharedInfo::shareCount.
  std::atomic<std::uint8_t> useCount;
  std::uint8_t fromMemoryResource;
  std::uint32_t size;
};
static_assert(sizeof(std::atomic<std::uint8_t>) == 1);

// Block layouts, as offsets from the prefix: the IoChunk follows the prefix;
// combined and take-over blocks add the record; combined blocks then the
// data, split-tail blocks an embedded IoChunk holding the split buffer.
struct IoChunk::HeapStorage {
  HeapPrefix prefix;
};
namespace {
constexpr std::size_t kChunkOffset = 8;
constexpr std::size_t kInfoOffset = kChunkOffset + roundUp(sizeof(IoChunk), alignof(IoChunk::SharedInfo));
constexpr std::size_t kDataOffset = roundUp(kInfoOffset + sizeof(IoChunk::SharedInfo), 16);
constexpr std::size_t kEmbeddedOffset = roundUp(kInfoOffset + sizeof(IoChunk::SharedInfo), alignof(IoChunk));
// A block from a memory resource has two words before its prefix; the
// second holds the resource.
constexpr std::size_t kResourceWords = 16;

inline char* bytesOf(void* p) noexcept { return static_cast<char*>(p); }
}  // namespace
// Buffer sizes are rounded to 8, so subtracting a record size that is itself a multiple of 8 keeps
// the record at the buffer's end on an 8-byte boundary.
static_assert(sizeof(IoChunk::SharedInfo) % 8 == 0);

// Observers form a ring in which the head's prev is the last entry, so adding at the end needs no
// walk. The entry must come from new, because it is deleted after its callback has run.
void IoChunk::SharedInfo::addObserver(SharedInfoObserverEntryBase* entry) noexcept {
  if (!observerHead) {
    entry->prev = entry->next = entry;
    observerHead = entry;
    return;
  }
  entry->next = observerHead;
  entry->prev = observerHead->prev;
  observerHead->prev->next = entry;
  observerHead->prev = entry;
}

// ---- heap blocks -----------------------------------------------------------

IoChunk::HeapStorage* IoChunk::allocHeapStorage(std::size_t size, std::pmr::memory_resource* mr) {
  static_assert(sizeof(HeapPrefix) == kChunkOffset);
  char* prefix;
  std::size_t recorded;
  if (mr) {
    recorded = checkedSum(size, kResourceWords);
    char* start = static_cast<char*>(mr->allocate(recorded, 16));
    *reinterpret_cast<std::pmr::memory_resource**>(start + 8) = mr;
    // The prefix starts 16 bytes into the allocation, which keeps its alignment and leaves the
    // resource pointer at prefix - 8, where getMemoryResource reads it.
    prefix = start + kResourceWords;
  } else {
    recorded = size;
    prefix = static_cast<char*>(std::malloc(size));
    if (!prefix) throw std::bad_alloc();
  }
  auto* storage = reinterpret_cast<HeapStorage*>(prefix);
  storage->prefix.magic = HeapBlockHeader::kHeapBlockMarker;
  new (&storage->prefix.useCount) std::atomic<std::uint8_t>(1);
  storage->prefix.fromMemoryResource = mr ? 1 : 0;
  storage->prefix.size = recorded <= UINT32_MAX ? std::uint32_t(recorded) : 0;
  return storage;
}

void IoChunk::decrementStorageRefcount(HeapStorage* storage) noexcept {
  DROSK_SAFE_CHECK(storage->prefix.magic == HeapBlockHeader::kHeapBlockMarker);
  auto& uses = storage->prefix.useCount;
  // A count of 1 means the caller is the last holder, so the atomic subtraction is skipped. If the
  // load sees 2 but another holder leaves in between, fetch_sub returns 1 and this caller goes on
  // to free the block.
  if (uses.load(std::memory_order_acquire) >= 2 && uses.fetch_sub(1, std::memory_order_acq_rel) >= 2) return;
  storage->prefix.magic = 0;
  if (storage->prefix.fromMemoryResource) {
    char* start = bytesOf(storage) - kResourceWords;
    // The resource pointer lives inside the block, so it has to be read before the block is given
    // back.
    auto* mr = *reinterpret_cast<std::pmr::memory_resource**>(start + 8);
    mr->deallocate(start, storage->prefix.size, 16);
  } else {
    std::free(storage);
  }
}

// Valid only for a chunk that directly follows a HeapPrefix. For an IoChunk held as a plain value,
// the bytes in front belong to something else.
std::pmr::memory_resource* IoChunk::getMemoryResource(const IoChunk* chunk) noexcept {
  auto* storage = reinterpret_cast<const HeapStorage*>(reinterpret_cast<const char*>(chunk) - kChunkOffset);
  if (!storage->prefix.fromMemoryResource) return nullptr;
  return *reinterpret_cast<std::pmr::memory_resource* const*>(reinterpret_cast<const char*>(storage) - 8);
}

void* IoChunk::operator new(std::size_t size) {
  HeapStorage* storage = allocHeapStorage(kChunkOffset + size, nullptr);
  return bytesOf(storage) + kChunkOffset;
}

// Drops only the chunk's own hold on the block. If a SharedInfo in that block is still used by
// clones, the memory stays until the last of them is gone.
void IoChunk::operator delete(void* p) noexcept {
  if (p) decrementStorageRefcount(reinterpret_cast<HeapStorage*>(bytesOf(p) - kChunkOffset));
}

// ---- reference counts ------------------------------------------------------

void IoChunk::freeExtBuffer(std::uint8_t* buf, SharedInfo* info) noexcept {
  // The observer list is taken out first because the record may lie in the very buffer that is
  // about to be freed.
  SharedInfoObserverEntryBase* observers = info->observerHead;
  info->observerHead = nullptr;
  // A null release function means the buffer came from malloc.
  if (info->releaseFn) info->releaseFn(buf, info->releaseArg);
  else std::free(buf);
  if (!observers) return;
  // Opening the ring gives the last entry a null next, which is what ends the loop below.
  observers->prev->next = nullptr;
  while (observers) {
    SharedInfoObserverEntryBase* next = observers->next;
    observers->onBufferFreed();
    delete observers;
    observers = next;
  }
}

// Frees the memory of the record, never the data bytes. A kExtBuffer record has no storage of its
// own, as it lives and dies with its buffer.
void IoChunk::releaseStorage(IoChunk* self, SharedInfo::StorageType kind, SharedInfo* info) noexcept {
  switch (kind) {
    case SharedInfo::StorageType::kAllocated:
      delete info;
      break;
    case SharedInfo::StorageType::kExtBuffer:
      break;
    case SharedInfo::StorageType::kHeapBlock: {
      auto* storage = reinterpret_cast<HeapStorage*>(bytesOf(info) - kInfoOffset);
      // When self is the chunk in the same block, it is still alive and keeps its hold, so the
      // count goes from 2 to 1 and operator delete frees the block later. When the last user is a
      // clone elsewhere, the record's hold is dropped here, which frees the block if its own chunk
      // is already gone.
      if (reinterpret_cast<IoChunk*>(bytesOf(storage) + kChunkOffset) == self)
        storage->prefix.useCount.store(1, std::memory_order_release);
      else
        decrementStorageRefcount(storage);
      break;
    }
  }
}

void IoChunk::decrementRefcount() noexcept {
  SharedInfo* info = sharedInfo_;
  // Wrapped memory has no record and belongs to the caller, so there is nothing to release.
  if (!info) return;
  // A sole owner skips the atomic subtraction. Should two owners both load 2, the first fetch_sub
  // returns 2 and leaves, while the second returns 1 and does the cleanup.
  if (info->shareCount.load(std::memory_order_acquire) >= 2 &&
      info->shareCount.fetch_sub(1, std::memory_order_acq_rel) > 1)
    return;
  // The kind must be read before freeExtBuffer, which may free the memory that holds info.
  const auto kind = info->storageKind;
  freeExtBuffer(buf_, info);
  releaseStorage(this, kind, info);
}

void IoChunk::addRef() const noexcept {
  if (sharedInfo_) sharedInfo_->shareCount.fetch_add(1, std::memory_order_acq_rel);
}

// ---- creation --------------------------------------------------------------

std::unique_ptr<IoChunk> IoChunk::create(std::size_t capacity) {
  if (capacity >= kMaxSize) throw std::bad_alloc();
  return capacity <= kMaxCombinedCapacity ? createCombined(capacity) : createSeparate(capacity);
}

std::unique_ptr<IoChunk> IoChunk::createCombined(std::size_t capacity) {
  HeapStorage* storage = allocHeapStorage(checkedSum(kDataOffset, capacity), nullptr);
  // One hold is for the IoChunk and one for the SharedInfo with its data, so clones can keep the
  // bytes after this chunk has been deleted.
  storage->prefix.useCount.store(2, std::memory_order_relaxed);
  char* base = bytesOf(storage);
  auto* info = new (base + kInfoOffset) SharedInfo(noopRelease, nullptr, SharedInfo::StorageType::kHeapBlock);
  auto* data = reinterpret_cast<std::uint8_t*>(base + kDataOffset);
  return std::unique_ptr<IoChunk>(new (base + kChunkOffset) IoChunk(INTERNAL, info, data, capacity, data, 0));
}

std::unique_ptr<IoChunk> IoChunk::createSeparate(std::size_t capacity) {
  std::uint8_t* buf;
  SharedInfo* info;
  std::size_t actual;
  allocExtBuffer(capacity, &buf, &info, &actual);
  try {
    return std::unique_ptr<IoChunk>(new IoChunk(INTERNAL, info, buf, actual, buf, 0));
  } catch (...) {
    // The record was built inside buf, so this one call gives back both.
    std::free(buf);
    throw;
  }
}

// Produces at least one chunk, even for a total of 0. A total of 10000 with a maximum of 4096
// gives chunks of 4096, 4096 and 1808. Real capacities are summed, so rounding up can only shorten
// the chain.
std::unique_ptr<IoChunk> IoChunk::createChain(std::size_t totalCapacity, std::size_t maxBufCapacity) {
  auto head = create(std::min(maxBufCapacity, totalCapacity));
  std::size_t sum = head->capacity();
  while (sum < totalCapacity) {
    auto more = create(std::min(maxBufCapacity, totalCapacity - sum));
    sum += more->capacity();
    head->appendToChain(std::move(more));
  }
  return head;
}

// Tells the capacity a request would really get. By default 1001 stays 1001, since it fits a
// combined block, while 1025 becomes 1032 because separate buffers are rounded to 8.
std::size_t IoChunk::goodSize(std::size_t size, CombinedOption option) {
  switch (option) {
    case CombinedOption::COMBINED: return size;
    case CombinedOption::SEPARATE: return goodExtBufferSize(size) - sizeof(SharedInfo);
    case CombinedOption::DEFAULT: break;
  }
  return size <= kMaxCombinedCapacity ? size : goodExtBufferSize(size) - sizeof(SharedInfo);
}

std::size_t IoChunk::goodExtBufferSize(std::size_t n) {
  if (n >= kMaxSize) throw std::bad_alloc();
  return roundUp(n + sizeof(SharedInfo), 8);
}

void IoChunk::allocExtBuffer(std::size_t minCapacity, std::uint8_t** bufReturn, SharedInfo** infoReturn,
                             std::size_t* capacityReturn) {
  const std::size_t size = goodExtBufferSize(minCapacity);
  auto* buf = static_cast<std::uint8_t*>(std::malloc(size));
  if (!buf) throw std::bad_alloc();
  initExtBuffer(buf, size, infoReturn, capacityReturn);
  *bufReturn = buf;
}

// Places the record in the last bytes of the buffer and reports what lies before it as capacity.
// The malloc size is stored as the release argument, which goes unused while the release function
// is null.
void IoChunk::initExtBuffer(std::uint8_t* buf, std::size_t mallocSize, SharedInfo** infoReturn,
                            std::size_t* capacityReturn) noexcept {
  const std::size_t capacity = mallocSize - sizeof(SharedInfo);
  *infoReturn = new (buf + capacity)
      SharedInfo(nullptr, reinterpret_cast<void*>(mallocSize), SharedInfo::StorageType::kExtBuffer);
  *capacityReturn = capacity;
}

// Lays the new buffer out as headroom, copied bytes, tailroom. The tailroom may exceed
// minTailroom, as create can round the capacity up.
std::unique_ptr<IoChunk> IoChunk::copyBuffer(const void* data, std::size_t size, std::size_t headroom,
                                             std::size_t minTailroom) {
  auto out = create(checkedSum(headroom, size, minTailroom));
  out->data_ += headroom;
  copyBytes(out->data_, static_cast<const std::uint8_t*>(data), size);
  out->length_ = size;
  return out;
}

std::unique_ptr<IoChunk> IoChunk::takeOwnershipImpl(void* buf, std::size_t capacity, std::size_t offset,
                                                    std::size_t length, FreeFunction releaseFn,
                                                    void* releaseArg, bool freeOnError, TakeOwnershipOption,
                                                    std::pmr::memory_resource* mr) {
  HeapStorage* storage;
  try {
    // One block holds both the chunk and the record, while the caller's buffer stays where it is.
    // A memory resource, if given, supplies this block only.
    storage = allocHeapStorage(kInfoOffset + sizeof(SharedInfo), mr);
  } catch (...) {
    // With freeOnError set, the buffer is released even though the call throws, so the caller must
    // not release it again.
    if (freeOnError) {
      if (releaseFn) releaseFn(buf, releaseArg);
      else std::free(buf);
    }
    throw;
  }
  storage->prefix.useCount.store(2, std::memory_order_relaxed);
  char* base = bytesOf(storage);
  auto* info = new (base + kInfoOffset) SharedInfo(releaseFn, releaseArg, SharedInfo::StorageType::kHeapBlock);
  auto* b = static_cast<std::uint8_t*>(buf);
  return std::unique_ptr<IoChunk>(new (base + kChunkOffset)
                                      IoChunk(INTERNAL, info, b, capacity, b + offset, length));
}

std::unique_ptr<IoChunk> IoChunk::takeOwnershipIov(const iovec* vec, std::size_t count, FreeFunction releaseFn,
                                                   void* releaseArg, bool freeOnError) {
  std::unique_ptr<IoChunk> head;
  for (std::size_t i = 0; i < count; ++i) {
    if (vec[i].iov_len == 0) continue;
    auto one = takeOwnership(vec[i].iov_base, vec[i].iov_len, 0, vec[i].iov_len, releaseFn, releaseArg,
                             freeOnError);
    if (head) head->appendToChain(std::move(one));
    else head = std::move(one);
  }
  // With no non-empty entry there is still a valid empty chunk to return, so callers need no null
  // check.
  return head ? std::move(head) : createCombined(0);
}

std::unique_ptr<IoChunk> IoChunk::fromString(std::string s) {
  // The string moves to the heap so that its data address stays fixed, even for short strings
  // stored inside the object. It is also the release argument, so it is deleted with the last
  // reference, or at once if the takeover throws.
  auto* owned = new std::string(std::move(s));
  return takeOwnershipImpl(
      owned->data(), owned->size(), 0, owned->size(),
      [](void*, void* arg) { delete static_cast<std::string*>(arg); }, owned, true,
      TakeOwnershipOption::DEFAULT, nullptr);
}

// Neither copies nor owns the bytes: they must outlive this chunk and its clones, unless a chunk
// is made managed first.
std::unique_ptr<IoChunk> IoChunk::wrapBuffer(const void* buf, std::size_t size) {
  return std::unique_ptr<IoChunk>(new IoChunk(WRAP_BUFFER, buf, size));
}

std::unique_ptr<IoChunk> IoChunk::wrapIov(const iovec* vec, std::size_t count) {
  std::unique_ptr<IoChunk> head;
  for (std::size_t i = 0; i < count; ++i) {
    if (vec[i].iov_len == 0) continue;
    auto one = wrapBuffer(vec[i].iov_base, vec[i].iov_len);
    if (head) head->appendToChain(std::move(one));
    else head = std::move(one);
  }
  return head ? std::move(head) : createCombined(0);
}

// The capacity may come out larger than requested, as allocExtBuffer reports the rounded size.
IoChunk::IoChunk(CreateOp, std::size_t capacity) {
  allocExtBuffer(capacity, &buf_, &sharedInfo_, &capacity_);
  data_ = buf_;
}

IoChunk::IoChunk(CopyBufferOp, const void* data, std::size_t size, std::size_t headroom, std::size_t minTailroom)
    : IoChunk(CREATE, checkedSum(headroom, size, minTailroom)) {
  data_ += headroom;
  copyBytes(data_, static_cast<const std::uint8_t*>(data), size);
  length_ = size;
}

IoChunk::IoChunk(TakeOwnershipOp, void* buf, std::size_t capacity, std::size_t offset, std::size_t length,
                 FreeFunction releaseFn, void* releaseArg, bool freeOnError) {
  try {
    // The record gets its own allocation here because this constructor can also build chunks held
    // by value, which have no heap block around them.
    sharedInfo_ = new SharedInfo(releaseFn, releaseArg, SharedInfo::StorageType::kAllocated);
  } catch (...) {
    if (freeOnError) {
      if (releaseFn) releaseFn(buf, releaseArg);
      else std::free(buf);
    }
    throw;
  }
  buf_ = static_cast<std::uint8_t*>(buf);
  data_ = buf_ + offset;
  capacity_ = capacity;
  length_ = length;
}

// Leaves sharedInfo_ unset, so isSharedOne reports true and reserveSlow copies the bytes instead
// of moving them. Initialising buf_ from data_ relies on data_ being declared earlier in the
// class.
IoChunk::IoChunk(WrapBufferOp, const void* buf, std::size_t size) noexcept
    : length_(size),
      data_(static_cast<std::uint8_t*>(const_cast<void*>(buf))),
      capacity_(size),
      buf_(data_) {}

// ---- move, copy, destruction -----------------------------------------------

IoChunk::IoChunk(IoChunk&& other) noexcept
    : length_(other.length_),
      data_(other.data_),
      capacity_(other.capacity_),
      buf_(other.buf_),
      sharedInfo_(other.sharedInfo_) {
  // A chained source is replaced in its ring by this chunk: its neighbours must point here, as the
  // source goes back to being alone. An unchained source needs no relinking.
  if (other.next_ != &other) {
    next_ = other.next_;
    prev_ = other.prev_;
    next_->prev_ = this;
    prev_->next_ = this;
  }
  // The source ends up empty and without a record, so its destructor will not drop the reference
  // that has just moved here.
  other.length_ = other.capacity_ = 0;
  other.data_ = other.buf_ = nullptr;
  other.sharedInfo_ = nullptr;
  other.next_ = other.prev_ = &other;
}

IoChunk& IoChunk::operator=(IoChunk&& other) noexcept {
  if (this == &other) return *this;
  while (next_ != this) next_->unlink();
  // By now the loop above has destroyed the other chunks of this chain, so other must not have
  // been one of them. This drops the reference to the old buffer before the fields are
  // overwritten.
  decrementRefcount();
  length_ = other.length_;
  data_ = other.data_;
  capacity_ = other.capacity_;
  buf_ = other.buf_;
  sharedInfo_ = other.sharedInfo_;
  if (other.next_ != &other) {
    next_ = other.next_;
    prev_ = other.prev_;
    next_->prev_ = this;
    prev_->next_ = this;
  } else {
    next_ = prev_ = this;
  }
  other.length_ = other.capacity_ = 0;
  other.data_ = other.buf_ = nullptr;
  other.sharedInfo_ = nullptr;
  other.next_ = other.prev_ = &other;
  return *this;
}

// Copies share the buffers instead of duplicating bytes, so a write through one copy would show in
// the other unless it is unshared first.
IoChunk::IoChunk(const IoChunk& other) : IoChunk(other.cloneAsValue()) {}

IoChunk& IoChunk::operator=(const IoChunk& other) {
  // The clone is complete before the assignment starts, so an allocation failure leaves this chain
  // as it was.
  if (this != &other) *this = other.cloneAsValue();
  return *this;
}

// Destroying a chunk destroys its whole chain, because each unlink returns an owning pointer that
// is dropped at once. Chunks after the head must therefore live on the heap, while the head itself
// may be a plain value.
IoChunk::~IoChunk() {
  while (next_ != this) next_->unlink();
  decrementRefcount();
}

// ---- chain -----------------------------------------------------------------

void IoChunk::appendToChain(std::unique_ptr<IoChunk>&& chain) noexcept {
  // Inserting in front of this chunk means inserting at the end of the ring it heads: A, B with C,
  // D appended gives A, B, C, D. Ownership passes to the ring, and a null chain changes nothing.
  IoChunk* other = chain.release();
  if (!other) return;
  IoChunk* otherTail = other->prev_;
  prev_->next_ = other;
  other->prev_ = prev_;
  otherTail->next_ = this;
  prev_ = otherTail;
}

void IoChunk::insertAfterThisOne(std::unique_ptr<IoChunk>&& chain) noexcept {
  // Appending to the ring as seen from next_ puts the new chunks in front of next_, which is
  // directly after this one.
  next_->appendToChain(std::move(chain));
}

// The returned pointer owns this chunk, so it may be used only on heap chunks. The neighbours
// close up and remain a valid ring.
std::unique_ptr<IoChunk> IoChunk::unlink() noexcept {
  prev_->next_ = next_;
  next_->prev_ = prev_;
  next_ = prev_ = this;
  return std::unique_ptr<IoChunk>(this);
}

std::unique_ptr<IoChunk> IoChunk::pop() noexcept {
  if (next_ == this) return nullptr;
  // The next chunk is saved before this one is pointed back at itself, because it becomes the head
  // of the chain that is returned. A lone chunk has no rest and returns null.
  IoChunk* rest = next_;
  prev_->next_ = next_;
  next_->prev_ = prev_;
  next_ = prev_ = this;
  return std::unique_ptr<IoChunk>(rest);
}

// Cuts out head through tail, both included, as a ring of its own: taking B to C from A, B, C, D
// leaves A, D. The caller's own chunk must lie outside that span, and the result owns what was
// cut.
std::unique_ptr<IoChunk> IoChunk::separateChain(IoChunk* head, IoChunk* tail) noexcept {
  head->prev_->next_ = tail->next_;
  tail->next_->prev_ = head->prev_;
  head->prev_ = tail;
  tail->next_ = head;
  return std::unique_ptr<IoChunk>(head);
}

std::size_t IoChunk::countChainElements() const noexcept {
  std::size_t n = 1;
  for (const IoChunk* p = next_; p != this; p = p->next_) ++n;
  return n;
}

std::size_t IoChunk::computeChainDataLength() const noexcept {
  std::size_t n = length_;
  for (const IoChunk* p = next_; p != this; p = p->next_) n += p->length_;
  return n;
}

std::size_t IoChunk::computeChainCapacity() const noexcept {
  std::size_t n = capacity_;
  for (const IoChunk* p = next_; p != this; p = p->next_) n += p->capacity_;
  return n;
}

bool IoChunk::empty() const noexcept {
  const IoChunk* p = this;
  do {
    // Stops at the first chunk with data, which is cheaper than summing all the lengths.
    if (p->length_) return false;
    p = p->next_;
  } while (p != this);
  return true;
}

// ---- sharing ---------------------------------------------------------------

bool IoChunk::isSharedOne() const noexcept {
  // Memory without a record counts as shared, because nothing here can tell who else uses it.
  return !sharedInfo_ || sharedInfo_->externallyShared ||
         sharedInfo_->shareCount.load(std::memory_order_acquire) > 1;
}

bool IoChunk::isShared() const noexcept {
  const IoChunk* p = this;
  do {
    if (p->isSharedOne()) return true;
    p = p->next_;
  } while (p != this);
  return false;
}

std::uint32_t IoChunk::approximateShareCountOne() const noexcept {
  return sharedInfo_ ? sharedInfo_->shareCount.load(std::memory_order_acquire) : 1;
}

void IoChunk::markExternallyShared() noexcept {
  IoChunk* p = this;
  do {
    // The flag sits in the record, so clones of the same buffer see it too. Chunks without a
    // record already count as shared.
    if (p->sharedInfo_) p->sharedInfo_->externallyShared = true;
    p = p->next_;
  } while (p != this);
}

bool IoChunk::isManaged() const noexcept {
  const IoChunk* p = this;
  do {
    if (!p->sharedInfo_) return false;
    p = p->next_;
  } while (p != this);
  return true;
}

void IoChunk::makeManagedChained() {
  IoChunk* p = this;
  do {
    // Only chunks without a record are copied. Managed ones stay as they are, even when they are
    // shared.
    if (!p->sharedInfo_) p->unshareOneSlow();
    p = p->next_;
  } while (p != this);
}

void IoChunk::unshareOneSlow() {
  std::uint8_t* buf;
  SharedInfo* info;
  std::size_t actual;
  // Allocation comes first, so a failure leaves the chunk untouched. The capacity and headroom
  // stay as before, and the new buffer is at least that large.
  allocExtBuffer(capacity_, &buf, &info, &actual);
  const std::size_t h = headroom();
  copyBytes(buf + h, data_, length_);
  decrementRefcount();
  sharedInfo_ = info;
  buf_ = buf;
  data_ = buf + h;
}

void IoChunk::unshareChained() {
  // A single shared chunk is enough to merge the entire chain into one private buffer.
  if (isShared()) coalesceSlow();
}

// ---- coalescing and reserving ------------------------------------------------

void IoChunk::coalesceSlow() {
  coalesceAndReallocate(headroom(), computeChainDataLength(), this, prev_->tailroom());
}

// Merges whole chunks until at least maxLength bytes are contiguous. With lengths 5, 10 and 20 and
// a maxLength of 12, the first two become one chunk of 15 bytes and the third stays linked behind
// it.
void IoChunk::coalesceSlow(std::size_t maxLength) {
  std::size_t newLength = 0;
  IoChunk* end = this;
  do {
    newLength += end->length_;
    end = end->next_;
  } while (newLength < maxLength && end != this);
  if (newLength < maxLength) throw std::overflow_error("attempted to coalesce more data than available");
  coalesceAndReallocate(headroom(), newLength, end, end->prev_->tailroom());
}

// Merges the chunks from this one up to but not including end. Passing this as end means the whole
// ring, which is why the copy loop tests its condition last.
void IoChunk::coalesceAndReallocate(std::size_t newHeadroom, std::size_t newLength, IoChunk* end,
                                    std::size_t newTailroom) {
  std::uint8_t* buf;
  SharedInfo* info;
  std::size_t actual;
  allocExtBuffer(checkedSum(newHeadroom, newLength, newTailroom), &buf, &info, &actual);
  std::uint8_t* out = buf + newHeadroom;
  const IoChunk* p = this;
  do {
    copyBytes(out, p->data_, p->length_);
    out += p->length_;
    p = p->next_;
  } while (p != end);
  // The reference may be the last one, so it can be dropped only after the bytes have been copied
  // out.
  decrementRefcount();
  sharedInfo_ = info;
  buf_ = buf;
  capacity_ = actual;
  data_ = buf + newHeadroom;
  length_ = newLength;
  // The returned pointer is discarded on purpose, which destroys the chunks whose bytes were
  // merged. If only this chunk was copied, there is nothing to remove.
  if (next_ != end) separateChain(next_, end->prev_);
}

void IoChunk::reserveSlow(std::size_t minHeadroom, std::size_t minTailroom) {
  // Computed before anything else because it throws on overflow, so the plain sum minHeadroom +
  // minTailroom below cannot wrap.
  const std::size_t needed = checkedSum(length_, minHeadroom, minTailroom);
  // A buffer someone else also sees is never moved or reallocated under
  // them: it is copied, and this IoChunk drops its reference.
  const bool shared = isSharedOne();
  // Enough free space in total means the data only has to slide. With capacity 100, length 20,
  // minimum headroom 30 and minimum tailroom 40, the 80 free bytes cover 70 and the data moves to
  // offset 30. Old and new positions may overlap, hence memmove.
  if (!shared && capacity_ - length_ >= minHeadroom + minTailroom) {
    if (length_) std::memmove(buf_ + minHeadroom, data_, length_);
    data_ = buf_ + minHeadroom;
    return;
  }
  // Calling realloc needs a malloc buffer, no observers, as they would not hear of the old
  // buffer's end, and enough headroom already, since the data offset is kept. The last test wants
  // little slack to copy: length 1000 in capacity 1400 passes, as 800 <= 1000.
  if (!shared && !sharedInfo_->releaseFn && !sharedInfo_->observerHead && length_ > 0 &&
      headroom() >= minHeadroom && 2 * (capacity_ - length_) <= length_) {
    const std::size_t h = headroom();
    const std::size_t size = goodExtBufferSize(checkedSum(length_, minTailroom, h));
    // Read now because the record may sit inside the buffer, where realloc can move or cut it off.
    const auto kind = sharedInfo_->storageKind;
    SharedInfo* old = sharedInfo_;
    auto* buf = static_cast<std::uint8_t*>(std::realloc(buf_, size));
    // A failed realloc keeps the old buffer valid, and no field has been changed yet.
    if (!buf) throw std::bad_alloc();
    if (kind == SharedInfo::StorageType::kAllocated) delete old;
    initExtBuffer(buf, size, &sharedInfo_, &capacity_);
    buf_ = buf;
    data_ = buf + h;
    return;
  }
  std::uint8_t* buf;
  SharedInfo* info;
  std::size_t actual;
  allocExtBuffer(needed, &buf, &info, &actual);
  // The last resort also serves shared and wrapped memory: other users keep the old bytes, and
  // this chunk moves to its own copy.
  copyBytes(buf + minHeadroom, data_, length_);
  decrementRefcount();
  sharedInfo_ = info;
  buf_ = buf;
  capacity_ = actual;
  data_ = buf + minHeadroom;
}

// ---- split tail --------------------------------------------------------------

void IoChunk::splitTailRelease(void*, void* arg) noexcept { static_cast<IoChunk*>(arg)->~IoChunk(); }

// Turns the unused tailroom into a second chunk on the same buffer, so both can be filled
// independently. With no headroom, capacity 4096 and length 1000, this chunk keeps capacity 1000
// and the new one gets 3096. Returns null unless this chunk is the buffer's sole known user.
std::unique_ptr<IoChunk> IoChunk::maybeSplitTail() {
  SharedInfo* info = sharedInfo_;
  if (!info || info->externallyShared || info->shareCount.load(std::memory_order_acquire) > 1) return nullptr;
  // The one allocation happens before capacity_ is cut, so a failure leaves this chunk whole.
  HeapStorage* storage = allocHeapStorage(kEmbeddedOffset + sizeof(IoChunk), nullptr);
  storage->prefix.useCount.store(2, std::memory_order_relaxed);
  char* base = bytesOf(storage);
  // Start and size of the tail must be taken while capacity_ still includes it.
  std::uint8_t* room = writableTail();
  const std::size_t roomSize = tailroom();
  capacity_ -= roomSize;
  auto* embedded = new (base + kEmbeddedOffset) IoChunk();
  // When this chunk is itself a split tail, the clone is made from its embedded chunk. Repeated
  // splits then all refer to the original buffer directly rather than through a growing line of
  // tails.
  const IoChunk* source = info->releaseFn == &splitTailRelease ? static_cast<IoChunk*>(info->releaseArg) : this;
  source->fillClone(*embedded);
  // The new record's release function runs the embedded clone's destructor, which drops one
  // reference on the original buffer. It must not delete the clone, whose memory is part of this
  // block.
  auto* tailInfo =
      new (base + kInfoOffset) SharedInfo(&splitTailRelease, embedded, SharedInfo::StorageType::kHeapBlock);
  return std::unique_ptr<IoChunk>(new (base + kChunkOffset)
                                      IoChunk(INTERNAL, tailInfo, room, roomSize, room, 0));
}

// ---- strings -----------------------------------------------------------------

sso_string IoChunk::moveToSsoString() {
  if (computeChainDataLength() == 0) {
    *this = IoChunk();
    return sso_string();
  }
  // The buffer can become the string as it stands only if it came from malloc, starts with the
  // data, has a spare byte for the terminator and has no other user.
  const bool takeOver = sharedInfo_ && !sharedInfo_->releaseFn && headroom() == 0 && tailroom() >= 1 &&
                        !isChained() && !isSharedOne();
  // Otherwise the chain is gathered into a new malloc buffer with no headroom and at least one
  // byte of tailroom, which meets the same conditions.
  if (!takeOver) coalesceAndReallocate(0, computeChainDataLength(), this, 1);
  SharedInfo* info = sharedInfo_;
  // Kind and observers are read before the adoption, because the record may lie inside the buffer
  // that the string takes over.
  const auto kind = info->storageKind;
  SharedInfoObserverEntryBase* observers = info->observerHead;
  info->observerHead = nullptr;
  char* p = reinterpret_cast<char*>(buf_);
  p[length_] = '\0';
  // The reported capacity leaves out the byte kept for the terminator.
  sso_string s = sso_string::adoptMalloced(p, length_, capacity_ - 1);
  if (observers) {
    observers->prev->next = nullptr;
    while (observers) {
      SharedInfoObserverEntryBase* next = observers->next;
      // Observers hear that the buffer was released, not freed, since its memory went to the
      // string.
      observers->onBufferReleased();
      delete observers;
      observers = next;
    }
  }
  // Only the record's storage is given up here. Clearing the fields afterwards leaves an empty
  // chunk whose destructor has nothing to drop.
  releaseStorage(this, kind, info);
  sharedInfo_ = nullptr;
  buf_ = data_ = nullptr;
  length_ = capacity_ = 0;
  return s;
}

// ---- iovecs and text ---------------------------------------------------------

reloc_vector<iovec> IoChunk::getIov() const {
  reloc_vector<iovec> v;
  // The chunk count is an upper bound, as appendToIov skips empty chunks.
  v.reserve(countChainElements());
  appendToIov(&v);
  return v;
}

void IoChunk::appendToIov(reloc_vector<iovec>* iov) const {
  const IoChunk* p = this;
  do {
    if (p->length_) iov->emplace_back(iovec{const_cast<std::uint8_t*>(p->data_), p->length_});
    p = p->next_;
  } while (p != this);
}

std::pair<std::size_t, std::size_t> IoChunk::fillIov(iovec* iov, std::size_t count) const noexcept {
  std::size_t used = 0, total = 0;
  const IoChunk* p = this;
  do {
    if (p->length_) {
      // Too few slots gives {0, 0}, although earlier slots have been written: three non-empty
      // chunks with count 2 fill both and then fail. A chain with no data returns the same pair.
      if (used == count) return {0, 0};
      iov[used++] = iovec{const_cast<std::uint8_t*>(p->data_), p->length_};
      total += p->length_;
    }
    p = p->next_;
  } while (p != this);
  return {used, total};
}

void IoChunk::appendTo(std::string& out) const {
  // Reserving the full length up front avoids repeated growth while the chunks are appended.
  out.reserve(out.size() + computeChainDataLength());
  const IoChunk* p = this;
  do {
    out.append(reinterpret_cast<const char*>(p->data_), p->length_);
    p = p->next_;
  } while (p != this);
}

// ---- cloning -----------------------------------------------------------------

void IoChunk::fillClone(IoChunk& out) const noexcept {
  // The new reference is taken before the pointer is handed out. The target must be freshly
  // constructed, because its fields are overwritten without releasing a buffer, and its chain
  // links are left alone.
  addRef();
  out.length_ = length_;
  out.data_ = data_;
  out.capacity_ = capacity_;
  out.buf_ = buf_;
  out.sharedInfo_ = sharedInfo_;
}

std::unique_ptr<IoChunk> IoChunk::cloneOneImpl(std::pmr::memory_resource* mr) const {
  IoChunk* out;
  // The memory resource holds only the new IoChunk, while the bytes remain in the shared buffer.
  if (mr) out = new (bytesOf(allocHeapStorage(kChunkOffset + sizeof(IoChunk), mr)) + kChunkOffset) IoChunk();
  else out = new IoChunk();
  fillClone(*out);
  return std::unique_ptr<IoChunk>(out);
}

std::unique_ptr<IoChunk> IoChunk::cloneImpl(std::pmr::memory_resource* mr) const {
  auto head = cloneOneImpl(mr);
  for (const IoChunk* p = next_; p != this; p = p->next_) head->appendToChain(p->cloneOneImpl(mr));
  return head;
}

// Needs no heap allocation, which is why it can be noexcept, unlike the variant for whole chains.
IoChunk IoChunk::cloneOneAsValue() const noexcept {
  IoChunk out;
  fillClone(out);
  return out;
}

IoChunk IoChunk::cloneAsValue() const {
  IoChunk head = cloneOneAsValue();
  // The head is a plain value and the rest are heap clones owned by its ring. When the value is
  // moved, the move constructor relinks the neighbours to the new address.
  for (const IoChunk* p = next_; p != this; p = p->next_) head.appendToChain(p->cloneOne());
  return head;
}

// Decides whether a clone can stand in for a coalesced copy. Headroom must match exactly, and
// extra tailroom is accepted only up to what rounding would give a new buffer. With no headroom,
// 1001 bytes and no tailroom requested, a new buffer would hold 1008, so a tailroom of 5 passes
// and 9 does not.
bool IoChunk::canShareCoalesced(std::size_t newHeadroom, std::size_t newTailroom) const noexcept {
  if (isChained() || headroom() != newHeadroom) return false;
  if (tailroom() == newTailroom) return true;
  if (newTailroom > tailroom()) return false;
  std::size_t total;
  // Overflow yields false here because this function may not throw. The copy made instead then
  // reports the failure through checkedSum.
  if (__builtin_add_overflow(newHeadroom + length_, newTailroom, &total) || total >= kMaxSize) return false;
  const std::size_t freshCapacity = roundUp(total + sizeof(SharedInfo), 8) - sizeof(SharedInfo);
  return freshCapacity - newHeadroom - length_ >= tailroom();
}

IoChunk IoChunk::coalescedCopy(std::size_t newHeadroom, std::size_t newTailroom) const {
  const std::size_t length = computeChainDataLength();
  IoChunk out(CREATE, checkedSum(newHeadroom, length, newTailroom));
  out.data_ += newHeadroom;
  const IoChunk* p = this;
  std::uint8_t* dst = out.data_;
  do {
    copyBytes(dst, p->data_, p->length_);
    dst += p->length_;
    p = p->next_;
  } while (p != this);
  out.length_ = length;
  return out;
}

std::unique_ptr<IoChunk> IoChunk::cloneCoalesced() const {
  // The merged result keeps the space in front of the first chunk and behind the last one.
  return cloneCoalescedWithHeadroomTailroom(headroom(), prev_->tailroom());
}

IoChunk IoChunk::cloneCoalescedAsValue() const {
  return cloneCoalescedAsValueWithHeadroomTailroom(headroom(), prev_->tailroom());
}

std::unique_ptr<IoChunk> IoChunk::cloneCoalescedWithHeadroomTailroom(std::size_t newHeadroom,
                                                                     std::size_t newTailroom) const {
  // A suitable single chunk is shared rather than copied, so the result may still use this chunk's
  // buffer.
  if (canShareCoalesced(newHeadroom, newTailroom)) return cloneOne();
  return std::unique_ptr<IoChunk>(new IoChunk(coalescedCopy(newHeadroom, newTailroom)));
}

IoChunk IoChunk::cloneCoalescedAsValueWithHeadroomTailroom(std::size_t newHeadroom,
                                                           std::size_t newTailroom) const {
  if (canShareCoalesced(newHeadroom, newTailroom)) return cloneOneAsValue();
  return coalescedCopy(newHeadroom, newTailroom);
}

// ---- comparison and hashing ----------------------------------------------------

namespace {

// Walks the bytes of a chain one non-empty range at a time.
class RangeWalker {
 public:
  explicit RangeWalker(const IoChunk& head) : head_(&head), cur_(&head), range_(head.byteRange()) { skipEmpty(); }
  ByteRange& range() noexcept { return range_; }
  // An empty range remains only when skipEmpty has come back to the head, since it otherwise moves
  // on to the next chunk with data.
  bool done() const noexcept { return range_.empty(); }
  void consume(std::size_t n) noexcept {
    range_.advance(n);
    skipEmpty();
  }

 private:
  void skipEmpty() noexcept {
    while (range_.empty()) {
      // Reaching the head again returns with range_ still empty, which is the end marker. This
      // also ends the walk over a chain that has no data at all.
      cur_ = cur_->next();
      if (cur_ == head_) return;
      range_ = cur_->byteRange();
    }
  }
  const IoChunk* head_;
  const IoChunk* cur_;
  ByteRange range_;
};

}  // namespace

// Orders chains by their bytes, with a prefix first: "ab" sorts before "abc". Chunk borders play
// no part, as each step compares the shorter of the two current ranges, so "ab" followed by "c"
// equals "abc".
int IoChunkCompare::operator()(const IoChunk& a, const IoChunk& b) const noexcept {
  RangeWalker l(a), r(b);
  while (!l.done() && !r.done()) {
    const std::size_t n = std::min(l.range().size(), r.range().size());
    if (int c = std::memcmp(l.range().data(), r.range().data(), n)) return c < 0 ? -1 : 1;
    l.consume(n);
    r.consume(n);
  }
  if (l.done() && r.done()) return 0;
  return l.done() ? -1 : 1;
}

std::size_t IoChunkHash::operator()(const IoChunk& chain) const noexcept {
  // The 128-bit hash of the bytes, seeded (0, 0) and fed range by range;
  // its first half.
  hash::SpookyHashV2 h;
  h.Init(0, 0);
  // Feeding the ranges as one stream makes the hash independent of chunk borders, so chains that
  // compare equal also hash equal.
  for (ByteRange r : chain) h.Update(r.data(), r.size());
  std::uint64_t h1 = 0, h2 = 0;
  h.Final(&h1, &h2);
  return h1;
}

}  // namespace drosk
