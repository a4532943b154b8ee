// Threads that run a loop, and the per-thread loop registry.
//
// A ScopedIoLoopThread owns a thread running one loop forever; it returns
// from its constructor only once the loop runs, so work posted right after
// finds the loop thread, and its destructor stops the loop, lets it finish
// its destruction on the loop thread (pending cross-thread work and
// on-destruction callbacks run there) and joins. Any thread may construct,
// destroy and post to it.
//
// In a process forked from one that has it, it runs on: the first use of
// its loop in the child (work added or posted, a wait, a stop, its
// destruction) starts a thread of the child's own on the loop, so that work
// posted in the child runs, a wait for the loop returns and its destruction
// runs the on-destruction callbacks as in the parent. A child that never
// uses it has no thread of it. Forked on the loop's thread, that thread
// goes on driving the loop.
//
// IoLoopManager maps each thread to its own loop, creating one on demand
// (with the manager's loop observer, when it has one).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "drosk/executors/Executor.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/synchronization/Baton.h"
#include "drosk/synchronization/ForkAwareMutex.h"

namespace drosk {

class IoLoopManager {
 public:
  // The process-wide manager (never destroyed).
  static IoLoopManager* get();

  IoLoopManager() = default;
  explicit IoLoopManager(IoLoop::Options options) : options_(std::move(options)) {}
  IoLoopManager(const IoLoopManager&) = delete;
  IoLoopManager& operator=(const IoLoopManager&) = delete;

  // Records loop for the calling thread; std::runtime_error when the thread
  // already has one. An owned loop is deleted with the record.
  void setIoLoop(IoLoop* loop, bool takeOwnership);
  // Drops the calling thread's record (deleting an owned loop).
  void clearIoLoop();
  // The calling thread's loop, created (and owned) on first use; a loop
  // created here gets the manager's observer, when one is set.
  IoLoop* getIoLoop();

  // The observer given to the loops getIoLoop creates from now on (null:
  // none); loops made before keep theirs. Any thread.
  void setObserver(std::shared_ptr<IoLoopObserver> observer);
  std::shared_ptr<IoLoopObserver> getObserver() const;

 private:
  IoLoop::Options options_;
  mutable ShortForkAwareMutex observerMutex_;  // held over a copy or a swap of the pointer; a fork takes it
  std::shared_ptr<IoLoopObserver> observer_;
};

// An executor over its loop: work added to it, and the keep-alive tokens
// taken on it, go to the loop (tokens keep the loop's destruction waiting).
class ScopedIoLoopThread : public IOExecutor, public SequencedExecutor {
 public:
  ScopedIoLoopThread() : ScopedIoLoopThread(IoLoop::Options(), nullptr, "") {}
  explicit ScopedIoLoopThread(std::string_view name) : ScopedIoLoopThread(IoLoop::Options(), nullptr, name) {}
  explicit ScopedIoLoopThread(IoLoopManager* manager) : ScopedIoLoopThread(IoLoop::Options(), manager, "") {}
  ScopedIoLoopThread(IoLoopManager* manager, std::string_view name)
      : ScopedIoLoopThread(IoLoop::Options(), manager, name) {}
  // The thread takes name (first 15 bytes) when it is not empty; the loop's
  // own name stays empty. A null manager means IoLoopManager::get().
  ScopedIoLoopThread(IoLoop::Options options, IoLoopManager* manager, std::string_view name);
  ~ScopedIoLoopThread() override;
  ScopedIoLoopThread(const ScopedIoLoopThread&) = delete;
  ScopedIoLoopThread& operator=(const ScopedIoLoopThread&) = delete;

  IoLoop* getIoLoop() noexcept override { return std::launder(reinterpret_cast<IoLoop*>(&storage_)); }
  void add(Func f) override { getIoLoop()->add(std::move(f)); }
  bool keepAliveAcquire() noexcept override { return getIoLoop()->keepAliveAcquire(); }
  void keepAliveRelease() override { getIoLoop()->keepAliveRelease(); }
  bool keepAliveMarked() const noexcept override {
    return const_cast<ScopedIoLoopThread*>(this)->getIoLoop()->keepAliveMarked();
  }
  void keepAliveReleaseMarked() override { getIoLoop()->keepAliveReleaseMarked(); }
  // The loop thread's id; in a forked child, none until the loop's first
  // use there starts the child's thread.
  std::thread::id getThreadId() const noexcept { return thread_.get_id(); }

 private:
  void run();
  void renewInForkedChild();
  void startInForkedChild();

  IoLoopManager* manager_;
  std::string name_;
  alignas(IoLoop) unsigned char storage_[sizeof(IoLoop)];
  Baton<> stop_;
  std::thread thread_;
};

}  // namespace drosk
