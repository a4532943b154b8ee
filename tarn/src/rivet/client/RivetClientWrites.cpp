// The write path: requests scheduled into the queue, the flush that writes
// every frame scheduled during one loop iteration in one transport write,
// and the settlement of those writes.
#include <fmt/format.h>

#include <string>

#include "tarn/rivet/FdSocket.h"
#include "tarn/rivet/RivetFlags.h"
#include "tarn/rivet/client/RivetClient.h"

namespace tarn::rivet {

using transport::RpcTransportError;
using Guard = drosk::GuardedDestructionBase::DestructorGuard;

drosk::exception_holder RivetClient::scheduleWrite(RequestContext& ctx) {
  // A refused frame is never written: what its request holds goes back
  // now, before its caller hears of the refusal (and perhaps sends again).
  if (!evb_) {
    ctx.holdings().giveBack();
    return drosk::exception_holder(
        RpcTransportError(RpcTransportError::INVALID_STATE, "Cannot send requests on a detached client"));
  }
  // While the server drains the connection, only the frames of streams
  // already open go out (the connection's own pushes on stream 0 do not).
  const bool open = ending_.clientState_ == ConnectionState::CONNECTED ||
                    (ending_.clientState_ == ConnectionState::DRAINING && !ctx.opensRequest() &&
                     ctx.streamId().value() != 0);
  if (!open) {
    ctx.holdings().giveBack();
    return drosk::exception_holder(
        RpcTransportError(RpcTransportError::NOT_OPEN, "Write not scheduled on disconnected client"));
  }
  writes_.queue_.enqueueScheduledWrite(ctx);
  if (!writes_.writeLoopCallback_.isFlushQueued()) writes_.flushManager_->enqueueFlush(writes_.writeLoopCallback_);
  return {};
}

void RivetClient::prepareWriteEvent() {
  if (writes_.pendingWrites_++ == 0) writes_.writeGuard_.emplace(this);
}

void RivetClient::releaseWriteEvent() {
  if (writes_.pendingWrites_ > 0 && --writes_.pendingWrites_ == 0) writes_.writeGuard_.reset();
}

void RivetClient::writeScheduledRequestsToSocket() noexcept {
  Guard guard(this);
  const auto flags = TARN_FLAG_WRAPPER__rivet_client_set_eor_flag().get() ? drosk::WriteFlags::EOR
                                                                                        : drosk::WriteFlags::NONE;
  auto& queue = writes_.queue_;
  if (writable() && queue.hasScheduledWrites()) {
    // A peer that stops reading must not make the process hold whatever
    // the connection still has to say to it (credits, cancels, requests).
    const std::uint64_t backlog = socket_->getAppBytesBuffered();
    const std::size_t bound = unfinished_.budget().maxWriteBacklogBytes;
    if (backlog > bound) {
      close(drosk::exception_holder(RpcTransportError(
          RpcTransportError::NETWORK_ERROR,
          fmt::format("The peer has not read {} bytes written to it, more than {} "
                      "(rivet_client_max_write_backlog_bytes)",
                      backlog, bound))));
      notifyIfDetachable();
      return;
    }
  }
  std::unique_ptr<drosk::IoChunk> batch;
  std::uint64_t total = 0;
  RequestContext* tail = nullptr;  // the batch's last context so far
  auto flush = [&] {
    if (!batch) return;
    tail->markLastInWriteBatch();
    tail = nullptr;
    prepareWriteEvent();
    total = 0;
    socket_->writeChain(this, std::move(batch), flags);
  };
  while (writable() && queue.hasScheduledWrites()) {
    RequestContext& ctx = queue.popScheduledWrite();
    if (!ctx.fds().empty() && !findFdSocket(socket_.get())) {
      // The frame announces descriptors this transport cannot carry: it
      // does not go out, and its request fails. The frames before it leave
      // as they are.
      flush();
      queue.abortSentRequest(
          ctx, RpcTransportError(RpcTransportError::INVALID_STATE,
                                 "File descriptors cannot be sent: the socket is not an IoFdSocket"));
      continue;
    }
    queue.pushSending(ctx);
    if (ctx.isRequestResponse()) ctx.scheduleTimeoutForResponse();
    if (!queue.hasScheduledWrites()) ctx.markLastInWriteBatch();
    auto bytes = ctx.moveSerializedFrame();
    // The first bytes the connection writes begin with its SETUP frame.
    if (auto setup = takeSetupBytes()) {
      setup->appendToChain(std::move(bytes));
      bytes = std::move(setup);
    }
    // From here the frame is the transport's: what its request held goes
    // with it.
    ctx.holdings().passOnCreation();
    total += bytes->computeChainDataLength();
    ctx.setEndOffsetInBatch(total);
    if (batch) batch->appendToChain(std::move(bytes));
    else batch = std::move(bytes);
    tail = &ctx;
    if (!ctx.fds().empty()) {
      // The batch so far goes out now, with the descriptors.
      ctx.markLastInWriteBatch();
      tail = nullptr;
      prepareWriteEvent();
      total = 0;
      writeChainWithFds(socket_.get(), this, std::move(batch), ctx.holdings().passOnFds(), flags);
    }
  }
  if (writable()) flush();
  notifyIfDetachable();
}

void RivetClient::writeSuccess() noexcept {
  Guard guard(this);
  releaseWriteEvent();
  writes_.queue_.settleWriteBatch(true, 0);
}

void RivetClient::writeErr(std::size_t bytesWritten, const drosk::IoSocketException& ex) noexcept {
  Guard guard(this);
  releaseWriteEvent();
  auto unwritten = writes_.queue_.settleWriteBatch(false, bytesWritten);
  const std::string message =
      fmt::format("Failed to write to remote endpoint. Wrote {} bytes. Socket error: {}", bytesWritten, ex.what());
  for (RequestContext* ctx : unwritten) {
    writes_.queue_.abortSentRequest(*ctx, RpcTransportError(RpcTransportError::NOT_OPEN, message));
  }
  close(drosk::exception_holder(RpcTransportError(RpcTransportError::UNKNOWN, message)));
}

void RivetClient::dropScheduledWrites(const drosk::exception_holder& ex) {
  writes_.writeLoopCallback_.cancelFlush();
  writes_.writeLoopCallback_.cancelLoopCallback();
  writes_.queue_.failAllScheduledWrites(ex);
}

void RivetClient::failSentWrites(const drosk::exception_holder& ex) { writes_.queue_.failAllSentWrites(ex); }

void RivetClient::bindFlushManager(drosk::IoLoop* loop) {
  writes_.flushManager_ = loop ? &FlushManager::getIoLoopLocal().getOrCreate(*loop, *loop) : nullptr;
}

void RivetClient::stopWriteLoop() {
  writes_.writeLoopCallback_.cancelLoopCallback();
  writes_.writeLoopCallback_.cancelFlush();
}

bool RivetClient::writable() const {
  return socket_ && (ending_.clientState_ == ConnectionState::CONNECTED ||
                     ending_.clientState_ == ConnectionState::DRAINING);
}

bool RivetClient::writesIdle() const {
  return !writes_.writeLoopCallback_.isFlushQueued() && !writes_.writeLoopCallback_.isLoopCallbackScheduled();
}

}  // namespace tarn::rivet
