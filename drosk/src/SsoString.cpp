/*
 * Implements a string whose bytes live in one of three places: inside the object when short, in a
 * malloc block it owns alone when medium, and in a reference-counted block shared between copies
 * when large. sso_string does the text editing and leaves storage to sso_string_core. Growth goes
 * through expandNoinit, which picks the new storage and leaves the added bytes for the caller to
 * fill. Writers first obtain mutableData or grow, because either one gives a shared block a
 * private copy. Both can move the bytes, so positions are carried across them as offsets, not
 * pointers.
 */
#include "drosk/SsoString.h"

#include <algorithm>
#include <new>
#include <ostream>
#include <stdexcept>

#include "drosk/Exception.h"

namespace drosk {

namespace {

void* checkedMalloc(std::size_t n) {
  void* p = std::malloc(n);
  if (!p) detail::raise_exception_<std::bad_alloc>();
  return p;
}

// Block sizes are the requested capacity plus a terminator and header; a wrapped sum would
// allocate a tiny block for a huge string, so overflow raises length_error instead.
std::size_t checkedAdd(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) detail::raise_exception_<std::length_error>("");
  return r;
}

}  // namespace

// Moves a block to a larger size, copying by hand when much of it is slack. realloc may copy the
// whole old block, used or not. With size 100 and capacity 200, 2 * 100 > 100 holds and just 100
// bytes are copied; with size 90 and capacity 100, 20 > 90 fails and realloc is used. The old
// block is gone on return, but if allocation fails it is still intact and still belongs to the
// caller.
void* reallocOrCopy(void* p, std::size_t size, std::size_t capacity, std::size_t newCapacity) {
  if (2 * (capacity - size) > size) {
    void* q = checkedMalloc(newCapacity);
    if (size) std::memcpy(q, p, size);
    std::free(p);
    return q;
  }
  void* q = std::realloc(p, newCapacity);
  if (!q) detail::raise_exception_<std::bad_alloc>();
  return q;
}

// ---- reference-counted block ----

void sso_string_core::RefCounted::decrementRefs(char* p) noexcept {
  RefCounted* rc = fromData(p);
  // fetch_sub returns the count before the subtraction, so 1 means this was the last holder. The
  // acquire-release order makes writes by earlier holders visible before the block is freed.
  if (rc->refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rc->~RefCounted();
    std::free(rc);
  }
}

// The block starts with one reference, held by the caller. Its characters, terminator included,
// are uninitialised, and *capacity stays as passed in.
sso_string_core::RefCounted* sso_string_core::RefCounted::create(std::size_t* capacity) {
  const std::size_t bytes = checkedAdd(checkedAdd(*capacity, 1), kDataOffset);
  auto* rc = static_cast<RefCounted*>(checkedMalloc(bytes));
  ::new (&rc->refCount_) std::atomic<std::size_t>(1);
  return rc;
}

// Copies the characters but writes no terminator; initLarge adds it.
sso_string_core::RefCounted* sso_string_core::RefCounted::create(const char* data,
                                                                 std::size_t* size) {
  const std::size_t n = *size;
  RefCounted* rc = create(size);
  if (n) std::memcpy(rc->data_, data, n);
  return rc;
}

// Needs a reference count of 1: the block may move, which would leave other holders with a
// dangling pointer. The header is counted in both sizes, so the reference count travels with the
// characters.
sso_string_core::RefCounted* sso_string_core::RefCounted::reallocate(
    char* data, std::size_t currentSize, std::size_t currentCapacity, std::size_t* newCapacity) {
  const std::size_t bytes = checkedAdd(checkedAdd(*newCapacity, 1), kDataOffset);
  RefCounted* rc = fromData(data);
  return static_cast<RefCounted*>(reallocOrCopy(rc, kDataOffset + currentSize + 1,
                                                kDataOffset + currentCapacity + 1, bytes));
}

// ---- construction ----

sso_string_core::sso_string_core(const char* data, std::size_t size, bool disableSmall) {
  if (!disableSmall && size <= kMaxSmallSize) initSmall(data, size);
  else if (size <= kMaxMediumSize) initMedium(data, size);
  else initLarge(data, size);
}

// Small content is copied through ml_, which occupies the same storage as small_. A medium copy
// allocates, while a large copy just takes another reference.
sso_string_core::sso_string_core(const sso_string_core& rhs) {
  switch (rhs.category()) {
    case Category::isSmall: ml_ = rhs.ml_; break;
    case Category::isMedium: copyMedium(rhs); break;
    case Category::isLarge: copyLarge(rhs); break;
  }
}

void sso_string_core::initSmall(const char* data, std::size_t size) noexcept {
  if (size) std::memcpy(small_, data, size);
  setSmallSize(size);
}

void sso_string_core::initMedium(const char* data, std::size_t size) {
  ml_.data_ = static_cast<char*>(checkedMalloc(size + 1));
  if (size) std::memcpy(ml_.data_, data, size);
  ml_.data_[size] = '\0';
  ml_.size_ = size;
  ml_.setCapacity(size, Category::isMedium);
}

void sso_string_core::initLarge(const char* data, std::size_t size) {
  std::size_t cap = size;
  RefCounted* rc = RefCounted::create(data, &cap);
  ml_.data_ = rc->data_;
  ml_.data_[size] = '\0';
  ml_.size_ = size;
  ml_.setCapacity(cap, Category::isLarge);
}

// The copy gets a capacity equal to its size, so spare room in the source is not carried over.
// Copying n + 1 bytes brings the terminator along.
void sso_string_core::copyMedium(const sso_string_core& rhs) {
  const std::size_t n = rhs.ml_.size_;
  ml_.data_ = static_cast<char*>(checkedMalloc(n + 1));
  std::memcpy(ml_.data_, rhs.ml_.data_, n + 1);
  ml_.size_ = n;
  ml_.setCapacity(n, Category::isMedium);
}

void sso_string_core::copyLarge(const sso_string_core& rhs) noexcept {
  ml_ = rhs.ml_;
  RefCounted::incrementRefs(ml_.data_);
}

// Takes ownership of p, which must come from malloc because the medium category releases it with
// free. The block must hold capacity + 1 bytes, as reserveMedium counts the terminator on top of
// the capacity. Any heap storage held before is released first.
void sso_string_core::adoptMalloced(char* p, std::size_t size, std::size_t capacity) noexcept {
  if (category() != Category::isSmall) destroyMediumLarge();
  ml_.data_ = p;
  ml_.size_ = size;
  ml_.setCapacity(capacity, Category::isMedium);
}

// Must not be called in the small category, where ml_.data_ is really text. The fields keep their
// old values, so the caller has to overwrite them or end the object's life.
void sso_string_core::destroyMediumLarge() noexcept {
  if (category() == Category::isMedium) std::free(ml_.data_);
  else RefCounted::decrementRefs(ml_.data_);
}

// ---- access ----

std::size_t sso_string_core::capacity() const noexcept {
  switch (category()) {
    case Category::isSmall: return kMaxSmallSize;
    case Category::isLarge:
      // A shared block cannot be written in place, so it reports no spare room; otherwise a caller
      // could think an append fits without allocation.
      if (RefCounted::refs(ml_.data_) > 1) return ml_.size_;
      break;
    default: break;
  }
  return ml_.capacity();
}

// Returns a pointer that may be written through. For a shared block this makes a private copy
// first, so pointers taken from data() earlier may no longer refer to this string.
char* sso_string_core::mutableData() {
  switch (category()) {
    case Category::isSmall: return small_;
    case Category::isLarge:
      if (RefCounted::refs(ml_.data_) > 1) unshare();
      break;
    default: break;
  }
  return ml_.data_;
}

// Replaces a shared block by a private one with at least the old capacity. The copy comes before
// the reference is dropped, since other holders may have let go in the meantime and the drop would
// then free the source.
void sso_string_core::unshare(std::size_t minCapacity) {
  std::size_t cap = std::max(minCapacity, ml_.capacity());
  RefCounted* rc = RefCounted::create(&cap);
  std::memcpy(rc->data_, ml_.data_, ml_.size_ + 1);
  RefCounted::decrementRefs(ml_.data_);
  ml_.data_ = rc->data_;
  ml_.setCapacity(cap, Category::isLarge);
}

// ---- size changes ----

void sso_string_core::shrink(std::size_t delta) {
  const std::size_t sz = size();
  if (delta > sz) detail::raise_exception_<std::out_of_range>("sso_string: shrink beyond size");
  if (category() == Category::isSmall) {
    setSmallSize(sz - delta);
  } else if (category() == Category::isMedium || RefCounted::refs(ml_.data_) == 1) {
    ml_.size_ -= delta;
    ml_.data_[ml_.size_] = '\0';
  } else if (delta) {
    // Other holders still see the full text, so the kept prefix goes into a new core, which may be
    // small or medium if the prefix is short enough. After the swap, tmp holds the old reference.
    sso_string_core tmp(ml_.data_, sz - delta);
    swap(tmp);
  }
}

void sso_string_core::reserve(std::size_t minCapacity, bool disableSmall) {
  switch (category()) {
    case Category::isSmall: reserveSmall(minCapacity, disableSmall); break;
    case Category::isMedium: reserveMedium(minCapacity); break;
    case Category::isLarge: reserveLarge(minCapacity); break;
  }
}

// Moves in-object text to the heap, to a medium or large block by capacity. With disableSmall it
// leaves the object even if the text would fit.
void sso_string_core::reserveSmall(std::size_t minCapacity, bool disableSmall) {
  if (!disableSmall && minCapacity <= kMaxSmallSize) return;
  const std::size_t sz = size();
  if (minCapacity <= kMaxMediumSize) {
    auto* p = static_cast<char*>(checkedMalloc(minCapacity + 1));
    // The text must be copied out before ml_ is assigned, because those writes land on the bytes
    // of small_.
    std::memcpy(p, small_, sz + 1);
    ml_.data_ = p;
    ml_.size_ = sz;
    ml_.setCapacity(minCapacity, Category::isMedium);
  } else {
    std::size_t cap = minCapacity;
    RefCounted* rc = RefCounted::create(&cap);
    std::memcpy(rc->data_, small_, sz + 1);
    ml_.data_ = rc->data_;
    ml_.size_ = sz;
    ml_.setCapacity(cap, Category::isLarge);
  }
}

void sso_string_core::reserveMedium(std::size_t minCapacity) {
  if (minCapacity <= ml_.capacity()) return;
  if (minCapacity <= kMaxMediumSize) {
    const std::size_t cap = minCapacity;
    ml_.data_ = static_cast<char*>(
        reallocOrCopy(ml_.data_, ml_.size_ + 1, ml_.capacity() + 1, cap + 1));
    ml_.setCapacity(cap, Category::isMedium);
  } else {
    // A medium block has no header for a count, so it cannot be turned into a large one in place.
    // The text goes to a new large core, and the swap leaves the old block with the temporary.
    sso_string_core large;
    large.reserve(minCapacity);
    std::memcpy(large.ml_.data_, ml_.data_, ml_.size_ + 1);
    large.ml_.size_ = ml_.size_;
    swap(large);
  }
}

void sso_string_core::reserveLarge(std::size_t minCapacity) {
  // A shared block is replaced even if its capacity would suffice, so the caller can write after
  // any reserve.
  if (RefCounted::refs(ml_.data_) > 1) {
    unshare(minCapacity);
  } else if (minCapacity > ml_.capacity()) {
    std::size_t cap = minCapacity;
    RefCounted* rc = RefCounted::reallocate(ml_.data_, ml_.size_, ml_.capacity(), &cap);
    ml_.data_ = rc->data_;
    ml_.setCapacity(cap, Category::isLarge);
  }
}

// Grows the size by delta and returns a pointer to the first new character. The terminator is
// already in place, but the delta new bytes are uninitialised and the caller must fill them.
char* sso_string_core::expandNoinit(std::size_t delta, bool expGrowth, bool disableSmall) {
  std::size_t sz;
  std::size_t newSz;
  if (category() == Category::isSmall) {
    sz = size();
    newSz = sz + delta;
    if (!disableSmall && newSz <= kMaxSmallSize) {
      setSmallSize(newSz);
      return small_ + sz;
    }
    reserveSmall(expGrowth ? std::max(newSz, 2 * kMaxSmallSize) : newSz, disableSmall);
  } else {
    sz = ml_.size_;
    newSz = checkedAdd(sz, delta);
    // Even with nothing to add, the result is a writable pointer, so a shared block is unshared
    // here.
    if (delta == 0) return mutableData() + sz;
    // One look at the reference count: a shared block reports its size as
    // capacity, so any growth unshares it.
    const std::size_t cap =
        category() == Category::isLarge && RefCounted::refs(ml_.data_) > 1 ? sz : ml_.capacity();
    // Exponential growth adds about half the capacity, so repeated appends do not reallocate each
    // time: with capacity 100 and a needed size of 101, 1 + 100 * 3 / 2 asks for 151.
    if (newSz > cap) reserve(expGrowth ? std::max(newSz, 1 + cap * 3 / 2) : newSz);
  }
  ml_.size_ = newSz;
  ml_.data_[newSz] = '\0';
  return ml_.data_ + sz;
}

// ---- sso_string ----

sso_string::sso_string(const char* s) {
  if (!s) detail::raise_exception_<std::logic_error>(
      "basic_sso_string: null pointer initializer not valid");
  sso_string_core tmp(s, std::strlen(s));
  core_.swap(tmp);
}

sso_string& sso_string::append(const char* p, size_type n) {
  if (n == 0) return *this;
  const char* old = data();
  const size_type oldSize = size();
  // Growing may free the buffer that p points into, so p is turned into an offset while the old
  // buffer is still there.
  if (p >= old && p < old + oldSize) {
    // Our own characters: take them from the same offset after growing.
    const size_type offset = size_type(p - old);
    char* dst = core_.expandNoinit(n, true);
    std::memmove(dst, data() + offset, n);
  } else {
    std::memcpy(core_.expandNoinit(n, true), p, n);
  }
  return *this;
}

sso_string& sso_string::append(size_type n, char c) {
  if (n) std::memset(core_.expandNoinit(n, true), c, n);
  return *this;
}

sso_string& sso_string::assign(const char* p, size_type n) {
  const bool inside = p >= data() && p < data() + size();
  if (n <= size()) {
    // The offset is taken before mutableData, which may switch to another block. The characters
    // are then moved before shrink, whose terminator could otherwise overwrite part of the source.
    const size_type offset = inside ? size_type(p - data()) : 0;
    if (n) {
      char* d = core_.mutableData();
      std::memmove(d, inside ? d + offset : p, n);
    }
    core_.shrink(size() - n);
  } else if (inside) {
    // Only reachable with a text that runs past this string's end.
    detail::raise_exception_<std::out_of_range>("sso_string: assign from beyond the string");
  } else {
    core_.shrink(size());
    append(p, n);
  }
  return *this;
}

sso_string& sso_string::assign(size_type n, char c) {
  replaceImplDiscr(0, size(), n, c);
  return *this;
}

// Replaces the range [b, e) with n copies of c and expects b <= e <= size(). For "abcdef" with b =
// 1, e = 3, n = 4 and 'x', the string grows by 2, the tail "def" moves from 3 to 5, and the result
// is "axxxxdef".
void sso_string::replaceImplDiscr(size_type b, size_type e, size_type n, char c) {
  const size_type len = e - b;
  if (n < len) {
    if (n) std::memset(core_.mutableData() + b, c, n);
    erase(b + n, len - n);
  } else {
    const size_type tail = size() - e;
    core_.expandNoinit(n - len, true);
    char* d = core_.mutableData();
    std::memmove(d + b + n, d + e, tail);
    std::memset(d + b, c, n);
  }
}

// A position equal to the size is valid and removes nothing; n is cut to what follows pos. Erasing
// 3 at position 2 of "abcdef" moves "f" to index 2 and shrinks by 3, giving "abf".
sso_string& sso_string::erase(size_type pos, size_type n) {
  const size_type sz = size();
  if (pos > sz) detail::raise_exception_<std::out_of_range>("");
  n = std::min(n, sz - pos);
  if (n) {
    char* d = core_.mutableData();
    std::memmove(d + pos, d + pos + n, sz - pos - n);
    core_.shrink(n);
  }
  return *this;
}

// Returns a writable pointer to the first inserted character, or to the insertion point if the
// range is empty. Pointers into the string from before the call, pos included, may be stale
// afterwards.
char* sso_string::insert(const char* pos, const char* first, const char* last) {
  const size_type at = size_type(pos - data());
  const size_type n = size_type(last - first);
  if (n == 0) return core_.mutableData() + at;
  // The inserted text may lie inside this string: copy it out first.
  const bool inside = first >= data() && first < data() + size();
  sso_string saved;
  if (inside) {
    saved.append(first, n);
    first = saved.data();
  }
  const size_type oldSize = size();
  core_.expandNoinit(n, true);
  char* d = core_.mutableData();
  std::memmove(d + at + n, d + at, oldSize - at);
  std::memmove(d + at, first, n);
  return d + at;
}

std::ostream& operator<<(std::ostream& os, const sso_string& s) {
  // Going through string_view writes embedded null characters too and respects the stream's width
  // and fill.
  return os << std::string_view(s.data(), s.size());
}

}  // namespace drosk
