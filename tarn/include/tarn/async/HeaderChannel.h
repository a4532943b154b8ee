// The defaults a client channel puts into every outgoing request header:
// headers sent with every request, a compression configuration and a
// logging context.
#pragma once

#include <optional>
#include <string>

#include <tarn/RpcOptions.h>
#include <tarn/rpc_metadata/RpcMetadata.h>
#include <tarn/transport/RpcHeader.h>

namespace tarn {

class HeaderChannel {
 public:
  virtual ~HeaderChannel() = default;
  // Channels of this kind complete request headers.
  virtual bool clientSupportHeader() const { return true; }

  void setPersistentHeader(const std::string& key, std::string value) { persistentHeaders_[key] = std::move(value); }
  const HeaderMap& getPersistentWriteHeaders() const noexcept { return persistentHeaders_; }
  void setDesiredCompressionConfig(std::optional<CompressionConfig> config) { compressionConfig_ = std::move(config); }
  const std::optional<CompressionConfig>& getDesiredCompressionConfig() const noexcept { return compressionConfig_; }
  void setLoggingContext(std::optional<LoggingContext> context) { loggingContext_ = std::move(context); }
  const std::optional<LoggingContext>& getLoggingContext() const noexcept { return loggingContext_; }

  // Completes the header of a request about to be sent: the persistent
  // headers (the request's own value wins for a name it has), the channel's
  // compression unless the request has its own, the request's last write
  // transform as a compression choice (a transform other than ZLIB or BRISK
  // is logged and chooses no compression), and the channel's logging
  // context.
  void preprocessHeader(transport::RpcHeader& header) const;

 private:
  HeaderMap persistentHeaders_;
  std::optional<CompressionConfig> compressionConfig_;
  std::optional<LoggingContext> loggingContext_;
};

}  // namespace tarn
