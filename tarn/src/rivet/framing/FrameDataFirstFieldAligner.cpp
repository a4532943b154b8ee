/*
 * Shortens the padding inside a request's first binary field so that the bytes after it start at
 * an aligned offset, counted from the start of the frame. align() checks the request without
 * touching the payload, then takes the buffer chain out, walks to the length, tag and padding
 * count, and rewrites the two numbers in place. Padding is only cut, never added. Once the chain
 * is out, a guard object puts it back on every way out, so the frame can be serialized whether or
 * not alignment worked.
 */
#include "tarn/rivet/framing/FrameDataFirstFieldAligner.h"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "drosk/logging/LogStreamProcessor.h"
#include "tarn/rivet/framing/Frames.h"

namespace tarn::rivet {

using drosk::IoChunk;

namespace {

constexpr std::uint8_t kBinaryFieldType = 11;
constexpr std::uint16_t kBinaryProtocolId = 0;
constexpr char kPaddedTag[8] = {'P', 'a', 'd', 'd', 'e', 'd', 'V', '1'};

// Each message is logged once per process.
void logOnce(std::atomic<bool>& logged, drosk::LogLevel level, const std::string& text) {
  if (logged.exchange(true, std::memory_order_relaxed)) return;
  switch (level) {
    case drosk::LogLevel::ERR: DROSK_LOG(ERR) << text; break;
    case drosk::LogLevel::WARN: DROSK_LOG(WARN) << text; break;
    default: DROSK_LOG(INFO) << text; break;
  }
}

// Each expansion has its own static flag, so one message does not silence the others. The text is
// built on each pass, even after it has been logged.
#define TARN_ALIGN_LOG_ONCE(level, text)                   \
  do {                                                     \
    static std::atomic<bool> logged_{false};               \
    logOnce(logged_, drosk::LogLevel::level, (text));      \
  } while (0)

template <class T>
T readBE(drosk::io::RWCursor& cursor) {
  std::uint8_t bytes[sizeof(T)];
  cursor.pull(bytes, sizeof(T));
  T v = 0;
  for (std::uint8_t b : bytes) v = T(v << 8 | b);
  return v;
}

// Overwrites the u32 at `offset` of the chain (big-endian), copying any
// shared buffer it touches first. std::out_of_range "overflow" when the chain
// ends before the field does.
void writeU32At(IoChunk& chain, std::size_t offset, std::uint32_t value) {
  std::uint8_t bytes[4] = {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                           std::uint8_t(value)};
  std::size_t written = 0;
  IoChunk* p = &chain;
  do {
    if (offset >= p->length()) {
      offset -= p->length();
    } else {
      p->unshareOne();
      // The field may straddle buffers: at offset 6 in buffers of 8 and 20 bytes, two bytes go
      // into the first and two into the second.
      const std::size_t k = std::min(p->length() - offset, sizeof bytes - written);
      std::memcpy(p->writableData() + offset, bytes + written, k);
      written += k;
      offset = 0;
      if (written == sizeof bytes) return;
    }
    p = p->next();
  } while (p != &chain);
  throw std::out_of_range("overflow");
}

}  // namespace

template <class Frame>
void FrameDataFirstFieldAligner<Frame>::align() {
  Payload& payload = frame_.payload();
  const std::uint32_t alignment = payload.dataAlignment();

  // The request itself.
  if ((alignment & (alignment - 1)) != 0) {
    TARN_ALIGN_LOG_ONCE(ERR, "Alignment is not a power of two!");
    return;
  }
  if (payload.metadataAndDataSize() >= kMaxNonFragmentedPayloadSize + 1) {
    TARN_ALIGN_LOG_ONCE(ERR, "Fragmented payload cannot be aligned!");
    return;
  }
  if (!payload.dataProtocol()) {
    TARN_ALIGN_LOG_ONCE(ERR, "No data serialization protocol specified!");
    return;
  }
  if (*payload.dataProtocol() != kBinaryProtocolId) {
    TARN_ALIGN_LOG_ONCE(ERR, "Only binary protocol is supported!");
    return;
  }

  const std::size_t metadataSize = payload.metadataSize();
  std::unique_ptr<IoChunk> chain = payload.moveBuffer();
  // Whatever happens below, the frame gets its chain back, without the
  // alignment request and protocol.
  struct Reconstruct {
    Frame& frame;
    std::unique_ptr<IoChunk>& chain;
    std::size_t metadataSize;
    ~Reconstruct() { frame.setPayload(Payload(std::move(chain), metadataSize)); }
  } reconstruct{frame_, chain, metadataSize};

  // The first field, and the binary field directly inside it.
  drosk::io::RWCursor cursor(chain.get());
  cursor.skip(metadataSize);
  // Both field headers take three bytes, type then id, and both ids must be 1. A type of 0 stops
  // before an id is read.
  for (int level = 0; level < 2; ++level) {
    const auto type = readBE<std::uint8_t>(cursor);
    if (type == 0 || readBE<std::uint16_t>(cursor) != 1) {
      TARN_ALIGN_LOG_ONCE(WARN, "Cannot find first field!");
      return;
    }
    if (level == 1 && type != kBinaryFieldType) {
      TARN_ALIGN_LOG_ONCE(WARN, "First entry is not binary!");
      return;
    }
  }
  const std::size_t totalLengthOffset = cursor.getCurrentPosition();

  // The padded layout.
  const auto totalLength = readBE<std::uint32_t>(cursor);
  // Eight tag bytes and the four-byte padding count need at least 12.
  if (totalLength <= 11) {
    TARN_ALIGN_LOG_ONCE(WARN, "Data was not padded!");
    return;
  }
  char tag[sizeof kPaddedTag];
  cursor.pull(tag, sizeof tag);
  if (std::memcmp(tag, kPaddedTag, sizeof tag) != 0) {
    TARN_ALIGN_LOG_ONCE(WARN, "Data does not carry the padded-layout tag!");
    return;
  }
  const auto padding = readBE<std::uint32_t>(cursor);
  // Bytes serialized ahead of the payload: length 3, stream id 4, type and flags 2, plus 3 for a
  // metadata length. This holds only for frame types without a request-N field.
  const std::size_t headerBytes = metadataSize != 0 ? 12 : 9;
  const auto firstPaddingByte = std::uint32_t(totalLengthOffset + headerBytes + 16);
  // Without metadata the length sits at offset 6, so the padding starts at 6 + 9 + 16 = 31;
  // alignment 16 then needs 1 byte to reach 32. The outer mask turns a full 16 into 0 when the
  // start is already aligned.
  const std::uint32_t needed = (alignment - 1) & (alignment - (firstPaddingByte & (alignment - 1)));
  if (padding < needed) {
    TARN_ALIGN_LOG_ONCE(ERR, "Cannot increase padding from " + std::to_string(padding) + " to " +
                                 std::to_string(needed));
    return;
  }
  if (padding != 0 && cursor.length() == 0) cursor.peekBytes();
  // The padding must be all that is left of the current buffer, or trimming that buffer's end
  // would cut other data.
  if (cursor.length() != padding) {
    TARN_ALIGN_LOG_ONCE(ERR, "Padding not added as a separate IoChunk! Abandon!");
    return;
  }
  IoChunk* paddingBuffer = cursor.currentElement();
  const std::uint32_t trim = padding - needed;

  // With padding 10 and 1 needed, the total length drops by 9 and the count, 12 bytes further on,
  // becomes 1.
  writeU32At(*chain, totalLengthOffset, totalLength - trim);
  writeU32At(*chain, totalLengthOffset + 12, needed);
  paddingBuffer->trimEnd(trim);
  TARN_ALIGN_LOG_ONCE(INFO, "Successfully aligned field by trimming padding.");
}

template class FrameDataFirstFieldAligner<RequestResponseFrame>;

}  // namespace tarn::rivet
