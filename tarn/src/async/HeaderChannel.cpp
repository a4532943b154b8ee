/*
 * Completes an outgoing header with the channel's own settings before it is sent: persistent
 * headers, compression and logging context. For the first two, what the request already carries
 * takes precedence.
 */
#include <tarn/async/HeaderChannel.h>

#include <drosk/logging/LogStreamProcessor.h>

namespace tarn {

void HeaderChannel::preprocessHeader(transport::RpcHeader& header) const {
  if (!persistentHeaders_.empty()) {
    HeaderMap& headers = header.mutableWriteHeaders();
    // emplace() leaves an existing key alone, so a header set on the request beats the persistent
    // one.
    for (const auto& [key, value] : persistentHeaders_) headers.emplace(key, value);
  }
  if (compressionConfig_ && !header.getDesiredCompressionConfig()) {
    header.setDesiredCompressionConfig(*compressionConfig_);
  }
  if (!header.getWriteTransforms().empty()) {
    // Copied out before the list is cleared. Only the last transform counts, and only if no
    // compression config has been set by now.
    const transport::RpcTransform last = header.getWriteTransforms().back();
    header.setWriteTransforms({});
    if (!header.getDesiredCompressionConfig()) {
      CompressionConfig config;
      CodecConfig codec;
      if (last == transport::RpcTransform::BRISK) {
        codec.set_briskConfig({});
      } else if (last == transport::RpcTransform::ZLIB) {
        codec.set_zlibConfig({});
      } else {
        DROSK_LOG(ERR) << "Unsupported transform: " << static_cast<std::uint16_t>(last);
      }
      config.codecConfig_ref() = std::move(codec);
      header.setDesiredCompressionConfig(std::move(config));
    }
  }
  if (loggingContext_) header.setLoggingContext(*loggingContext_);
}

}  // namespace tarn
