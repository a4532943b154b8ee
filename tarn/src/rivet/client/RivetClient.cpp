// The connection's core: construction, its transport and loop (moves
// between loops, detachability), and what the stream callbacks ask of the
// stream table.
#include "tarn/rivet/client/RivetClient.h"

#include <string>
#include <utility>

#include "drosk/io/async/RequestContext.h"
#include "tarn/rivet/FdSocket.h"
#include "tarn/rivet/RivetFlags.h"

namespace tarn::rivet {

using transport::RpcTransportError;
using Guard = drosk::GuardedDestructionBase::DestructorGuard;

RivetClient::RivetClient(drosk::IoLoop& loop, TransportPtr transport,
                         std::unique_ptr<drosk::IoChunk> serializedSetupMetadata, bool encodeMetadataUsingBinary,
                         std::chrono::milliseconds keepAliveTimeout, std::shared_ptr<std::pmr::memory_resource> allocator)
    : evb_(&loop),
      socket_(std::move(transport)),
      parserAllocator_(std::move(allocator)),
      parser_(*this, TARN_FLAG_WRAPPER__rivet_frame_parser().get(), parserAllocator_.get()),
      setup_(makeSetup(std::move(serializedSetupMetadata), encodeMetadataUsingBinary)) {
  // Bundles are tracked only where a socket can carry them, from the first
  // byte the parser reads.
  unfinished_.bind(findFdSocket(socket_.get()) ? socket_.get() : nullptr, setup_.encodeMetadataUsingBinary_,
                   detail::ConnectionBudget::fromFlags());
  queuedStreams_.setLimit(unfinished_.budget().maxQueuedStreamBytes);
  queuedStreams_.setFdLimit(unfinished_.budget().maxUnclaimedFds);
  socket_->setReadCB(&parser_);
  streams_.setUnfinishedPayloadSink(&unfinished_);
  writes_.queue_.setUnfinishedPayloadSink(&unfinished_);
  auto setup = std::move(setup_.setupFrame_);
  if (keepAliveTimeout.count() > 0) {
    keepAliveWatcher_.reset(new KeepAliveWatcher(evb_, socket_.get(), keepAliveTimeout));
    keepAliveWatcher_->start(std::optional<SetupFrame>(std::move(*setup)));
  } else {
    Serializer out;
    std::move(*setup).serialize(out);
    setup_.setupBytes_ = out.move();
  }
  evb_->runOnDestruction(ioLoopDestructionCallback_);
  bindFlushManager(evb_);
}

drosk::IoTransport* RivetClient::transport() const noexcept { return socket_.get(); }
drosk::IoLoop* RivetClient::eventLoop() const noexcept { return evb_; }
drosk::GuardedDestructionBase* RivetClient::destructionGuardTarget() noexcept { return this; }
void RivetClient::setOnDetachable(drosk::Function<void()> f) { onDetachable_ = std::move(f); }

bool RivetClient::stopKeepAlive() noexcept {
  if (!keepAliveWatcher_) return false;
  keepAliveWatcher_->stop();
  return keepAliveWatcher_->hasClosed();
}

void RivetClient::closeTransport() noexcept {
  if (!socket_) return;
  // Pending writes fail inside closeNow and are settled through writeErr.
  socket_->closeNow();
  socket_->setReadCB(nullptr);
  unfinished_.bind(nullptr, setup_.encodeMetadataUsingBinary_, unfinished_.budget());
  socket_.reset();
}

// ---- the stream table, for the streams ------------------------------------------

bool RivetClient::addStream(ServerCallbackUniquePtr cb) { return streams_.add(std::move(cb)); }

RivetClient::ServerCallback* RivetClient::findStream(StreamId id) { return streams_.find(id); }

void RivetClient::freeStream(StreamId id) {
  Guard guard(this);
  // Out of the table first: the callback's destructor may call back into us.
  auto cb = streams_.take(id);
  dropPendingGrant(id);
  cb.reset();
  notifyIfDetachable();
}

bool RivetClient::awaitsFirstResponse(StreamId id) const { return streams_.awaitsFirstResponse(id); }
void RivetClient::markFirstResponseReceived(StreamId id) { streams_.markFirstResponseReceived(id); }

std::optional<Payload> RivetClient::bufferOrGetFullPayload(PayloadFrame&& frame) {
  const std::size_t limit = detail::maxReassembledPayloadSize();
  auto reassembled = streams_.reassemble(std::move(frame), limit);
  if (reassembled.state == detail::StreamTable::Reassembled::State::TOO_LARGE) {
    closeForOversizedPayload(limit);
    return std::nullopt;
  }
  return std::move(reassembled.payload);
}

void RivetClient::closeForOversizedPayload(std::size_t limit) {
  // A bound of the connection's budget names itself; otherwise it was the
  // single payload's.
  const std::string& overrun = unfinished_.overrun();
  close(drosk::exception_holder(RpcTransportError(
      RpcTransportError::INVALID_FRAME_SIZE,
      overrun.empty() ? "Fragmented payload exceeds " + std::to_string(limit) + " bytes" : overrun)));
}

void RivetClient::scheduleTimeout(drosk::TimerWheel::Callback* callback, std::chrono::milliseconds timeout) {
  if (timeout.count() == 0 || !evb_) return;
  evb_->timer().scheduleTimeout(callback, timeout);
}

// ---- detachability and loops --------------------------------------------------

bool RivetClient::isDetachable() const {
  return evb_ != nullptr && writesIdle() && writes_.pendingGrants_.empty() && inFlight_.requests_ == 0 &&
         streams_.empty() &&
         (!socket_ || socket_->isDetachable()) && inFlight_.interactions_ == 0;
}

void RivetClient::notifyIfDetachable() {
  if (ending_.clientState_ == ConnectionState::DRAINING && inFlight_.requests_ == 0 && streams_.empty()) {
    close(drosk::exception_holder(RpcTransportError(RpcTransportError::END_OF_FILE, "Connection closed by server")));
  }
  if (!onDetachable_ || !evb_ || !isDetachable()) return;
  if (detachableLoopCallback_.isLoopCallbackScheduled()) return;
  evb_->runInLoop(&detachableLoopCallback_, false, drosk::RequestContext::saveContext());
}

void RivetClient::DetachableLoopCallback::runLoopCallback() noexcept {
  if (!client_.onDetachable_ || !client_.evb_ || !client_.isDetachable()) return;
  client_.onDetachable_();
}

void RivetClient::attachIoLoop(drosk::IoLoop& loop) {
  if (evb_ == &loop) return;
  evb_ = &loop;
  if (socket_) socket_->attachIoLoop(&loop);
  if (keepAliveWatcher_) keepAliveWatcher_->attachIoLoop(&loop);
  loop.runOnDestruction(ioLoopDestructionCallback_);
  bindFlushManager(&loop);
  // A destruction still waiting gets its grace on this loop.
  if (isDestroyPending()) scheduleDestroyGrace();
  // A close asked for while detached had no loop to finish on: it finishes
  // on this one.
  if (ending_.clientState_ == ConnectionState::CLOSING && !ending_.closeLoopCallback_.isLoopCallbackScheduled()) {
    loop.runInLoop(&ending_.closeLoopCallback_);
  }
}

void RivetClient::detachIoLoop() {
  ioLoopDestructionCallback_.cancel();
  detachableLoopCallback_.cancelLoopCallback();
  // A close still to run goes with the connection to its next loop.
  ending_.closeLoopCallback_.cancelLoopCallback();
  ending_.destroyGrace_.cancelTimeout();
  if (keepAliveWatcher_) keepAliveWatcher_->detachIoLoop();
  if (socket_) socket_->detachIoLoop();
  evb_ = nullptr;
  bindFlushManager(nullptr);
}

}  // namespace tarn::rivet
