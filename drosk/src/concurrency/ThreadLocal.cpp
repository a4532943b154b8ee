#include "drosk/concurrency/ThreadLocal.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "drosk/Diagnostics.h"
#include "drosk/system/AtFork.h"
#include "drosk/system/ThreadId.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk::threadlocal_detail {

bool ElementWrapper::dispose(TLPDestructionMode mode) noexcept {
  if (!value) return false;
  if (deleterWord & 1)
    (*reinterpret_cast<WrappedDeleter*>(deleterWord & ~std::uintptr_t{1}))(value, mode);
  else
    reinterpret_cast<PlainDeleter>(deleterWord)(value, mode);
  return true;
}

void ElementWrapper::cleanup() noexcept {
  if (deleterWord & 1) delete reinterpret_cast<WrappedDeleter*>(deleterWord & ~std::uintptr_t{1});
  value = nullptr;
  deleterWord = 0;
}

void ElementWrapper::setPlain(void* p, PlainDeleter d) {
  if (!p) return;
  value = p;
  deleterWord = reinterpret_cast<std::uintptr_t>(d);
  if (deleterWord & 1) wrap(d);
}

void ElementWrapper::wrap(PlainDeleter d) {
  void* p = value;
  value = nullptr;
  deleterWord = 0;
  set(p, [d](void* v, TLPDestructionMode m) { d(v, m); });
}

namespace {

pthread_key_t listKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    if (const int rc = pthread_key_create(&k, &StaticMetaBase::cleanupThreadEntriesAndList))
      throw std::system_error(rc, std::generic_category(), "pthread_key_create failed");
    PthreadKeyUnregister::registerKey(k);
    return k;
  }();
  return key;
}
DROSK_MAKE_AT_LOAD(listKey());

ThreadEntryList* threadEntryList() {
  const auto key = listKey();
  auto* list = static_cast<ThreadEntryList*>(pthread_getspecific(key));
  if (!list) {
    list = new ThreadEntryList();
    if (const int rc = pthread_setspecific(key, list)) {
      delete list;
      throw std::system_error(rc, std::generic_category(), "pthread_setspecific failed");
    }
  }
  return list;
}

}  // namespace

void PthreadKeyUnregister::registerKey(pthread_key_t key) {
  static auto* record = new PthreadKeyUnregister();
  record->registerKeyImpl(key);
}

void PthreadKeyUnregister::registerKeyImpl(pthread_key_t key) {
  std::lock_guard g(mutex_);
  if (size_ == kMaxKeys) throw std::logic_error("pthread_key limit has already been reached");
  keys_[size_++] = key;
}

std::ptrdiff_t ThreadEntrySet::getIndexFor(ThreadEntry* entry) const {
  if (elements_.empty()) return -1;
  if (elements_.size() == 1) return elements_[0].thread == entry ? 0 : -1;  // nothing to hash
  const auto it = slotOf_.find(entry);
  return it == slotOf_.end() ? -1 : std::ptrdiff_t(it->second);
}

void* ThreadEntrySet::getPtrForThread(ThreadEntry* entry) const {
  const auto i = getIndexFor(entry);
  return i < 0 ? nullptr : elements_[std::size_t(i)].copy.value;
}

ElementWrapper* ThreadEntrySet::copyFor(ThreadEntry* entry) {
  const auto i = getIndexFor(entry);
  return i < 0 ? nullptr : &elements_[std::size_t(i)].copy;
}

bool ThreadEntrySet::insert(ThreadEntry* entry) { return insert(Element{{}, entry}); }

bool ThreadEntrySet::insert(const Element& element) {
  if (contains(element.thread)) return false;
  return append(element);
}

bool ThreadEntrySet::append(const Element& element) {
  elements_.push_back(element);
  try {
    slotOf_.try_emplace(element.thread, elements_.size() - 1);
  } catch (...) {
    elements_.pop_back();
    throw;
  }
  return true;
}

ThreadEntrySet::Element ThreadEntrySet::erase(ThreadEntry* entry) {
  const auto found = getIndexFor(entry);
  if (found < 0) return {};
  const auto i = std::size_t(found);
  const Element removed = elements_[i];
  slotOf_.erase(entry);
  if (i + 1 != elements_.size()) {
    elements_[i] = elements_.back();
    slotOf_.find(elements_[i].thread)->second = i;
  }
  elements_.pop_back();
  if (compressible()) compress();
  return removed;
}

bool ThreadEntrySet::compressible() const noexcept {
  return elements_.capacity() >= 4 * std::max<std::size_t>(elements_.size(), 1);
}

void ThreadEntrySet::compress() {
  elements_.shrink_to_fit();
  slotOf_.reserve(0);
}

void ThreadEntrySet::clear() noexcept {
  elements_.clear();
  slotOf_.clear();
}

StaticMetaBase::StaticMetaBase(ThreadEntry* (*entryGetter)(), void (*forgetEntry)())
    : entryGetter_(entryGetter), forgetEntry_(forgetEntry) {
  if (const int rc = pthread_key_create(&entryKey_, &StaticMetaBase::onThreadExit))
    throw std::system_error(rc, std::generic_category(), "pthread_key_create failed");
  PthreadKeyUnregister::registerKey(entryKey_);
  ForkHooks::registerHandler(
      this, [this] { return preFork(); }, [this] { onForkParent(); }, [this] { onForkChild(); });
}

std::uint32_t StaticMetaBase::allocate(EntryID& id) {
  auto current = id.load();
  if (current != kInvalidId) return current;
  std::lock_guard g(familyMutex_);
  current = id.load();
  if (current != kInvalidId) return current;
  if (!releasedIds_.empty()) {
    current = releasedIds_.back();
    releasedIds_.pop_back();
  } else {
    current = idCounter_.fetch_add(1);
    if (current == kInvalidId) {
      idCounter_.fetch_sub(1);
      throw std::length_error("thread-local ids exhausted");
    }
  }
  id.exchange(current);
  return current;
}

std::size_t StaticMetaBase::newCapacity(std::uint32_t id, std::uint32_t idCounter) noexcept {
  const double x = double(std::uint32_t(id + 5));
  const auto generous = std::size_t(x * 1.7);
  return generous <= idCounter ? generous : std::size_t(x * 1.1);
}

ThreadEntry* StaticMetaBase::reserve(EntryID& idRef) {
  auto* entry = entryGetter_();
  const auto id = allocate(idRef);
  if (entry->slotCapacity > id) return entry;
  const auto capacity = newCapacity(id, idCounter_.load());
  auto* slots = static_cast<ElementWrapper*>(std::calloc(capacity, sizeof(ElementWrapper)));
  if (!slots) throw std::bad_alloc();
  ElementWrapper* old;
  {
    std::lock_guard g(familyMutex_);
    if (entry->slotCapacity) std::memcpy(slots, entry->slots, entry->slotCapacity * sizeof(ElementWrapper));
    old = entry->slots;
    entry->slots = slots;
    entry->slotCapacity = capacity;
  }
  std::free(old);
  return entry;
}

std::size_t StaticMetaBase::elementsCapacity() const {
  auto* entry = existingThreadEntry();
  return entry ? entry->slotCapacity : 0;
}

ThreadEntry* StaticMetaBase::existingThreadEntry() const {
  return static_cast<ThreadEntry*>(pthread_getspecific(entryKey_));
}

ThreadEntry* StaticMetaBase::newThreadEntry() {
  if (auto* existing = existingThreadEntry()) return existing;
  auto* list = threadEntryList();
  auto* entry = new ThreadEntry();
  entry->owner = this;
  entry->entryList = list;
  entry->osThreadId = getOSThreadID();
  entry->pthreadHandle = pthread_self();
  if (const int rc = pthread_setspecific(entryKey_, entry)) {
    delete entry;
    throw std::system_error(rc, std::generic_category(), "pthread_setspecific failed");
  }
  entry->nextInList = list->first;
  list->first = entry;
  ++list->refCount;
  return entry;
}

StaticMetaBase::LockedSet& StaticMetaBase::idSet(std::uint32_t id) { return idSets_.at(id); }

std::uint32_t StaticMetaBase::setsInUse() const noexcept { return idCounter_.load(); }

// Every change of a set takes the set's lock, then the fork lock shared:
// a thread waiting for a set that a walk holds holds nothing a fork waits
// for.
void StaticMetaBase::resetElement(ThreadEntry* entry, std::uint32_t id, ElementWrapper w) {
  auto& set = idSet(id);
  ElementWrapper old;
  bool insert = false;
  {
    std::shared_lock g(set.mutex);
    std::shared_lock fork(forkLock_);
    auto& slot = entry->slots[id];
    old = slot;
    slot = w;
    if (!entry->exited) {
      if (auto* copy = set.value.copyFor(entry)) *copy = w;
      else insert = w.value != nullptr;
    }
  }
  if (insert) {
    std::unique_lock g(set.mutex);
    std::shared_lock fork(forkLock_);
    try {
      if (auto* raced = set.value.copyFor(entry))
        *raced = w;
      else
        set.value.insert(ThreadEntrySet::Element{w, entry});
    } catch (...) {
      // Nothing recorded: the slot goes back to what it held.
      entry->slots[id] = old;
      throw;
    }
  }
  old.dispose(TLPDestructionMode::OwnThread);
  old.cleanup();
}

void* StaticMetaBase::releaseElement(ThreadEntry* entry, std::uint32_t id) {
  if (id == kInvalidId) return nullptr;
  auto& set = idSet(id);
  std::shared_lock g(set.mutex);
  std::shared_lock fork(forkLock_);
  void* value = nullptr;
  if (id < entry->slotCapacity && entry->slots[id].value) {
    value = entry->slots[id].value;
    entry->slots[id].cleanup();
  }
  if (auto* copy = set.value.copyFor(entry)) *copy = {};
  return value;
}

void StaticMetaBase::destroy(EntryID& idRef) noexcept {
  try {
    ThreadEntrySet taken;
    const auto id = idRef.load();
    if (id == kInvalidId) return;
    {
      auto& set = idSet(id);
      std::unique_lock g(set.mutex);
      std::shared_lock fork(forkLock_);
      if (idRef.exchange(kInvalidId) != id) return;
      std::swap(taken, set.value);
      std::lock_guard family(familyMutex_);
      for (auto& e : taken.elements()) {
        if (id < e.thread->slotCapacity) {
          // Take the value over from its thread, which no longer sees it.
          e.copy = e.thread->slots[id];
          e.thread->slots[id] = {};
        } else {
          e.copy = {};
        }
        e.thread = nullptr;
      }
    }
    {
      std::lock_guard family(familyMutex_);
      releasedIds_.push_back(id);
    }
    for (auto& e : taken.elements())
      if (e.copy.dispose(TLPDestructionMode::EveryThread)) e.copy.cleanup();
  } catch (...) {
    constexpr char text[] =
        "[drosk/detail/ThreadLocalDetail] Destructor discarding an exception that was thrown.\n";
    detail::writeStderr(text, sizeof(text) - 1);
  }
}

std::size_t StaticMetaBase::threadsInSet(std::uint32_t id) {
  auto& set = idSet(id);
  std::shared_lock g(set.mutex);
  return set.value.size();
}

std::size_t StaticMetaBase::destroyValuesInPasses(ThreadEntry* entry) {
  std::size_t total = 0;
  for (;;) {
    std::size_t destroyed = 0;
    for (std::size_t i = 0; i < entry->slotCapacity; ++i) {
      // Copy first: the deleter may store values and grow the array.
      ElementWrapper w = entry->slots[i];
      if (!w.value) continue;
      entry->slots[i] = {};
      if (w.dispose(TLPDestructionMode::OwnThread)) {
        w.cleanup();
        ++destroyed;
      }
    }
    total += destroyed;
    if (destroyed == 0) return total;
  }
}

void StaticMetaBase::onThreadExit(void* p) {
  auto* entry = static_cast<ThreadEntry*>(p);
  auto* meta = entry->owner;
  drosk::detail::thread_is_dying_mark();
  pthread_setspecific(meta->entryKey_, entry);
  const auto n = meta->setsInUse();
  for (std::uint32_t id = 1; id < n; ++id) {
    auto& set = meta->idSet(id);
    std::unique_lock g(set.mutex);
    std::shared_lock fork(meta->forkLock_);
    set.value.erase(entry);
  }
  {
    std::lock_guard family(meta->familyMutex_);
    entry->exited = true;
  }
  destroyValuesInPasses(entry);
  pthread_setspecific(meta->entryKey_, nullptr);
  cleanupThreadEntriesAndList(entry->entryList);
}

void StaticMetaBase::cleanupThreadEntriesAndList(void* p) {
  auto* list = static_cast<ThreadEntryList*>(p);
  if (--list->refCount != 0) return;
  pthread_setspecific(listKey(), list);  // late values find the list
  for (bool again = true; again;) {
    again = false;
    for (auto* e = list->first; e; e = e->nextInList) {
      pthread_setspecific(e->owner->entryKey_, e);
      if (destroyValuesInPasses(e) != 0) again = true;
      pthread_setspecific(e->owner->entryKey_, nullptr);
    }
  }
  for (auto* e = list->first; e;) {
    auto* next = e->nextInList;
    e->owner->forgetEntry_();
    std::free(e->slots);
    delete e;
    e = next;
  }
  pthread_setspecific(listKey(), nullptr);
  delete list;
}

namespace {

// What a thread the child lacks may have left half-changed is never read,
// changed or freed again: its bytes are kept aside (where a leak check
// still finds what they point to) and a new empty object takes its place.
template <class T>
void abandonInForkedChild(T& object) {
  static auto* kept = new std::vector<void*>();
  if (void* bytes = std::malloc(sizeof(T))) {
    std::memcpy(bytes, static_cast<const void*>(&object), sizeof(T));
    kept->push_back(bytes);
  }
  new (&object) T();
}

}  // namespace

// A fork takes the fork lock exclusively, so that no thread is half-way
// through a change of a set; a walk over all threads' values does not
// hold it. It is tried, and the fork started again, while the fork's bound
// lasts; past it (a thread stopped inside a change), or when the forking
// thread itself holds it shared, the fork goes on without it and the
// child rebuilds the sets from what it can trust. The family lock is a
// short fork-aware lock, which the fork takes on its own.
bool StaticMetaBase::preFork() {
  forkLockHeld_ = forkLock_.try_lock();
  if (forkLockHeld_) return true;
  const auto mine = detail::forkHoldsHere(&forkLock_);
  if (mine.shared != 0 || mine.exclusive != 0) return true;
  return std::chrono::steady_clock::now() >= ForkHooks::giveUpTime();
}

void StaticMetaBase::onForkParent() {
  if (!forkLockHeld_) return;
  forkLockHeld_ = false;
  forkLock_.unlock();
}

void StaticMetaBase::setsLeftHalfChanged(void* meta) noexcept {
  static_cast<StaticMetaBase*>(meta)->setsHalfChanged_ = true;
}

void StaticMetaBase::familyLeftHalfChanged(void* meta) noexcept {
  static_cast<StaticMetaBase*>(meta)->familyHalfChanged_ = true;
}

// The locks are already reset to the forking thread's holds (the child's
// one thread). Each id's set keeps that thread alone, with its own slot's
// value: the slots of a thread are changed by that thread, or under the
// set's lock and the fork lock, so they are whole when the sets are. A set
// that a lost thread may have been changing is abandoned, not emptied; so
// is the list of free ids when a lost thread held the family lock.
void StaticMetaBase::onForkChild() {
  if (familyHalfChanged_) {
    familyHalfChanged_ = false;
    abandonInForkedChild(releasedIds_);
  }
  auto* self = existingThreadEntry();
  const auto n = std::min<std::size_t>(setsInUse(), idSets_.size());
  for (std::uint32_t id = 1; id < n; ++id) {
    auto& set = idSets_.at(id);
    if (setsHalfChanged_) abandonInForkedChild(set.value);
    else set.value.clear();
    if (self != nullptr && id < self->slotCapacity && self->slots[id].value != nullptr && !self->exited)
      set.value.insert(ThreadEntrySet::Element{self->slots[id], self});
  }
  setsHalfChanged_ = false;
  onForkParent();
}

}  // namespace drosk::threadlocal_detail
