#include "drosk/io/async/IoLoopThread.h"

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "io/SystemSeam.h"

namespace drosk {

namespace {

struct IoLoopInfo {
  IoLoop* loop;
  bool owned;
  IoLoopInfo(IoLoop* l, bool o) : loop(l), owned(o) {}
  IoLoopInfo(const IoLoopInfo&) = delete;
  IoLoopInfo& operator=(const IoLoopInfo&) = delete;
  ~IoLoopInfo() {
    if (owned) delete loop;
  }
};

// Per thread: one record for each manager used on it, destroyed (with any
// owned loop) at thread exit.
std::unordered_map<const IoLoopManager*, std::unique_ptr<IoLoopInfo>>& records() {
  thread_local std::unordered_map<const IoLoopManager*, std::unique_ptr<IoLoopInfo>> map;
  return map;
}

std::atomic<IoLoopManager*> globalManager{nullptr};

}  // namespace

IoLoopManager* IoLoopManager::get() {
  if (IoLoopManager* m = globalManager.load(std::memory_order_acquire)) return m;
  auto* fresh = new IoLoopManager;
  IoLoopManager* expected = nullptr;
  if (globalManager.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return expected;
}

void IoLoopManager::setIoLoop(IoLoop* loop, bool takeOwnership) {
  auto& map = records();
  if (map.count(this) != 0) {
    throw std::runtime_error("IoLoopManager: cannot set a new IoLoop for this thread when one already exists");
  }
  map.emplace(this, std::make_unique<IoLoopInfo>(loop, takeOwnership));
}

void IoLoopManager::clearIoLoop() {
  std::unique_ptr<IoLoopInfo> info;
  auto& map = records();
  if (auto it = map.find(this); it != map.end()) {
    info = std::move(it->second);
    map.erase(it);
  }
}

IoLoop* IoLoopManager::getIoLoop() {
  auto& map = records();
  if (auto it = map.find(this); it != map.end()) return it->second->loop;
  auto* loop = new IoLoop(options_);
  map.emplace(this, std::make_unique<IoLoopInfo>(loop, true));
  if (auto observer = getObserver()) loop->setObserver(observer);
  return loop;
}

void IoLoopManager::setObserver(std::shared_ptr<IoLoopObserver> observer) {
  {
    std::lock_guard lock(observerMutex_);
    observer_.swap(observer);
  }
  // The one it replaced goes with no lock held.
}

std::shared_ptr<IoLoopObserver> IoLoopManager::getObserver() const {
  std::lock_guard lock(observerMutex_);
  return observer_;
}

ScopedIoLoopThread::ScopedIoLoopThread(IoLoop::Options options, IoLoopManager* manager, std::string_view name)
    : manager_(manager != nullptr ? manager : IoLoopManager::get()), name_(name) {
  IoLoop* loop = new (&storage_) IoLoop(std::move(options));
  try {
    // A fork once the thread runs gives the child a loop thread of its own.
    io_detail::registerForkHandler(
        this, [] { return true; }, [] {}, [this] { renewInForkedChild(); });
  } catch (...) {
    loop->~IoLoop();
    throw;
  }
  try {
    thread_ = std::thread(&ScopedIoLoopThread::run, this);
  } catch (...) {
    io_detail::unregisterForkHandler(this);
    loop->~IoLoop();
    throw;
  }
  loop->waitUntilRunning();
}

void ScopedIoLoopThread::run() {
  if (!name_.empty()) io_detail::setCurrentThreadName(name_);
  IoLoop* loop = getIoLoop();
  IoLoopManager* manager = manager_;
  manager->setIoLoop(loop, false);
  loop->loopForever();
  loop->runOnDestruction([manager] { manager->clearIoLoop(); });
  stop_.wait();
  loop->~IoLoop();
}

ScopedIoLoopThread::~ScopedIoLoopThread() {
  // First, so that no fork from here on starts a thread in the child.
  io_detail::unregisterForkHandler(this);
  getIoLoop()->terminateLoopSoon();
  stop_.post();
  thread_.join();
}

// In the child, on its one thread, after the loop was put right for a new
// driver. The parent's loop thread is not here: its handle names no
// thread of this process and is never joined, and what it may have waited
// on is made anew. The child's thread starts at the loop's first use
// there, so that a child which never uses it (one that goes on to exec)
// runs nothing of the parent's: no handler of a descriptor it shares with
// the parent, no task. Forked on the loop thread, that thread goes on.
void ScopedIoLoopThread::renewInForkedChild() {
  // Not started yet: its maker, a thread the child lacks, never finishes.
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  new (&thread_) std::thread();
  new (&stop_) Baton<>();
  getIoLoop()->armDriverStarter([this] { startInForkedChild(); });
}

void ScopedIoLoopThread::startInForkedChild() {
  try {
    // A use from a later handler of the same fork: the thread waits for
    // the handlers, which expect the child's one thread alone.
    thread_ = std::thread([this] {
      io_detail::awaitForkHandlersDone();
      run();
    });
  } catch (...) {
    io_detail::checkFailed("thread_ ScopedIoLoopThread: no thread for its loop in the forked child");
  }
}

}  // namespace drosk
