// The per-request header that travels beside a request and its response
// inside the client: protocol, transforms, the headers sent and received,
// the checksum and the server's load reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <drosk/container/Chunked.h>
#include <drosk/io/async/FdBundle.h>

#include <tarn/RpcOptions.h>
#include <tarn/detail/Enum.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

namespace tarn::transport {

// The transforms a payload may carry: the one enumeration of the runtime,
// with its name lookup (RpcEnumTraits<RpcTransform>).
using RpcTransform = ::tarn::RpcTransform;

class RpcHeader {
 public:
  static constexpr std::string_view QUERY_LOAD_HEADER = "load";
  static constexpr std::string_view QUERY_SECONDARY_LOAD_HEADER = "secondary_load";
  static constexpr std::string_view QUERY_STOPPER_METRIC = "stopper_metric";
  static constexpr std::string_view QUERY_GLOBAL_ROUTING_LOAD_HEADER = "gr_load";
  // The client type of a header made for a Rivet first response.
  static constexpr std::uint32_t kRivetClientType = 6;

  explicit RpcHeader(std::uint32_t options = 0) noexcept : allowBigErrors_(options & 1) {}
  RpcHeader(const RpcHeader&) = delete;
  RpcHeader& operator=(const RpcHeader&) = delete;

  drosk::FdBundle& fds() noexcept { return fds_; }

  std::uint16_t getProtocolId() const noexcept { return protocolId_; }
  void setProtocolId(std::uint16_t id) noexcept { protocolId_ = id; }
  std::uint32_t getClientType() const noexcept { return clientType_; }
  std::uint8_t getCallPriority() const noexcept { return callPriority_; }
  void setCallPriority(std::uint8_t priority) noexcept { callPriority_ = priority; }
  // Whether the caller accepts error payloads over the usual size.
  bool getAllowBigErrors() const noexcept { return allowBigErrors_; }
  void setClientType(std::uint32_t type) noexcept { clientType_ = type; }

  const std::vector<RpcTransform>& getReadTransforms() const noexcept { return readTransforms_; }
  void setReadTransforms(std::vector<RpcTransform> t) { readTransforms_ = std::move(t); }
  // Adds a read transform unless it is there already.
  void setReadRpcTransform(RpcTransform t);
  const std::vector<RpcTransform>& getWriteTransforms() const noexcept { return writeTransforms_; }
  void setWriteTransforms(std::vector<RpcTransform> t) { writeTransforms_ = std::move(t); }

  // Headers received with the response; an empty map when none.
  const HeaderMap& getHeaders() const;
  void setReadHeaders(HeaderMap&& headers) { readHeaders_ = std::move(headers); }
  HeaderMap releaseHeaders();
  // Makes the read headers present, adds `name` when missing and sets its
  // value.
  void setReadHeader(std::string_view name, std::string value);
  // Headers to send.
  void setHeader(const std::string& key, std::string value);
  const std::optional<HeaderMap>& getWriteHeaders() const noexcept { return writeHeaders_; }
  // Replaces the headers to send.
  void setHeaders(HeaderMap&& headers) { writeHeaders_ = std::move(headers); }
  // The headers to send, made present when absent.
  HeaderMap& mutableWriteHeaders() {
    if (!writeHeaders_) writeHeaders_.emplace();
    return *writeHeaders_;
  }
  HeaderMap releaseWriteHeaders();
  const HeaderMap* getExtraWriteHeaders() const noexcept { return extraWriteHeaders_; }
  void setExtraWriteHeaders(const HeaderMap* headers) noexcept { extraWriteHeaders_ = headers; }

  // How long the server says the request waited in its queue, and the queue
  // timeout it applied; absent until a response reports them.
  const std::optional<std::chrono::milliseconds>& getProcessDelay() const noexcept { return processDelay_; }
  void setProcessDelay(std::chrono::milliseconds delay) noexcept { processDelay_ = delay; }
  const std::optional<std::chrono::milliseconds>& getServerQueueTimeout() const noexcept { return serverQueueTimeout_; }
  void setServerQueueTimeout(std::chrono::milliseconds timeout) noexcept { serverQueueTimeout_ = timeout; }

  const std::optional<std::string>& clientId() const noexcept { return clientId_; }
  void setClientId(std::optional<std::string> v) { clientId_ = std::move(v); }
  const std::optional<std::string>& serviceTraceMeta() const noexcept { return serviceTraceMeta_; }
  void setServiceTraceMeta(std::optional<std::string> v) { serviceTraceMeta_ = std::move(v); }
  const std::optional<std::string>& tenantId() const noexcept { return tenantId_; }
  void setTenantId(std::optional<std::string> v) { tenantId_ = std::move(v); }

  const std::optional<std::uint32_t>& getCrc32c() const noexcept { return crc32c_; }
  void setCrc32c(std::optional<std::uint32_t> crc) noexcept { crc32c_ = crc; }

  const std::optional<CompressionConfig>& getDesiredCompressionConfig() const noexcept { return compressionConfig_; }
  void setDesiredCompressionConfig(std::optional<CompressionConfig> c) { compressionConfig_ = std::move(c); }
  const std::optional<Checksum>& getChecksum() const noexcept { return checksum_; }
  void setChecksum(std::optional<Checksum> c) { checksum_ = std::move(c); }
  const std::optional<LoggingContext>& loggingContext() const noexcept { return loggingContext_; }
  void setLoggingContext(std::optional<LoggingContext> c) { loggingContext_ = std::move(c); }
  const std::optional<QuotaReportConfig>& quotaReportConfig() const noexcept { return quotaReportConfig_; }
  void setQuotaReportConfig(std::optional<QuotaReportConfig> c) { quotaReportConfig_ = std::move(c); }

  const std::optional<std::int64_t>& getServerLoad() const noexcept { return serverLoad_; }
  void setServerLoad(std::optional<std::int64_t> v) noexcept { serverLoad_ = v; }
  const std::optional<std::int64_t>& getSecondaryLoad() const noexcept { return secondaryLoad_; }
  void setSecondaryLoad(std::optional<std::int64_t> v) noexcept { secondaryLoad_ = v; }
  const std::optional<std::int64_t>& getStopperMetric() const noexcept { return stopperMetric_; }
  void setStopperMetric(std::optional<std::int64_t> v) noexcept { stopperMetric_ = v; }
  const std::optional<std::int64_t>& getGlobalRoutingLoad() const noexcept { return globalRoutingLoad_; }
  void setGlobalRoutingLoad(std::optional<std::int64_t> v) noexcept { globalRoutingLoad_ = v; }

 private:
  drosk::FdBundle fds_;
  std::uint16_t protocolId_ = 2;
  std::uint8_t callPriority_ = 255;
  std::uint32_t clientType_ = 0;
  std::vector<RpcTransform> readTransforms_;
  std::vector<RpcTransform> writeTransforms_;
  std::optional<HeaderMap> readHeaders_;
  std::optional<HeaderMap> writeHeaders_;
  const HeaderMap* extraWriteHeaders_ = nullptr;
  std::optional<std::chrono::milliseconds> processDelay_;
  std::optional<std::chrono::milliseconds> serverQueueTimeout_;
  std::optional<std::string> clientId_;
  std::optional<std::string> serviceTraceMeta_;
  std::optional<std::string> tenantId_;
  bool allowBigErrors_;
  std::optional<CompressionConfig> compressionConfig_;
  std::optional<std::uint32_t> crc32c_;
  std::optional<Checksum> checksum_;
  std::optional<std::int64_t> serverLoad_;
  std::optional<std::int64_t> secondaryLoad_;
  std::optional<std::int64_t> stopperMetric_;
  std::optional<std::int64_t> globalRoutingLoad_;
  std::optional<LoggingContext> loggingContext_;
  std::optional<QuotaReportConfig> quotaReportConfig_;
};

}  // namespace tarn::transport
