// Batches the socket writes of every Rivet connection on one event loop.
//
// A connection hands its write callback to enqueueFlush instead of
// scheduling it on the loop. The manager joins the next batch of loop
// callbacks, then re-appends itself to that batch, so that it runs after
// every callback already in it: the write callbacks queued meanwhile all run
// in that one flush, in the order they were enqueued, and each connection
// writes the frames of the whole batch at once. A callback enqueued while
// the flush runs goes to the next cycle. Queued callbacks are linked, not
// owned: a callback destroyed while queued leaves the queue, and destroying
// the manager unlinks every queued callback without running it.
//
// One manager per loop, found through getIoLoopLocal() (the loop owns it and
// destroys it with itself). Loop thread only.
#pragma once

#include <cstdint>

#include <boost/intrusive/list.hpp>

#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoLoopLocal.h"
#include "drosk/io/async/IoTimeout.h"

namespace tarn::rivet {

class FlushManager : public drosk::IoLoop::LoopCallback, public drosk::IoTimeout {
 public:
  // A write callback that can wait in a flush manager's queue.
  class FlushCallback : public drosk::IoLoop::LoopCallback {
   public:
    bool isFlushQueued() const noexcept { return flushHook_.is_linked(); }
    void cancelFlush() noexcept { flushHook_.unlink(); }

   private:
    friend class FlushManager;
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> flushHook_;
  };

  explicit FlushManager(drosk::IoLoop& loop);
  ~FlushManager() override;
  FlushManager(const FlushManager&) = delete;
  FlushManager& operator=(const FlushManager&) = delete;

  // Queues cb for the next flush; a callback already queued keeps its place.
  void enqueueFlush(FlushCallback& cb);
  void runLoopCallback() noexcept override;
  void timeoutExpired() noexcept override;

  std::uint64_t pendingFlushes() const noexcept { return pendingFlushes_; }

  // The per-loop slot: getIoLoopLocal().getOrCreate(loop, loop).
  static drosk::IoLoopLocal<FlushManager>& getIoLoopLocal();

 private:
  using FlushList = boost::intrusive::list<
      FlushCallback,
      boost::intrusive::member_hook<FlushCallback, decltype(FlushCallback::flushHook_), &FlushCallback::flushHook_>,
      boost::intrusive::constant_time_size<false>>;

  void schedule();

  drosk::IoLoop& loop_;
  FlushList flushList_;
  bool rescheduled_ = false;
  std::uint64_t pendingFlushes_ = 0;
};

}  // namespace tarn::rivet
