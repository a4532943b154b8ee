#include "tarn/rivet/client/FlushManager.h"

#include "drosk/io/async/RequestContext.h"
#include "drosk/system/MakeAtLoad.h"

namespace tarn::rivet {

FlushManager::FlushManager(drosk::IoLoop& loop) : drosk::IoTimeout(&loop), loop_(loop) {}

FlushManager::~FlushManager() {
  flushList_.clear();
  cancelLoopCallback();
}

void FlushManager::schedule() { loop_.runInLoop(this, false, drosk::RequestContext::saveContext()); }

void FlushManager::enqueueFlush(FlushCallback& cb) {
  if (!cb.isFlushQueued()) {
    flushList_.push_back(cb);
    ++pendingFlushes_;
  }
  if (!isLoopCallbackScheduled()) schedule();
  cancelTimeout();
}

void FlushManager::runLoopCallback() noexcept {
  if (!rescheduled_) {
    // Run once more at the end of the batch that is running now.
    rescheduled_ = true;
    loop_.runInLoop(this, true, drosk::RequestContext::saveContext());
    return;
  }
  rescheduled_ = false;
  FlushList batch;
  batch.swap(flushList_);
  pendingFlushes_ = 0;
  while (!batch.empty()) {
    FlushCallback& cb = batch.front();
    batch.pop_front();
    cb.runLoopCallback();
  }
}

void FlushManager::timeoutExpired() noexcept {
  if (!isLoopCallbackScheduled()) schedule();
}

drosk::IoLoopLocal<FlushManager>& FlushManager::getIoLoopLocal() {
  static auto* local = new drosk::IoLoopLocal<FlushManager>();
  return *local;
}
DROSK_MAKE_AT_LOAD(FlushManager::getIoLoopLocal());

}  // namespace tarn::rivet
