#include "drosk/io/async/IoLoopLocal.h"

#include <mutex>
#include <sched.h>

namespace drosk::detail {

std::atomic<std::uint64_t> IoLoopLocalBase::keyCounter_{0};

IoLoopLocalBase::~IoLoopLocalBase() {
  // Each side holds only its own lock and only tries the other's, so a loop
  // dying at the same time cannot deadlock with us.
  for (;;) {
    std::unique_lock lock(mutex_);
    if (loops_.empty()) break;
    for (auto it = loops_.begin(); it != loops_.end();) {
      if ((*it)->tryDeregister(*this)) it = loops_.erase(it);
      else ++it;
    }
    const bool more = !loops_.empty();
    lock.unlock();
    if (more) ::sched_yield();
  }
}

void* IoLoopLocalBase::getVoid(IoLoop& loop) {
  auto it = loop.localStorage_.find(key_);
  return it == loop.localStorage_.end() ? nullptr : it->second.get();
}

void IoLoopLocalBase::setVoid(IoLoop& loop, void* value, void (*dtor)(void*)) {
  // Refused, the value goes with the temporary that would have held it.
  auto [it, inserted] = loop.localStorage_.try_emplace_token(token_, key_, IoLoop::LocalStorageValue(value, dtor));
  if (!inserted) return;
  {
    std::unique_lock lock(mutex_);
    loops_.insert(&loop);
  }
  std::unique_lock lock(loop.localStorageMutex_);
  loop.localStorageToDtor_.insert(this);
}

void IoLoopLocalBase::erase(IoLoop& loop) {
  auto it = loop.localStorage_.find(key_);
  if (it == loop.localStorage_.end()) return;
  IoLoop::LocalStorageValue value = std::move(it->second);
  loop.localStorage_.erase(it);
  value.reset();
  {
    std::unique_lock lock(loop.localStorageMutex_);
    loop.localStorageToDtor_.erase(this);
  }
  std::unique_lock lock(mutex_);
  loops_.erase(&loop);
}

bool IoLoopLocalBase::tryDeregister(IoLoop& loop) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  loops_.erase(&loop);
  return true;
}

}  // namespace drosk::detail
