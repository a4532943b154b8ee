// The write path: requests scheduled into the queue, the flush that writes
// every frame scheduled during one loop iteration in one transport write,
// and the settlement of those writes.
#include <fmt/format.h>

#include <string>

#include "drosk/logging/LogStreamProcessor.h"
#include "tarn/rivet/RivetFlags.h"
#include "tarn/rivet/client/RivetClient.h"

namespace tarn::rivet {

using transport::RpcTransportError;
using Guard = drosk::GuardedDestructionBase::DestructorGuard;

drosk::exception_holder RivetClient::scheduleWrite(RequestContext& ctx) {
  if (!evb_) {
    return drosk::exception_holder(
        RpcTransportError(RpcTransportError::INVALID_STATE, "Cannot send requests on a detached client"));
  }
  if (ending_.state != ConnectionState::CONNECTED) {
    return drosk::exception_holder(
        RpcTransportError(RpcTransportError::NOT_OPEN, "Write not scheduled on disconnected client"));
  }
  writes_.queue.enqueueScheduledWrite(ctx);
  if (!writes_.loopCallback.isFlushQueued()) writes_.flushManager->enqueueFlush(writes_.loopCallback);
  return {};
}

void RivetClient::prepareWriteEvent() {
  if (writes_.pending++ == 0) writes_.guard.emplace(this);
}

void RivetClient::releaseWriteEvent() {
  if (writes_.pending > 0 && --writes_.pending == 0) writes_.guard.reset();
}

void RivetClient::writeScheduledRequestsToSocket() noexcept {
  Guard guard(this);
  const auto flags = TARN_FLAG_WRAPPER__rivet_client_set_eor_flag().get() ? drosk::WriteFlags::EOR
                                                                                        : drosk::WriteFlags::NONE;
  auto& queue = writes_.queue;
  std::unique_ptr<drosk::IoChunk> batch;
  std::uint64_t total = 0;
  auto flush = [&] {
    if (!batch) return;
    prepareWriteEvent();
    total = 0;
    socket_->writeChain(this, std::move(batch), flags);
  };
  while (ending_.state == ConnectionState::CONNECTED && socket_ && queue.hasScheduledWrites()) {
    RequestContext& ctx = queue.popScheduledWrite();
    queue.pushSending(ctx);
    if (ctx.isRequestResponse()) ctx.scheduleTimeoutForResponse();
    if (!queue.hasScheduledWrites()) ctx.markLastInWriteBatch();
    auto bytes = ctx.moveSerializedFrame();
    total += bytes->computeChainDataLength();
    ctx.setEndOffsetInBatch(total);
    if (batch) batch->appendToChain(std::move(bytes));
    else batch = std::move(bytes);
    if (!ctx.fds().empty()) {
      // No descriptor-passing socket here: the frame goes out on its own,
      // without the descriptors.
      DROSK_LOG(ERR) << "File descriptors cannot be sent over this transport; writing the frame without them";
      ctx.markLastInWriteBatch();
      flush();
    }
  }
  if (ending_.state == ConnectionState::CONNECTED && socket_) flush();
  notifyIfDetachable();
}

void RivetClient::writeSuccess() noexcept {
  Guard guard(this);
  releaseWriteEvent();
  writes_.queue.settleWriteBatch(true, 0);
}

void RivetClient::writeErr(std::size_t bytesWritten, const drosk::IoSocketException& ex) noexcept {
  Guard guard(this);
  releaseWriteEvent();
  auto unwritten = writes_.queue.settleWriteBatch(false, bytesWritten);
  const std::string message =
      fmt::format("Failed to write to remote endpoint. Wrote {} bytes. Socket error: {}", bytesWritten, ex.what());
  for (RequestContext* ctx : unwritten) {
    writes_.queue.abortSentRequest(*ctx, RpcTransportError(RpcTransportError::NOT_OPEN, message));
  }
  close(drosk::exception_holder(RpcTransportError(RpcTransportError::UNKNOWN, message)));
}

void RivetClient::dropScheduledWrites(const drosk::exception_holder& ex) {
  writes_.loopCallback.cancelFlush();
  writes_.loopCallback.cancelLoopCallback();
  writes_.queue.failAllScheduledWrites(ex);
}

void RivetClient::failSentWrites(const drosk::exception_holder& ex) { writes_.queue.failAllSentWrites(ex); }

void RivetClient::bindFlushManager(drosk::IoLoop* loop) {
  writes_.flushManager = loop ? &FlushManager::getIoLoopLocal().getOrCreate(*loop, *loop) : nullptr;
}

void RivetClient::stopWriteLoop() {
  writes_.loopCallback.cancelLoopCallback();
  writes_.loopCallback.cancelFlush();
}

bool RivetClient::writesIdle() const {
  return !writes_.loopCallback.isFlushQueued() && !writes_.loopCallback.isLoopCallbackScheduled();
}

}  // namespace tarn::rivet
