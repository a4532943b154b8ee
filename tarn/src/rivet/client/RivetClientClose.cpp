// The end of the connection: one close() with one error (the first wins),
// the close that runs on the next loop iteration (or at once), where open
// streams hear of it, the server's drain, and the destruction of the
// connection or of its loop.
#include "tarn/rivet/client/RivetClient.h"

#include <memory>
#include <utility>

#include "drosk/io/async/RequestContext.h"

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

void RivetClient::setCloseCallback(drosk::Function<void()> f) { ending_.closeCallback = std::move(f); }

void RivetClient::OnIoLoopDestructionCallback::onIoLoopDestruction() noexcept {
  auto guard = std::make_shared<Guard>(&client_);
  if (client_.evb_) client_.evb_->runInLoop([guard] {});
  client_.closeNow(RpcTransportError(RpcTransportError::UNKNOWN, "Destroying IoLoop"));
}

void RivetClient::close(drosk::exception_holder ex) noexcept {
  Guard guard(this);
  if (ending_.state != ConnectionState::CONNECTED && ending_.state != ConnectionState::DRAINING) return;
  ending_.error = std::move(ex);
  ending_.state = ConnectionState::CLOSING;
  dropScheduledWrites(ending_.error);
  if (evb_) evb_->runInLoop(&ending_.closeLoopCallback, false, drosk::RequestContext::saveContext());
}

void RivetClient::closeNow(RpcTransportError ex) noexcept {
  Guard guard(this);
  if (ending_.state == ConnectionState::CLOSED) return;
  close(drosk::exception_holder(std::move(ex)));
  ending_.closeLoopCallback.cancelLoopCallback();
  closeNowImpl();
}

void RivetClient::closeNowImpl() noexcept {
  Guard guard(this);
  if (ending_.state == ConnectionState::CLOSED) return;
  if (stopKeepAlive()) {
    ending_.error = drosk::exception_holder(
        RpcTransportError(RpcTransportError::END_OF_FILE, "Connection was closed due to KeepAliveTimeout."));
  }
  closeTransport();
  ending_.state = ConnectionState::CLOSED;
  if (ending_.closeCallback) {
    auto cb = std::move(ending_.closeCallback);
    cb();
  }
  failSentWrites(ending_.error);
  auto streams = streams_.takeAll();
  for (auto& [id, cb] : streams) {
    if (streams_.awaitsFirstResponse(StreamId(id))) cb->onInitialError(ending_.error);
    else cb->onConnectionClosed(ending_.error);
  }
  streams_.clearPending();
  streams.clear();
}

void RivetClient::drain() {
  if (ending_.state != ConnectionState::CONNECTED) return;
  ending_.state = ConnectionState::DRAINING;
  dropScheduledWrites(
      drosk::exception_holder(RpcTransportError(RpcTransportError::NOT_OPEN, "Connection closed by server")));
  notifyIfDetachable();
}

void RivetClient::failSetup(drosk::exception_holder ex) {
  if (ending_.state == ConnectionState::CLOSING) ending_.error = std::move(ex);
  else close(std::move(ex));
}

}  // namespace tarn::rivet
