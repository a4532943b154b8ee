// The end of the connection: one close() with one error (the first wins),
// the close that runs on the next loop iteration (or at once), where open
// streams hear of it, the server's drain, and the destruction of the
// connection or of its loop.
#include "tarn/rivet/client/RivetClient.h"

#include <memory>
#include <utility>

#include "drosk/io/async/RequestContext.h"
#include "tarn/rivet/RivetFlags.h"

namespace tarn::rivet {

using transport::RpcTransportError;
using Guard = drosk::GuardedDestructionBase::DestructorGuard;

RivetClient::~RivetClient() {
  if (keepAliveWatcher_) keepAliveWatcher_->stop();
  closeNow(RpcTransportError(RpcTransportError::UNKNOWN, "Destroying RivetClient"));
  ioLoopDestructionCallback_.cancel();
  detachableLoopCallback_.cancelLoopCallback();
  stopWriteLoop();
}

void RivetClient::destroy() {
  if (getDestructorGuardCount() == 0) {
    drosk::GuardedDestruction::destroy();
    return;
  }
  // Something in flight holds the connection: it is deleted when that
  // ends, and a peer that neither reads nor answers must not make that
  // never.
  drosk::GuardedDestruction::destroy();
  scheduleDestroyGrace();
}

void RivetClient::scheduleDestroyGrace() {
  if (!evb_ || ending_.clientState_ == ConnectionState::CLOSED) return;
  const std::int64_t ms = flags::rivet_client_destroy_grace_ms().load(std::memory_order_relaxed);
  if (ms <= 0) {
    closeNow(RpcTransportError(RpcTransportError::UNKNOWN, "Destroying RivetClient"));
    return;
  }
  evb_->timer().scheduleTimeout(&ending_.destroyGrace_, std::chrono::milliseconds(ms));
}

void RivetClient::DestroyGraceTimeout::timeoutExpired() noexcept {
  // What was still in flight fails, and the last guard deletes the
  // connection.
  Guard guard(&client_);
  client_.closeNow(RpcTransportError(RpcTransportError::UNKNOWN, "Destroying RivetClient"));
}

void RivetClient::setCloseCallback(drosk::Function<void()> f) { ending_.closeCallback_ = std::move(f); }

void RivetClient::OnIoLoopDestructionCallback::onIoLoopDestruction() noexcept {
  auto guard = std::make_shared<Guard>(&client_);
  if (client_.evb_) client_.evb_->runInLoop([guard] {});
  client_.closeNow(RpcTransportError(RpcTransportError::UNKNOWN, "Destroying IoLoop"));
}

void RivetClient::close(drosk::exception_holder ex) noexcept {
  Guard guard(this);
  if (ending_.clientState_ != ConnectionState::CONNECTED && ending_.clientState_ != ConnectionState::DRAINING) return;
  ending_.error_ = std::move(ex);
  ending_.clientState_ = ConnectionState::CLOSING;
  dropScheduledWrites(ending_.error_);
  if (evb_) evb_->runInLoop(&ending_.closeLoopCallback_, false, drosk::RequestContext::saveContext());
}

void RivetClient::closeNow(RpcTransportError ex) noexcept {
  Guard guard(this);
  if (ending_.clientState_ == ConnectionState::CLOSED) return;
  close(drosk::exception_holder(std::move(ex)));
  ending_.closeLoopCallback_.cancelLoopCallback();
  closeNowImpl();
}

void RivetClient::closeNowImpl() noexcept {
  Guard guard(this);
  if (ending_.clientState_ == ConnectionState::CLOSED) return;
  if (stopKeepAlive()) {
    ending_.error_ = drosk::exception_holder(
        RpcTransportError(RpcTransportError::END_OF_FILE, "Connection was closed due to KeepAliveTimeout."));
  }
  closeTransport();
  ending_.clientState_ = ConnectionState::CLOSED;
  if (ending_.closeCallback_) {
    auto cb = std::move(ending_.closeCallback_);
    cb();
  }
  failSentWrites(ending_.error_);
  auto streams = streams_.takeAll();
  for (auto& [id, cb] : streams) {
    if (streams_.awaitsFirstResponse(StreamId(id))) cb->onInitialError(ending_.error_);
    else cb->onConnectionClosed(ending_.error_);
  }
  streams_.clearPending();
  streams.clear();
}

void RivetClient::drain() {
  if (ending_.clientState_ != ConnectionState::CONNECTED) return;
  ending_.clientState_ = ConnectionState::DRAINING;
  // Only new requests are refused: the requests already written wait for
  // their answers, and the frames of open streams (credits, cancels, sink
  // items and completion) scheduled before the drain still go out.
  writes_.queue_.failScheduledNewRequests(drosk::exception_holder(RpcTransportError(
      RpcTransportError::NOT_OPEN, "Dropping unsent request. Connection closed after: Connection closed by server")));
  if (!writes_.queue_.hasScheduledWrites()) stopWriteLoop();
  notifyIfDetachable();
}

void RivetClient::failSetup(drosk::exception_holder ex) {
  if (ending_.clientState_ == ConnectionState::CLOSING) ending_.error_ = std::move(ex);
  else close(std::move(ex));
}

}  // namespace tarn::rivet
