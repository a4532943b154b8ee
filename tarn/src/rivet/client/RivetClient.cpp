// The connection core: construction and SETUP, stream bookkeeping,
// detachability, event-loop moves and the close sequence.
#include "tarn/rivet/client/RivetClient.h"

#include <cstring>
#include <string>
#include <utility>

#include "drosk/io/async/RequestContext.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "tarn/rivet/RivetFlags.h"

namespace tarn::rivet {

using transport::RpcTransportError;
using Guard = drosk::GuardedDestructionBase::DestructorGuard;

class RivetClient::FirstResponseTimeout : public drosk::TimerWheel::Callback {
 public:
  FirstResponseTimeout(RivetClient& c, StreamId id) : client_(c), guard_(&c), id_(id) {}
  void timeoutExpired() noexcept override {
    auto entry = client_.firstResponseTimeouts_.find(id_.value());
    if (entry == client_.firstResponseTimeouts_.end()) {
      DROSK_LOG(FATAL) << "at() did not find key";
      std::abort();
    }
    auto self = std::move(entry->second);
    auto stream = client_.streams_.find(id_.value());
    if (stream == client_.streams_.end()) {
      DROSK_LOG(FATAL) << "Check failed: streamIt != client_.streams_.end() ";
      std::abort();
    }
    stream->second->onInitialError(drosk::exception_holder(RpcTransportError(RpcTransportError::TIMED_OUT)));
  }

 private:
  RivetClient& client_;
  Guard guard_;
  StreamId id_;
};

void RivetClient::FirstResponseTimeoutDeleter::operator()(FirstResponseTimeout* t) const noexcept { delete t; }

SetupFrame RivetClient::makeSetupFrame(std::unique_ptr<drosk::IoChunk> serializedSetupMetadata,
                                       bool encodeMetadataUsingBinary) {
  const std::size_t size = serializedSetupMetadata ? serializedSetupMetadata->computeChainDataLength() : 0;
  auto buffer = drosk::IoChunk::create(size + 4);
  if (!TARN_FLAG_WRAPPER__rivet_client_rivet_skip_protocol_key().get()) {
    static constexpr std::uint8_t kNewKey[4] = {0xF0, 0x9F, 0x9A, 0x80};
    static constexpr std::uint8_t kOldKey[4] = {0x00, 0x00, 0x00, 0x01};
    const bool newKey = TARN_FLAG_WRAPPER__rivet_client_new_protocol_key().get();
    std::memcpy(buffer->writableTail(), newKey ? kNewKey : kOldKey, 4);
    buffer->append(4);
  }
  if (serializedSetupMetadata) {
    for (auto range : *serializedSetupMetadata) {
      std::memcpy(buffer->writableTail(), range.data(), range.size());
      buffer->append(range.size());
    }
  }
  return SetupFrame(Flags::none(), std::string(), Payload::makeFromMetadataAndData(std::move(buffer), nullptr), true,
                    encodeMetadataUsingBinary);
}

RivetClient::RivetClient(drosk::IoLoop& loop, TransportPtr transport,
                         std::unique_ptr<drosk::IoChunk> serializedSetupMetadata, bool encodeMetadataUsingBinary,
                         std::chrono::milliseconds keepAliveTimeout, std::shared_ptr<std::pmr::memory_resource> allocator)
    : evb_(&loop),
      socket_(std::move(transport)),
      parserAllocator_(std::move(allocator)),
      parser_(*this, TARN_FLAG_WRAPPER__rivet_frame_parser().get(), parserAllocator_.get()) {
  setupFrame_ = std::make_unique<SetupFrame>(makeSetupFrame(std::move(serializedSetupMetadata), encodeMetadataUsingBinary));
  encodeMetadataUsingBinary_ = encodeMetadataUsingBinary;
  socket_->setReadCB(&parser_);
  if (keepAliveTimeout.count() > 0) {
    keepAliveWatcher_.reset(new KeepAliveWatcher(evb_, socket_.get(), keepAliveTimeout));
    auto setup = std::move(setupFrame_);
    keepAliveWatcher_->start(std::optional<SetupFrame>(std::move(*setup)));
  }
  evb_->runOnDestruction(ioLoopDestructionCallback_);
  flushManager_ = &FlushManager::getIoLoopLocal().getOrCreate(*evb_, *evb_);
}

RivetClient::~RivetClient() {
  if (keepAliveWatcher_) keepAliveWatcher_->stop();
  closeNow(RpcTransportError(RpcTransportError::UNKNOWN, "Destroying RivetClient"));
  ioLoopDestructionCallback_.cancel();
  detachableLoopCallback_.cancelLoopCallback();
  writeLoopCallback_.cancelLoopCallback();
  writeLoopCallback_.cancelFlush();
}

std::size_t RivetClient::maxReassembledPayloadSize() const {
  const auto limit = flags::rivet_client_max_reassembled_payload_size().load(std::memory_order_relaxed);
  return limit > 0 ? std::size_t(limit) : SIZE_MAX;
}

// ---- streams ---------------------------------------------------------------

bool RivetClient::addStream(ServerCallbackUniquePtr cb) {
  const auto id = cb->streamId().value();
  return streams_.try_emplace(id, std::move(cb)).second;
}

RivetClient::ServerCallback* RivetClient::findStream(StreamId id) {
  auto it = streams_.find(id.value());
  return it == streams_.end() ? nullptr : it->second.get();
}

void RivetClient::freeStream(StreamId id) {
  Guard guard(this);
  // Take the callback out first: its destructor may call back into us.
  ServerCallbackUniquePtr cb;
  if (auto it = streams_.find(id.value()); it != streams_.end()) {
    cb = std::move(it->second);
    streams_.erase(it);
  }
  bufferedFragments_.erase(id.value());
  firstResponseTimeouts_.erase(id.value());
  cb.reset();
  notifyIfDetachable();
}

std::optional<Payload> RivetClient::bufferOrGetFullPayload(PayloadFrame&& frame) {
  const auto id = frame.streamId().value();
  const bool follows = frame.flags().follows();
  auto it = bufferedFragments_.find(id);
  if (it == bufferedFragments_.end()) {
    if (!follows) return std::move(frame.payload());
    if (frame.payload().metadataAndDataSize() > maxReassembledPayloadSize()) {
      close(drosk::exception_holder(RpcTransportError(
          RpcTransportError::INVALID_FRAME_SIZE,
          "Fragmented payload exceeds " + std::to_string(maxReassembledPayloadSize()) + " bytes")));
      return std::nullopt;
    }
    bufferedFragments_.emplace(id, std::move(frame.payload()));
    return std::nullopt;
  }
  if (it->second.metadataAndDataSize() + frame.payload().metadataAndDataSize() > maxReassembledPayloadSize()) {
    bufferedFragments_.erase(it);
    close(drosk::exception_holder(
        RpcTransportError(RpcTransportError::INVALID_FRAME_SIZE,
                          "Fragmented payload exceeds " + std::to_string(maxReassembledPayloadSize()) + " bytes")));
    return std::nullopt;
  }
  it->second.append(std::move(frame.payload()));
  if (follows) return std::nullopt;
  Payload full = std::move(it->second);
  bufferedFragments_.erase(it);
  return full;
}

void RivetClient::maybeScheduleFirstResponseTimeout(StreamId id, std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) {
    firstResponseTimeouts_.try_emplace(id.value(), nullptr);
    return;
  }
  if (firstResponseTimeouts_.count(id.value())) return;
  std::unique_ptr<FirstResponseTimeout, FirstResponseTimeoutDeleter> t(new FirstResponseTimeout(*this, id));
  evb_->timer().scheduleTimeout(t.get(), timeout);
  firstResponseTimeouts_.emplace(id.value(), std::move(t));
}

// ---- detachability and loops --------------------------------------------------

bool RivetClient::isDetachable() const {
  return evb_ != nullptr && !writeLoopCallback_.isFlushQueued() && !writeLoopCallback_.isLoopCallbackScheduled() &&
         requests_ == 0 && streams_.empty() && (!socket_ || socket_->isDetachable()) && interactions_ == 0;
}

void RivetClient::notifyIfDetachable() {
  if (clientState_ == ConnectionState::DRAINING && requests_ == 0 && streams_.empty()) {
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

void RivetClient::OnIoLoopDestructionCallback::onIoLoopDestruction() noexcept {
  auto guard = std::make_shared<Guard>(&client_);
  if (client_.evb_) client_.evb_->runInLoop([guard] {});
  client_.closeNow(RpcTransportError(RpcTransportError::UNKNOWN, "Destroying IoLoop"));
}

void RivetClient::attachIoLoop(drosk::IoLoop& loop) {
  if (evb_ == &loop) return;
  evb_ = &loop;
  if (socket_) socket_->attachIoLoop(&loop);
  if (keepAliveWatcher_) keepAliveWatcher_->attachIoLoop(&loop);
  loop.runOnDestruction(ioLoopDestructionCallback_);
  flushManager_ = &FlushManager::getIoLoopLocal().getOrCreate(loop, loop);
}

void RivetClient::detachIoLoop() {
  ioLoopDestructionCallback_.cancel();
  detachableLoopCallback_.cancelLoopCallback();
  if (keepAliveWatcher_) keepAliveWatcher_->detachIoLoop();
  if (socket_) socket_->detachIoLoop();
  evb_ = nullptr;
  flushManager_ = nullptr;
}

// ---- closing -------------------------------------------------------------------

void RivetClient::close(drosk::exception_holder ex) noexcept {
  Guard guard(this);
  if (clientState_ != ConnectionState::CONNECTED && clientState_ != ConnectionState::DRAINING) return;
  error_ = std::move(ex);
  clientState_ = ConnectionState::CLOSING;
  writeLoopCallback_.cancelFlush();
  writeLoopCallback_.cancelLoopCallback();
  queue_.failAllScheduledWrites(error_);
  if (evb_) evb_->runInLoop(&closeLoopCallback_, false, drosk::RequestContext::saveContext());
}

void RivetClient::closeNow(RpcTransportError ex) noexcept {
  Guard guard(this);
  if (clientState_ == ConnectionState::CLOSED) return;
  close(drosk::exception_holder(std::move(ex)));
  closeLoopCallback_.cancelLoopCallback();
  closeNowImpl();
}

void RivetClient::closeNowImpl() noexcept {
  Guard guard(this);
  if (clientState_ == ConnectionState::CLOSED) return;
  if (keepAliveWatcher_) {
    keepAliveWatcher_->stop();
    if (keepAliveWatcher_->hasClosed()) {
      error_ = drosk::exception_holder(
          RpcTransportError(RpcTransportError::END_OF_FILE, "Connection was closed due to KeepAliveTimeout."));
    }
  }
  if (socket_) {
    // Pending writes fail inside closeNow and are settled through writeErr.
    socket_->closeNow();
    socket_->setReadCB(nullptr);
    socket_.reset();
  }
  clientState_ = ConnectionState::CLOSED;
  if (closeCallback_) {
    auto cb = std::move(closeCallback_);
    cb();
  }
  queue_.failAllSentWrites(error_);
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, cb] : streams) {
    if (firstResponseTimeouts_.count(id)) cb->onInitialError(error_);
    else cb->onConnectionClosed(error_);
  }
  firstResponseTimeouts_.clear();
  bufferedFragments_.clear();
  streams.clear();
}

}  // namespace tarn::rivet
