// The per-call options of a request: timeouts, priority, headers to send and
// the place for the headers received, stream buffering, interaction,
// descriptors to send, the checksum choice and a stream request's cancel
// handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <drosk/container/Chunked.h>
#include <drosk/io/IoChunk.h>
#include <drosk/io/async/FdBundle.h>
#include <drosk/system/File.h>

namespace tarn {

class StreamRequestCancel;

using HeaderMap = drosk::ChunkedNodeMap<std::string, std::string>;

// How a stream consumer buffers: chunkSize items are asked for at a time;
// memSize is a memory budget (0: none).
struct BufferOptions {
  std::int32_t chunkSize = 100;
  std::uint64_t memSize = 0;
  std::int32_t maxChunkSize = 2147483647;
};

// Authentication proofs carried with a request: an owning chain; a copy
// shares the buffers.
class SerializedAuthProofs {
 public:
  SerializedAuthProofs() noexcept = default;
  explicit SerializedAuthProofs(std::unique_ptr<drosk::IoChunk> chain) noexcept : chain_(std::move(chain)) {}
  SerializedAuthProofs(const SerializedAuthProofs& o) : chain_(o.chain_ ? o.chain_->clone() : nullptr) {}
  SerializedAuthProofs& operator=(const SerializedAuthProofs& o) {
    if (this != &o) chain_ = o.chain_ ? o.chain_->clone() : nullptr;
    return *this;
  }
  SerializedAuthProofs(SerializedAuthProofs&&) noexcept = default;
  SerializedAuthProofs& operator=(SerializedAuthProofs&&) noexcept = default;

  const drosk::IoChunk* get() const noexcept { return chain_.get(); }

 private:
  std::unique_ptr<drosk::IoChunk> chain_;
};

class RpcOptions {
 public:
  // The checksum choices; any other value acts as NO_CHECKSUM.
  enum class ChecksumAlgorithm : std::uint8_t {
    NO_CHECKSUM = 0,
    METADATA_CRC32 = 1,
    METADATA_XXH3_64 = 2,
    FORCED_CRC32C = 3,
  };
  // The priority value that means "no priority".
  static constexpr std::uint8_t kNoPriority = 5;

  RpcOptions() = default;
  RpcOptions(const RpcOptions&) = default;
  RpcOptions& operator=(const RpcOptions&) = default;
  RpcOptions(RpcOptions&&) noexcept = default;
  RpcOptions& operator=(RpcOptions&&) noexcept = default;
  ~RpcOptions() = default;

  std::uint32_t getTimeout() const noexcept { return timeoutMs_; }
  std::uint32_t getChunkTimeout() const noexcept { return chunkTimeoutMs_; }
  std::uint32_t getQueueTimeout() const noexcept { return queueTimeoutMs_; }
  std::uint32_t getOverallTimeout() const noexcept { return overallTimeoutMs_; }
  std::uint32_t getProcessingTimeout() const noexcept { return processingTimeoutMs_; }
  std::uint32_t getMemAllocType() const noexcept { return memAllocType_; }
  std::uint8_t getCallerContextMode() const noexcept { return callerContextMode_; }
  std::uint8_t getSecurityPolicy() const noexcept { return securityPolicy_; }
  // The priority byte; values 0 to 4 are priorities, 5 is none.
  std::uint8_t getPriority() const noexcept { return priority_; }
  bool getClientOnlyTimeouts() const noexcept { return clientOnlyTimeouts_; }
  bool getForceSyncOnFiber() const noexcept { return forceSyncOnFiber_; }
  std::int32_t getChunkBufferSize() const noexcept { return bufferOptions_.chunkSize; }
  const BufferOptions& getBufferOptions() const noexcept { return bufferOptions_; }
  std::int64_t getInteractionId() const noexcept { return interactionId_; }
  std::uint8_t getContextPropMask() const noexcept { return contextPropMask_; }
  std::uint8_t getChecksum() const noexcept { return checksum_; }
  std::uint32_t getFrameRelativeDataAlignment() const noexcept { return frameRelativeDataAlignment_; }
  const SerializedAuthProofs& getAuthProofs() const noexcept { return authProofs_; }
  // The handle that cancels a stream request before its first response
  // (null: none).
  const std::shared_ptr<StreamRequestCancel>& getStreamRequestCancel() const noexcept { return streamRequestCancel_; }

  // The headers to send; a process-wide empty map when none were set.
  const HeaderMap& getWriteHeaders() const;
  // Stores the received headers, replacing any held before.
  void setReadHeaders(HeaderMap&& headers);
  const std::optional<HeaderMap>& getReadHeaders() const noexcept { return readHeaders_; }

  // The descriptors to send beside the request; an empty bundle when none.
  drosk::FdBundle copyFdBundleToSend() const;

  RpcOptions& setTimeout(std::uint32_t ms) noexcept { return set(timeoutMs_, ms); }
  RpcOptions& setChunkTimeout(std::uint32_t ms) noexcept { return set(chunkTimeoutMs_, ms); }
  RpcOptions& setQueueTimeout(std::uint32_t ms) noexcept { return set(queueTimeoutMs_, ms); }
  RpcOptions& setOverallTimeout(std::uint32_t ms) noexcept { return set(overallTimeoutMs_, ms); }
  RpcOptions& setProcessingTimeout(std::uint32_t ms) noexcept { return set(processingTimeoutMs_, ms); }
  RpcOptions& setMemAllocType(std::uint32_t type) noexcept { return set(memAllocType_, type); }
  RpcOptions& setCallerContextMode(std::uint8_t mode) noexcept { return set(callerContextMode_, mode); }
  RpcOptions& setSecurityPolicy(std::uint8_t policy) noexcept { return set(securityPolicy_, policy); }
  RpcOptions& setPriority(std::uint8_t priority) noexcept { return set(priority_, priority); }
  RpcOptions& setClientOnlyTimeouts(bool on) noexcept { return set(clientOnlyTimeouts_, on); }
  RpcOptions& setForceSyncOnFiber(bool on) noexcept { return set(forceSyncOnFiber_, on); }
  RpcOptions& setChunkBufferSize(std::int32_t n) noexcept { return set(bufferOptions_.chunkSize, n); }
  RpcOptions& setMemoryBufferSize(std::uint64_t n) noexcept { return set(bufferOptions_.memSize, n); }
  RpcOptions& setInteractionId(std::int64_t id) noexcept { return set(interactionId_, id); }
  RpcOptions& setContextPropMask(std::uint8_t mask) noexcept { return set(contextPropMask_, mask); }
  RpcOptions& setChecksum(std::uint8_t choice) noexcept { return set(checksum_, choice); }
  RpcOptions& setFrameRelativeDataAlignment(std::uint32_t a) noexcept { return set(frameRelativeDataAlignment_, a); }
  RpcOptions& setAuthProofs(SerializedAuthProofs proofs) noexcept { return set(authProofs_, std::move(proofs)); }
  RpcOptions& setWriteHeader(const std::string& key, std::string value);
  RpcOptions& setFdsToSend(drosk::FdBundle::ToSendFds fds) { return set(fdsToSend_, std::move(fds)); }
  RpcOptions& setStreamRequestCancel(std::shared_ptr<StreamRequestCancel> handle) noexcept {
    return set(streamRequestCancel_, std::move(handle));
  }

 private:
  template <class T, class V>
  RpcOptions& set(T& member, V&& value) {
    member = std::forward<V>(value);
    return *this;
  }

  std::uint32_t timeoutMs_ = 0;
  std::uint32_t chunkTimeoutMs_ = 0;
  std::uint32_t queueTimeoutMs_ = 0;
  std::uint32_t overallTimeoutMs_ = 0;
  std::uint32_t processingTimeoutMs_ = 0;
  std::uint8_t priority_ = kNoPriority;
  bool clientOnlyTimeouts_ = false;
  BufferOptions bufferOptions_;
  std::int64_t interactionId_ = 0;
  std::uint32_t memAllocType_ = 0;
  std::uint8_t contextPropMask_ = 0xff;
  std::string routingKey_;
  std::string shardId_;
  std::string loggingContext_;
  std::optional<HeaderMap> writeHeaders_;
  std::optional<HeaderMap> readHeaders_;
  std::string serviceTraceMeta_;
  std::shared_ptr<void> routingData_;
  std::shared_ptr<void> routingHint_;
  SerializedAuthProofs authProofs_;
  std::uint8_t callerContextMode_ = 0;
  std::uint8_t securityPolicy_ = 0;
  drosk::FdBundle::ToSendFds fdsToSend_;
  std::uint8_t checksum_ = 0;
  bool forceSyncOnFiber_ = false;
  std::shared_ptr<void> interceptorData_;
  std::string tenantId_;
  std::uint32_t frameRelativeDataAlignment_ = 0;
  std::shared_ptr<StreamRequestCancel> streamRequestCancel_;
};

}  // namespace tarn
