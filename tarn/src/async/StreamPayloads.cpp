/*
 * Turns a headers payload into a stream payload with a null body, copying compression and other
 * metadata when present and moving `held` across.
 */
#include <tarn/async/StreamPayloads.h>

namespace tarn {

StreamPayload headersToStreamPayload(HeadersPayload&& headers) {
  StreamPayloadMetadata md;
  if (auto* other = headers.payload.get_otherMetadata()) md.otherMetadata_ref() = *other;
  if (auto* compression = headers.metadata.get_compression()) md.compression_ref() = *compression;
  StreamPayload item(nullptr, std::move(md), false);
  item.held = std::move(headers.held);
  return item;
}

}  // namespace tarn
