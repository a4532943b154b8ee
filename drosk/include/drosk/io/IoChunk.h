// drosk::IoChunk: the reference-counted byte buffer of the I/O stack.
//
// An IoChunk describes one contiguous data region [data, data + length)
// inside a memory buffer [buffer, buffer + capacity). IoChunks link into a
// circular doubly linked chain that stands for one logical byte sequence; the
// element a caller holds is the head and owns every other element (destroying
// the head destroys the chain). Buffers are shared by clones through a
// SharedInfo record holding an atomic share count; a buffer is either owned
// here (created, or taken over from a caller with a release function) or
// merely wrapped (caller memory, never released here, always "shared").
//
// Shapes: `create` up to 1024 bytes gives a combined block (IoChunk, record
// and data in one allocation, alive until the IoChunk and the last clone of
// its data are gone); larger buffers are separate malloc blocks carrying
// their record in their last bytes.
//
// Threading: a chain belongs to one thread at a time; IoChunks that share a
// buffer may live on different threads (only the counts are shared, and they
// are atomic). Errors: allocation failures and sizes of 2^63 or more raise
// std::bad_alloc, with nothing half-built left behind.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>

#include "drosk/Range.h"
#include "drosk/SmallVector.h"
#include "drosk/SsoString.h"

namespace drosk {

using ByteRange = Range<const std::uint8_t*>;
using MutableByteRange = Range<std::uint8_t*>;

class IoChunk {
 public:
  enum CreateOp { CREATE };
  enum WrapBufferOp { WRAP_BUFFER };
  enum TakeOwnershipOp { TAKE_OWNERSHIP };
  enum CopyBufferOp { COPY_BUFFER };
  enum InternalConstructor { INTERNAL };
  enum SizedFree { SIZED_FREE };
  enum class CombinedOption : int { DEFAULT = 0, COMBINED = 1, SEPARATE = 2 };
  // Accepted by the static take-over form; it does not change the result.
  enum class TakeOwnershipOption : int { DEFAULT = 0, STORE_SIZE = 1 };

  // Called with (buffer, releaseArg) when the last reference goes.
  using FreeFunction = void (*)(void* buf, void* arg);

  // Told when the buffer it watches is released, or handed to a string.
  // Entries are attached before the buffer is shared; each is destroyed
  // (with delete) right after its notice.
  struct SharedInfoObserverEntryBase {
    SharedInfoObserverEntryBase* prev = this;
    SharedInfoObserverEntryBase* next = this;
    virtual ~SharedInfoObserverEntryBase() = default;
    virtual void onBufferFreed() noexcept = 0;
    virtual void onBufferReleased() noexcept = 0;
  };

  struct SharedInfo {
    enum class StorageType : std::uint8_t { kAllocated = 1, kHeapBlock = 2, kExtBuffer = 3 };
    SharedInfo(FreeFunction fn, void* arg, StorageType kind) noexcept
        : releaseFn(fn), releaseArg(arg), storageKind(kind) {}
    // Links an observer at the end of the list; the record owns it.
    void addObserver(SharedInfoObserverEntryBase* entry) noexcept;

    FreeFunction releaseFn;
    void* releaseArg;
    SharedInfoObserverEntryBase* observerHead = nullptr;
    std::atomic<std::uint32_t> shareCount{1};
    bool externallyShared = false;
    StorageType storageKind;
  };

  // ---- creation -------------------------------------------------------
  static std::unique_ptr<IoChunk> create(std::size_t capacity);
  static std::unique_ptr<IoChunk> createCombined(std::size_t capacity);
  static std::unique_ptr<IoChunk> createSeparate(std::size_t capacity);
  // Elements of at most maxBufCapacity whose capacities add up to at least
  // totalCapacity.
  static std::unique_ptr<IoChunk> createChain(std::size_t totalCapacity, std::size_t maxBufCapacity);
  // The capacity a request of `size` really yields.
  static std::size_t goodSize(std::size_t size, CombinedOption option = CombinedOption::DEFAULT);
  // The malloc size of a separate buffer of n usable bytes.
  static std::size_t goodExtBufferSize(std::size_t n);
  // A malloc block of at least minCapacity usable bytes with its record at
  // the end.
  static void allocExtBuffer(std::size_t minCapacity, std::uint8_t** bufReturn, SharedInfo** infoReturn,
                             std::size_t* capacityReturn);
  static void initExtBuffer(std::uint8_t* buf, std::size_t mallocSize, SharedInfo** infoReturn,
                            std::size_t* capacityReturn) noexcept;

  static std::unique_ptr<IoChunk> copyBuffer(const void* data, std::size_t size, std::size_t headroom = 0,
                                             std::size_t minTailroom = 0);
  static std::unique_ptr<IoChunk> copyBuffer(std::string_view s, std::size_t headroom = 0,
                                             std::size_t minTailroom = 0) {
    return copyBuffer(s.data(), s.size(), headroom, minTailroom);
  }
  // Adopts a caller buffer; releaseFn null releases it with free. When the
  // record cannot be allocated the buffer is released at once if
  // freeOnError is set, and the failure propagates.
  static std::unique_ptr<IoChunk> takeOwnership(void* buf, std::size_t capacity, std::size_t offset,
                                                std::size_t length, FreeFunction releaseFn = nullptr,
                                                void* releaseArg = nullptr, bool freeOnError = true) {
    return takeOwnershipImpl(buf, capacity, offset, length, releaseFn, releaseArg, freeOnError,
                             TakeOwnershipOption::DEFAULT, nullptr);
  }
  // The same in one block holding the IoChunk and its record, from `mr` when
  // given.
  static std::unique_ptr<IoChunk> takeOwnershipImpl(void* buf, std::size_t capacity, std::size_t offset,
                                                    std::size_t length, FreeFunction releaseFn,
                                                    void* releaseArg, bool freeOnError,
                                                    TakeOwnershipOption option, std::pmr::memory_resource* mr);
  static std::unique_ptr<IoChunk> takeOwnershipIov(const iovec* vec, std::size_t count, FreeFunction releaseFn,
                                                   void* releaseArg, bool freeOnError = true);
  // Takes over the string's bytes without copying.
  static std::unique_ptr<IoChunk> fromString(std::string s);
  static std::unique_ptr<IoChunk> wrapBuffer(const void* buf, std::size_t size);
  static std::unique_ptr<IoChunk> wrapBuffer(ByteRange r) { return wrapBuffer(r.data(), r.size()); }
  static IoChunk wrapBufferAsValue(const void* buf, std::size_t size) noexcept {
    return IoChunk(WRAP_BUFFER, buf, size);
  }
  static std::unique_ptr<IoChunk> wrapIov(const iovec* vec, std::size_t count);

  // ---- by-value construction -------------------------------------------
  IoChunk() noexcept = default;
  IoChunk(CreateOp, std::size_t capacity);
  IoChunk(CopyBufferOp, const void* data, std::size_t size, std::size_t headroom = 0,
          std::size_t minTailroom = 0);
  IoChunk(CopyBufferOp op, ByteRange r, std::size_t headroom = 0, std::size_t minTailroom = 0)
      : IoChunk(op, r.data(), r.size(), headroom, minTailroom) {}
  IoChunk(TakeOwnershipOp, void* buf, std::size_t capacity, std::size_t offset, std::size_t length,
          FreeFunction releaseFn = nullptr, void* releaseArg = nullptr, bool freeOnError = true);
  IoChunk(TakeOwnershipOp op, SizedFree, void* buf, std::size_t capacity, std::size_t offset,
          std::size_t length, bool freeOnError = true)
      : IoChunk(op, buf, capacity, offset, length, nullptr, nullptr, freeOnError) {}
  IoChunk(WrapBufferOp, const void* buf, std::size_t size) noexcept;
  IoChunk(WrapBufferOp op, ByteRange r) noexcept : IoChunk(op, r.data(), r.size()) {}
  IoChunk(InternalConstructor, SharedInfo* info, std::uint8_t* buf, std::size_t capacity, std::uint8_t* data,
          std::size_t length) noexcept
      : length_(length), data_(data), capacity_(capacity), buf_(buf), sharedInfo_(info) {}

  IoChunk(IoChunk&& other) noexcept;
  IoChunk& operator=(IoChunk&& other) noexcept;
  IoChunk(const IoChunk& other);
  IoChunk& operator=(const IoChunk& other);
  ~IoChunk();

  // Heap IoChunks carry an 8-byte prefix; see the source for the layout.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t, void* p) noexcept { return p; }
  static void operator delete(void* p) noexcept;
  static void operator delete(void*, void*) noexcept {}

  // ---- accessors --------------------------------------------------------
  const std::uint8_t* data() const noexcept { return data_; }
  std::uint8_t* writableData() noexcept { return data_; }
  const std::uint8_t* tail() const noexcept { return data_ + length_; }
  std::uint8_t* writableTail() noexcept { return data_ + length_; }
  std::size_t length() const noexcept { return length_; }
  std::size_t capacity() const noexcept { return capacity_; }
  const std::uint8_t* buffer() const noexcept { return buf_; }
  std::uint8_t* writableBuffer() noexcept { return buf_; }
  const std::uint8_t* bufferEnd() const noexcept { return buf_ + capacity_; }
  std::size_t headroom() const noexcept { return std::size_t(data_ - buf_); }
  std::size_t tailroom() const noexcept { return std::size_t(bufferEnd() - tail()); }
  IoChunk* next() noexcept { return next_; }
  const IoChunk* next() const noexcept { return next_; }
  IoChunk* prev() noexcept { return prev_; }
  const IoChunk* prev() const noexcept { return prev_; }
  bool isChained() const noexcept { return next_ != this; }
  SharedInfo* sharedInfo() const noexcept { return sharedInfo_; }
  ByteRange byteRange() const noexcept { return ByteRange(data_, length_); }

  // Moving the data window inside the buffer; the caller keeps it inside.
  void prepend(std::size_t n) noexcept { data_ -= n; length_ += n; }
  void append(std::size_t n) noexcept { length_ += n; }
  void trimStart(std::size_t n) noexcept { data_ += n; length_ -= n; }
  void trimEnd(std::size_t n) noexcept { length_ -= n; }
  void trimWritableTail(std::size_t n) noexcept { capacity_ -= n; }
  void clear() noexcept { data_ = buf_; length_ = 0; }
  // Makes room for at least the given headroom and tailroom, copying or
  // reallocating when needed (an unshared buffer afterwards).
  void reserve(std::size_t minHeadroom, std::size_t minTailroom) {
    if (headroom() >= minHeadroom && tailroom() >= minTailroom) return;
    if (length_ == 0 && headroom() + tailroom() >= minHeadroom + minTailroom && !isSharedOne()) {
      data_ = buf_ + minHeadroom;
      return;
    }
    reserveSlow(minHeadroom, minTailroom);
  }
  void reserveSlow(std::size_t minHeadroom, std::size_t minTailroom);

  // ---- chain ------------------------------------------------------------
  // Splices the whole given chain in after this chain's last element.
  void appendToChain(std::unique_ptr<IoChunk>&& chain) noexcept;
  // Splices the given chain in right after this element.
  void insertAfterThisOne(std::unique_ptr<IoChunk>&& chain) noexcept;
  // Takes this element out of its chain and hands back its ownership.
  std::unique_ptr<IoChunk> unlink() noexcept;
  // Detaches this element from the rest of its chain; returns the rest.
  std::unique_ptr<IoChunk> pop() noexcept;
  // Removes the elements [head, tail] (all not this one) as one chain.
  std::unique_ptr<IoChunk> separateChain(IoChunk* head, IoChunk* tail) noexcept;

  std::size_t countChainElements() const noexcept;
  std::size_t computeChainDataLength() const noexcept;
  std::size_t computeChainCapacity() const noexcept;
  bool empty() const noexcept;

  // ---- sharing ----------------------------------------------------------
  bool isSharedOne() const noexcept;
  bool isShared() const noexcept;
  std::uint32_t approximateShareCountOne() const noexcept;
  void markExternallyShared() noexcept;
  bool isManagedOne() const noexcept { return sharedInfo_ != nullptr; }
  bool isManaged() const noexcept;
  void makeManaged() {
    if (!isManaged()) makeManagedChained();
  }
  void makeManagedChained();
  void unshareOne() {
    if (isSharedOne()) unshareOneSlow();
  }
  void unshareOneSlow();
  void unshare() {
    if (isChained()) unshareChained();
    else unshareOne();
  }
  void unshareChained();

  // ---- coalescing -------------------------------------------------------
  ByteRange coalesce() {
    if (isChained()) coalesceSlow();
    return byteRange();
  }
  void coalesceSlow();
  void coalesceSlow(std::size_t maxLength);
  void coalesceAndReallocate(std::size_t newHeadroom, std::size_t newLength, IoChunk* end,
                             std::size_t newTailroom);

  // Splits off the spare tailroom as a new buffer the caller may fill; null
  // when this buffer is shared or has no record.
  std::unique_ptr<IoChunk> maybeSplitTail();

  // Turns the chain into a string (without copying when possible) and leaves
  // this IoChunk empty.
  sso_string moveToSsoString();

  // ---- iovecs and text ----------------------------------------------------
  reloc_vector<iovec> getIov() const;
  void appendToIov(reloc_vector<iovec>* iov) const;
  // (entries used, total bytes), or (0, 0) when `count` entries are too few.
  std::pair<std::size_t, std::size_t> fillIov(iovec* iov, std::size_t count) const noexcept;
  void appendTo(std::string& out) const;
  template <class String = std::string>
  String to() const {
    String s;
    s.reserve(computeChainDataLength());
    for (const IoChunk* p = this;;) {
      s.append(reinterpret_cast<const char*>(p->data_), p->length_);
      p = p->next_;
      if (p == this) break;
    }
    return s;
  }

  // Ranges of the elements in chain order, empty ones included.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ByteRange;
    using difference_type = std::ptrdiff_t;
    using pointer = const ByteRange*;
    using reference = const ByteRange&;
    Iterator() noexcept = default;
    Iterator(const IoChunk* pos, const IoChunk* end) noexcept : pos_(pos), end_(end) {
      if (pos_) val_ = pos_->byteRange();
    }
    reference operator*() const noexcept { return val_; }
    pointer operator->() const noexcept { return &val_; }
    Iterator& operator++() noexcept {
      pos_ = pos_->next_;
      if (pos_ == end_) pos_ = end_ = nullptr, val_ = ByteRange();
      else val_ = pos_->byteRange();
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const Iterator& o) const noexcept { return pos_ == o.pos_ && end_ == o.end_; }

   private:
    const IoChunk* pos_ = nullptr;
    const IoChunk* end_ = nullptr;
    ByteRange val_;
  };
  Iterator cbegin() const noexcept { return Iterator(this, this); }
  Iterator cend() const noexcept { return Iterator(); }
  Iterator begin() const noexcept { return cbegin(); }
  Iterator end() const noexcept { return cend(); }

  // ---- cloning ----------------------------------------------------------
  std::unique_ptr<IoChunk> clone() const { return cloneImpl(nullptr); }
  std::unique_ptr<IoChunk> cloneOne() const { return cloneOneImpl(nullptr); }
  std::unique_ptr<IoChunk> cloneImpl(std::pmr::memory_resource* mr) const;
  std::unique_ptr<IoChunk> cloneOneImpl(std::pmr::memory_resource* mr) const;
  IoChunk cloneAsValue() const;
  IoChunk cloneOneAsValue() const noexcept;
  void cloneOneInto(IoChunk& other) const noexcept { other = cloneOneAsValue(); }
  void cloneInto(IoChunk& other) const { other = cloneAsValue(); }
  std::unique_ptr<IoChunk> cloneCoalesced() const;
  IoChunk cloneCoalescedAsValue() const;
  std::unique_ptr<IoChunk> cloneCoalescedWithHeadroomTailroom(std::size_t newHeadroom,
                                                              std::size_t newTailroom) const;
  IoChunk cloneCoalescedAsValueWithHeadroomTailroom(std::size_t newHeadroom, std::size_t newTailroom) const;

  // The resource a heap IoChunk came from, or null.
  static std::pmr::memory_resource* getMemoryResource(const IoChunk* chunk) noexcept;

  // Releases one reference to this element's buffer (the buffer, its record
  // and observers go with the last one).
  void decrementRefcount() noexcept;

 private:
  struct HeapPrefix;
  struct HeapStorage;
  struct HeapFullStorage;
  struct SplitTailStorage;

  static HeapStorage* allocHeapStorage(std::size_t size, std::pmr::memory_resource* mr);
  static void decrementStorageRefcount(HeapStorage* storage) noexcept;
  static void releaseStorage(IoChunk* self, SharedInfo::StorageType kind, SharedInfo* info) noexcept;
  static void freeExtBuffer(std::uint8_t* buf, SharedInfo* info) noexcept;
  static void splitTailRelease(void* buf, void* arg) noexcept;
  void addRef() const noexcept;
  void fillClone(IoChunk& out) const noexcept;
  IoChunk coalescedCopy(std::size_t newHeadroom, std::size_t newTailroom) const;
  bool canShareCoalesced(std::size_t newHeadroom, std::size_t newTailroom) const noexcept;

  std::size_t length_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::uint8_t* buf_ = nullptr;
  IoChunk* next_ = this;
  IoChunk* prev_ = this;
  SharedInfo* sharedInfo_ = nullptr;
};

// Byte-wise order of two chains, whatever their element boundaries: -1, 0, 1.
struct IoChunkCompare {
  int operator()(const IoChunk& a, const IoChunk& b) const noexcept;
  int operator()(const std::unique_ptr<IoChunk>& a, const std::unique_ptr<IoChunk>& b) const noexcept {
    return operator()(*a, *b);
  }
};
struct IoChunkEqualTo {
  bool operator()(const IoChunk& a, const IoChunk& b) const noexcept { return IoChunkCompare()(a, b) == 0; }
};
// Hash of the chain's bytes, whatever their element boundaries.
struct IoChunkHash {
  std::size_t operator()(const IoChunk& chain) const noexcept;
  std::size_t operator()(const std::unique_ptr<IoChunk>& chain) const noexcept { return operator()(*chain); }
};

}  // namespace drosk
