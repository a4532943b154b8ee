/*
 * Translates between the transport header with its call options and the metadata records of a
 * request and a response. On the way out, options and header fields are gathered into one
 * RequestRpcMetadata, and write headers that have a field of their own are taken out of the
 * general map. On the way in, a ResponseRpcMetadata is spread over the header's setters. Both
 * directions move data out of their sources, so each source should be converted once.
 */
#include <tarn/RequestMetadata.h>

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include <tarn/PluggableFunctions.h>
#include <tarn/RpcAppError.h>
#include <tarn/server/LoggingEvent.h>
#include <tarn/rivet/payload/PayloadCodec.h>
#include "drosk/synchronization/MadeOnce.h"

namespace tarn {

namespace {

// Timeouts travel as signed 32-bit counts; longer ones are clamped.
std::int32_t clampMs(std::int64_t ms) {
  // Negative values become 0, and 3000000000 becomes 2147483647 instead of wrapping to a negative
  // number.
  return std::int32_t(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::int32_t>::max()));
}

// The application event handlers of the two framework-metadata events,
// asked of the process's registry once.
struct FrameworkMetadataEvents {
  // References, so the handlers must live as long as this cached object.
  const ApplicationEventHandler& construction;
  const ApplicationEventHandler& metadata;
};
// Taken from the logging event registry, which a hook makes on its first use.
drosk::MadeOnce<const FrameworkMetadataEvents> gFrameworkMetadataEvents;
const FrameworkMetadataEvents& frameworkMetadataEvents() {
  return gFrameworkMetadataEvents.get([] {
    return new FrameworkMetadataEvents{
        getLoggingEventRegistry().getApplicationEventHandler("framework_metadata_construction"),
        getLoggingEventRegistry().getApplicationEventHandler("rpc_metadata_framework_metadata")};
  });
}

}  // namespace

namespace detail {

RequestRpcMetadata makeRequestRpcMetadata(const RpcOptions& rpcOptions, RpcKind kind, MethodMetadata&& methodMetadata,
                                          std::optional<std::int64_t> clientTimeout,
                                          InteractionHandle interactionHandle, bool serverBriskSupported,
                                          std::int64_t payloadSize, transport::RpcHeader& header,
                                          std::unique_ptr<drosk::IoChunk> frameworkMetadata,
                                          bool hasCustomCompressor) {
  RequestRpcMetadata md;
  md.set_protocol(ProtocolId(header.getProtocolId()));
  md.set_kind(kind);
  // A borrowed name is not copied: when the method metadata does not own it, the characters must
  // outlive the returned record.
  md.name_ref() = methodMetadata.isOwning() ? ConvertibleManagedStringView(methodMetadata.name())
                                            : ConvertibleManagedStringView::borrow(methodMetadata.name());

  // Timeouts marked client-only are not sent at all. Otherwise a client timeout of 0 is sent when
  // one is given, while a queue timeout of 0 counts as unset.
  if (!rpcOptions.getClientOnlyTimeouts()) {
    if (clientTimeout) md.set_clientTimeoutMs(clampMs(*clientTimeout));
    if (rpcOptions.getQueueTimeout() > 0) md.set_queueTimeoutMs(clampMs(rpcOptions.getQueueTimeout()));
  }
  // A priority above 4 leaves the field unset rather than being clamped.
  if (rpcOptions.getPriority() <= 4) md.set_priority(RpcPriority(rpcOptions.getPriority()));
  if (header.getCrc32c()) md.set_crc32c(*header.getCrc32c());

  if (const auto& desired = header.getDesiredCompressionConfig()) {
    // Works on a copy, so the fallbacks below do not change the header's own configuration.
    CompressionConfig config = *desired;
    if (CodecConfig* codec = config.get_codecConfig()) {
      // The order of the two fallbacks matters. A custom codec without a compressor first becomes
      // zlib and can then be raised to brisk if the server supports it; swapped, it would stop at
      // zlib.
      if (codec->getType() == CodecConfig::Type::customConfig && !hasCustomCompressor) {
        codec->set_zlibConfig(ZlibCompressionCodecConfig());
      }
      if (codec->getType() == CodecConfig::Type::zlibConfig && serverBriskSupported) {
        codec->set_briskConfig(BriskCompressionCodecConfig());
      }
      // A request compares its size with the limit as signed numbers: a
      // negative limit compresses every request, an empty one too. (Stream
      // items have their own rule, in the payload serializer.)
      const std::int64_t* limit = config.get_compressionSizeLimit();
      // The test is strict: with a limit of 1024, a payload of 1024 bytes stays uncompressed and
      // one of 1025 is compressed. Without a limit every non-empty payload is.
      if (payloadSize > (limit ? *limit : 0)) md.set_compression(compressionAlgorithmFromCodecConfig(*codec));
      // Must come last, because codec and limit point into config. The configuration is sent even
      // when this request itself is too small to compress.
      md.compressionConfig_ref() = std::move(config);
    }
  }

  // Values other than 1 and 2 send no checksum field. Only the algorithm is filled in here.
  if (rpcOptions.getChecksum() == 1 || rpcOptions.getChecksum() == 2) {
    Checksum checksum;
    checksum.set_algorithm(rpcOptions.getChecksum() == 1 ? ChecksumAlgorithm::CRC32 : ChecksumAlgorithm::XXH3_64);
    md.checksum_ref() = std::move(checksum);
  }

  HeaderMap headers = header.releaseWriteHeaders();
  if (const HeaderMap* extra = header.getExtraWriteHeaders()) {
    // Extra headers win over write headers with the same key.
    for (const auto& [key, value] : *extra) headers[key] = value;
  }
  if (header.clientId()) md.clientId_ref() = *header.clientId();
  if (header.serviceTraceMeta()) md.serviceTraceMeta_ref() = *header.serviceTraceMeta();
  if (header.tenantId()) md.tenantId_ref() = *header.tenantId();

  // Moves a header into its own field and erases it from the map, so the value is not sent a
  // second time among the other metadata. An absent header leaves the field alone.
  const auto moveLoad = [&](std::string_view key, auto&& field) {
    auto it = headers.find(std::string(key));
    if (it == headers.end()) return;
    field = std::move(it->second);
    headers.erase(it);
  };
  moveLoad(transport::RpcHeader::QUERY_LOAD_HEADER, md.loadMetric_ref());
  moveLoad(transport::RpcHeader::QUERY_SECONDARY_LOAD_HEADER, md.secondaryLoadMetric_ref());
  moveLoad(transport::RpcHeader::QUERY_STOPPER_METRIC, md.stopperMetric_ref());
  moveLoad(transport::RpcHeader::QUERY_GLOBAL_ROUTING_LOAD_HEADER, md.grLoadMetric_ref());
  // Has to follow the four moves above, which may empty the map; an empty map leaves the field
  // unset.
  if (!headers.empty()) md.otherMetadata_ref() = std::move(headers);

  // Recorded before the pointer is moved away, since it would read as null afterwards. The event
  // below reports it.
  const bool fromInterceptor = frameworkMetadata != nullptr;
  if (frameworkMetadata) {
    md.frameworkMetadata_ref() = std::move(frameworkMetadata);
  } else if (rpcOptions.getContextPropMask() != 0) {
    drosk::dynamic object = drosk::dynamic::object();
    if (auto made = detail::makeFrameworkMetadata(rpcOptions, object)) md.frameworkMetadata_ref() = std::move(made);
    // Depends on what the hook wrote into the object, not on whether it returned any metadata.
    if (!object.empty()) frameworkMetadataEvents().construction.log([&] { return object; });
  }
  // Checks both that the field is set and that its chunk is not null before the size is read.
  if (const auto* chain = md.get_frameworkMetadata(); chain && *chain) {
    frameworkMetadataEvents().metadata.log([&] {
      drosk::dynamic payload = drosk::dynamic::object();
      payload["service_name"] = methodMetadata.data()->serviceUriOrName;
      payload["method_name"] = std::string(md.get_name()->view());
      payload["is_from_interceptor"] = std::int64_t(fromInterceptor ? 1 : 0);
      payload["framework_metadata_size"] = std::int64_t((*chain)->computeChainDataLength());
      return payload;
    });
  }

  if (header.loggingContext()) md.loggingContext_ref() = *header.loggingContext();
  if (header.quotaReportConfig()) md.quotaReportConfig_ref() = *header.quotaReportConfig();

  // A handle that holds neither alternative leaves both interaction fields unset.
  if (auto* create = std::get_if<InteractionCreate>(&interactionHandle)) {
    md.interactionCreate_ref() = std::move(*create);
  } else if (auto* id = std::get_if<std::int64_t>(&interactionHandle)) {
    md.set_interactionId(*id);
  }
  return md;
}

void fillRpcHeaderFromResponseRpcMetadata(ResponseRpcMetadata& responseMetadata, transport::RpcHeader& header) {
  // Comes before the load values so that their headers are written on top of the server's map. The
  // map is moved out of responseMetadata.
  if (auto* other = responseMetadata.get_otherMetadata()) header.setReadHeaders(std::move(*other));
  // Stores a value twice, as a number and as header text: a load of 37 calls setServerLoad(37) and
  // sets the header to "37". Absence is a null pointer, so a load of 0 is still reported.
  const auto load = [&](const std::int64_t* value, std::string_view key, auto setter) {
    if (!value) return;
    (header.*setter)(*value);
    header.setReadHeader(key, std::to_string(*value));
  };
  load(responseMetadata.get_load(), transport::RpcHeader::QUERY_LOAD_HEADER, &transport::RpcHeader::setServerLoad);
  load(responseMetadata.get_secondaryLoad(), transport::RpcHeader::QUERY_SECONDARY_LOAD_HEADER,
       &transport::RpcHeader::setSecondaryLoad);
  load(responseMetadata.get_stopperMetric(), transport::RpcHeader::QUERY_STOPPER_METRIC,
       &transport::RpcHeader::setStopperMetric);
  load(responseMetadata.get_grLoad(), transport::RpcHeader::QUERY_GLOBAL_ROUTING_LOAD_HEADER,
       &transport::RpcHeader::setGlobalRoutingLoad);
  if (auto* crc = responseMetadata.get_crc32c()) header.setCrc32c(*crc);
  if (auto* checksum = responseMetadata.get_checksum()) header.setChecksum(*checksum);
  // Algorithms other than these two leave the header's read transform as it was.
  if (auto* compression = responseMetadata.get_compression()) {
    if (*compression == CompressionAlgorithm::BRISK) header.setReadRpcTransform(transport::RpcTransform::BRISK);
    if (*compression == CompressionAlgorithm::ZLIB) header.setReadRpcTransform(transport::RpcTransform::ZLIB);
  }
  // The queue timeout is optional within the queue metadata, while the queueing time is set
  // whenever that metadata is present.
  if (auto* queue = responseMetadata.get_queueMetadata()) {
    header.setProcessDelay(std::chrono::milliseconds(queue->get_queueingTimeMs()));
    if (auto* timeout = queue->get_queueTimeoutMs()) header.setServerQueueTimeout(std::chrono::milliseconds(*timeout));
  }
}

}  // namespace detail
}  // namespace tarn
