/*
 * Wraps a still encoded stream error as a C++ exception, taking its what text from the payload
 * metadata.
 */
#include <tarn/async/EncodedStreamErrors.h>

#include <string>
#include <utility>

namespace tarn::detail {

namespace {
std::string whatOfEncoded(const StreamPayload& payload) {
  const PayloadMetadata* md = payload.metadata.get_payloadMetadata();
  if (!md || md->getType() != PayloadMetadata::Type::exceptionMetadata) return {};
  const std::string* what = md->get_exceptionMetadata().get_what_utf8();
  return what ? *what : std::string();
}
}  // namespace

EncodedStreamError::EncodedStreamError(StreamPayload&& payload) : encoded(std::move(payload)) {
  // Reads the member, because the payload argument has already been moved from. Metadata of
  // another kind, or without a text, gives an empty string.
  what_ = whatOfEncoded(encoded);
}

// The chunk chain has a single owner, so a copy clones it, and a null payload stays null.
EncodedStreamError::EncodedStreamError(const EncodedStreamError& other)
    : std::exception(other),
      encoded(other.encoded.payload ? other.encoded.payload->clone() : nullptr, other.encoded.metadata,
              other.encoded.isOrderedHeader),
      what_(other.what_) {}

}  // namespace tarn::detail
