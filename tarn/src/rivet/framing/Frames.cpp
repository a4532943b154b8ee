/*
 * Turns frames into buffer chains and received chains back into frames, moving payload bytes by
 * linking buffers where that pays and copying where it does not. A payload is one chain with the
 * metadata first and the data after it, split only by a stored metadata size. On the way out a
 * frame is written into the headroom of its own first buffer if possible, otherwise through a
 * Serializer, as one frame or as several fragments. On the way in a constructor reads the fixed
 * fields with a cursor, then trims exactly those bytes off the chain and keeps the rest. Received
 * chains start at the stream id, without the three-byte length that the writers put in front.
 * Serializing consumes the frame's payload, so it is done once per frame.
 */
#include "tarn/rivet/framing/Frames.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tarn/rivet/RivetFlags.h"
#include "tarn/rivet/framing/FrameDataFirstFieldAligner.h"

namespace tarn::rivet {

using drosk::IoChunk;
using drosk::IoChunkQueue;

namespace {

// The type fills the upper six bits and the flags the lower ten, so type 10 becomes 0x2800.
// readFrameTypeAndFlagsUnsafe undoes this.
constexpr std::uint16_t typeWord(FrameType type) noexcept { return std::uint16_t(std::uint16_t(type) << 10); }

// Type 2 and types 13 to 62 are refused.
bool isKnownFrameType(std::uint8_t type) noexcept {
  return type == 1 || (type >= 3 && type <= 12) || type == 63;
}

template <class T>
T readBE(drosk::io::Cursor& cursor) {
  std::uint8_t bytes[sizeof(T)];
  cursor.pull(bytes, sizeof(T));
  T v = 0;
  for (std::uint8_t b : bytes) v = T(v << 8 | b);
  return v;
}

// Runs `write` on a serializer over the allocator and hands back its chain.
template <class Write>
std::unique_ptr<IoChunk> serializeWith(BufferAllocator* allocator, Write&& write) {
  Serializer out(allocator);
  write(out);
  return out.move();
}

// frameLength counts what follows the length field, from the stream id to the last payload byte.
// It must fit in 24 bits, since writeU24 drops anything higher.
void writeFrameStart(Serializer& out, std::size_t frameLength, StreamId streamId, std::uint16_t typeAndFlags) {
  out.writeU24(std::uint32_t(frameLength));
  out.writeU32(streamId.value());
  out.writeU16(typeAndFlags);
}

}  // namespace

// ---- flags and codes --------------------------------------------------------

Flags::Flags(std::uint16_t flags) : flags_(std::uint16_t(flags & kMask)) {
  // The check uses the raw argument because flags_ has already been cut down to kMask.
  if (flags & kReservedMask) throw std::runtime_error("received invalid flags " + std::to_string(flags));
}

// ErrorFrame casts whatever code it reads to ErrorCode, so a value outside the enum can arrive
// here and comes out as "UNKNOWN".
const char* toString(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::RESERVED: return "RESERVED";
    case ErrorCode::INVALID_SETUP: return "INVALID_SETUP";
    case ErrorCode::UNSUPPORTED_SETUP: return "UNSUPPORTED_SETUP";
    case ErrorCode::REJECTED_SETUP: return "REJECTED_SETUP";
    case ErrorCode::REJECTED_RESUME: return "REJECTED_RESUME";
    case ErrorCode::CONNECTION_ERROR: return "CONNECTION_ERROR";
    case ErrorCode::CONNECTION_CLOSE: return "CONNECTION_CLOSE";
    case ErrorCode::APPLICATION_ERROR: return "APPLICATION_ERROR";
    case ErrorCode::REJECTED: return "REJECTED";
    case ErrorCode::CANCELED: return "CANCELED";
    case ErrorCode::INVALID: return "INVALID";
    case ErrorCode::RESERVED_EXT: return "RESERVED_EXT";
  }
  return "UNKNOWN";
}

// ---- payload ------------------------------------------------------------------

Payload::Payload() : buffer_(IoChunk::create(0)) {}

// A null buffer becomes an empty one, so buffer_ can be used without a null check. The total is
// counted from the chain, and the metadata size may equal it but not exceed it.
Payload::Payload(std::unique_ptr<IoChunk> buffer, std::size_t metadataSize)
    : buffer_(buffer ? std::move(buffer) : IoChunk::create(0)), metadataSize_(metadataSize) {
  totalSize_ = buffer_->computeChainDataLength();
  if (metadataSize_ > totalSize_) throw std::length_error("payload metadata size exceeds the payload");
}

Payload Payload::makeFromMetadataAndData(std::unique_ptr<IoChunk> metadata, std::unique_ptr<IoChunk> data) {
  if (!metadata) return Payload(std::move(data), 0);
  // Measured before the data is linked on, or the data would count as metadata.
  const std::size_t metadataSize = metadata->computeChainDataLength();
  if (data) metadata->appendToChain(std::move(data));
  return Payload(std::move(metadata), metadataSize);
}

std::unique_ptr<IoChunk> Payload::moveBuffer() {
  // The empty replacement is created before the swap, so if that allocation throws the payload is
  // unchanged. Afterwards the payload is empty but still usable; callers that need its sizes must
  // read them first.
  auto out = std::exchange(buffer_, IoChunk::create(0));
  metadataSize_ = totalSize_ = 0;
  return out;
}

namespace {
// Spare room a kept payload may hold beyond its bytes, and the most a
// buffer it grows by reserves ahead.
constexpr std::size_t kPayloadSlack = 256;
constexpr std::size_t kMaxGrowth = 64 * 1024;

// A received fragment is a view of the read block it came in; kept as is, a
// few bytes would hold the whole block. Fragments that use less than half of
// what their buffers hold are copied out instead.
bool pinsMoreThanItHolds(const IoChunk& chain, std::size_t length) noexcept {
  // 100 bytes in a 4096-byte buffer pin too much, as 4096 > 456; 2000 bytes in the same buffer do
  // not, as the limit is then 4256.
  return chain.computeChainCapacity() > 2 * length + kPayloadSlack;
}

// A payload links the buffers it is given (no copy) only while its chain is
// this short, or for fragments that bring this many bytes per buffer; other
// fragments are copied into buffers that grow with it. So a payload received
// in many small fragments keeps about one buffer per kMaxGrowth bytes, and
// what reads it crosses few buffer ends.
constexpr std::size_t kMaxLinkedBuffers = 8;
constexpr std::size_t kLinkedBytesPerBuffer = 16 * 1024;

// Stops counting as soon as the limit is passed, so the check costs the same however long the
// chain has grown.
bool chainLongerThan(const IoChunk& chain, std::size_t n) noexcept {
  std::size_t count = 1;
  for (const IoChunk* p = chain.next(); p != &chain; p = p->next()) {
    if (++count > n) return true;
  }
  return false;
}

// A chain of up to 8 buffers still takes links. From 9 on, a fragment made of two buffers must
// bring at least 32768 bytes to be linked instead of copied.
bool worthLinking(const IoChunk& chain, const IoChunk& fragment, std::size_t length) noexcept {
  if (pinsMoreThanItHolds(fragment, length)) return false;
  if (!chainLongerThan(chain, kMaxLinkedBuffers)) return true;
  return length >= kLinkedBytesPerBuffer * fragment.countChainElements();
}

// The caller must provide room for the whole chain's data. Empty buffers skip memcpy, which must
// not be given a null pointer even for zero bytes.
void copyChain(const IoChunk& chain, std::uint8_t* out) noexcept {
  const IoChunk* p = &chain;
  do {
    if (p->length() != 0) std::memcpy(out, p->data(), p->length());
    out += p->length();
    p = p->next();
  } while (p != &chain);
}
}  // namespace

// Replaces the chain with one buffer of just the payload's size when it holds on to too much
// memory. Bytes and their order stay the same, so neither size field changes.
void Payload::compact() noexcept {
  if (!pinsMoreThanItHolds(*buffer_, totalSize_)) return;
  try {
    auto copy = IoChunk::create(totalSize_);
    copyChain(*buffer_, copy->writableTail());
    copy->append(totalSize_);
    buffer_ = std::move(copy);
  } catch (...) {
    // Kept as it came: it still holds only what was counted as read.
  }
}

// Adds the other payload's bytes at the end and leaves it empty. Since metadata must come first in
// the chain, a fragment with metadata may only be appended while this payload has no data yet;
// serializeInFragmentsSlow sends fragments in that order.
void Payload::append(Payload&& other) {
  // Saved now because moveBuffer zeroes both sizes.
  const std::size_t metadataSize = other.metadataSize_;
  const std::size_t totalSize = other.totalSize_;
  if (totalSize == 0) {
    other.moveBuffer();
  } else if (worthLinking(*buffer_, *other.buffer_, totalSize)) {
    buffer_->appendToChain(other.moveBuffer());
  } else {
    // Copied into the spare room of the last buffer when this payload owns
    // it alone, otherwise into a new one that grows with the payload (so the
    // spare room stays within what the payload holds, and the chain short).
    IoChunk* tail = buffer_->prev();
    std::unique_ptr<IoChunk> grown;
    if (tail->isSharedOne() || tail->tailroom() < totalSize) {
      // A payload of 1000 bytes taking a 100-byte fragment gets a 1000-byte buffer, so later
      // fragments fit in as well. An empty payload starts at 256 bytes, and growth stops at 65536
      // unless the fragment itself is larger.
      const std::size_t room = std::max(totalSize, std::min(std::max(totalSize_, kPayloadSlack), kMaxGrowth));
      try {
        grown = IoChunk::create(room);
      } catch (...) {
        // Without memory for the copy the fragment is linked as it came.
      }
      // Null if the allocation failed, which sends the fragment to the linking branch below.
      tail = grown.get();
    }
    if (tail) {
      copyChain(*other.buffer_, tail->writableTail());
      tail->append(totalSize);
      // A new buffer joins the chain only once it is filled; when the old tail had room there is
      // nothing to link.
      if (grown) buffer_->appendToChain(std::move(grown));
      other.moveBuffer();
    } else {
      buffer_->appendToChain(other.moveBuffer());
    }
  }
  metadataSize_ += metadataSize;
  totalSize_ += totalSize;
}

// ---- serializer -----------------------------------------------------------------

Serializer::Serializer(BufferAllocator* allocator)
    : queue_(IoChunkQueue::cacheChainLength()), appender_(&queue_, kBufferSize) {
  // The queue starts with one buffer in place, so the small header writes have somewhere to go.
  // With an allocator, that first buffer comes from it too.
  if (allocator) {
    queue_.setAllocateFn(allocator);
    queue_.append((*allocator)(kBufferSize));
  } else {
    queue_.append(IoChunk::create(kBufferSize));
  }
}

void Serializer::writeU16(std::uint16_t v) {
  const std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
  appender_.push(b, sizeof b);
}

// Only the low 24 bits are written: 0x01020304 goes out as 02 03 04. Callers must check the range
// themselves.
void Serializer::writeU24(std::uint32_t v) {
  const std::uint8_t b[3] = {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  appender_.push(b, sizeof b);
}

void Serializer::writeU32(std::uint32_t v) {
  const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  appender_.push(b, sizeof b);
}

void Serializer::writeU64(std::uint64_t v) {
  writeU32(std::uint32_t(v >> 32));
  writeU32(std::uint32_t(v));
}

void Serializer::appendChain(std::unique_ptr<IoChunk> chain) {
  if (chain) queue_.append(std::move(chain));
}

// Writes the metadata length, if there is metadata, then metadata and data, and returns the number
// of bytes including the length field. Empty metadata gets no length field, so the caller must set
// the metadata flag under the same condition or the reader will misplace the payload.
std::size_t Serializer::writePayload(Payload&& payload) {
  std::size_t written = 0;
  if (payload.hasNonemptyMetadata()) {
    // The length field has 24 bits; a longer metadata part must have been
    // split into fragments before it gets here.
    if (payload.metadataSize() > 0xFFFFFF) {
      throw std::length_error("payload metadata of " + std::to_string(payload.metadataSize()) +
                              " bytes does not fit a frame's 24-bit length");
    }
    writeU24(std::uint32_t(payload.metadataSize()));
    written += kMetadataLengthFieldSize;
  }
  // Read before moveBuffer, which resets it to 0.
  const std::size_t total = payload.metadataAndDataSize();
  auto chain = payload.moveBuffer();
  if (total != 0) {
    // Small buffers are copied into the room left in the frame's last
    // buffer; large ones are linked in.
    queue_.append(std::move(chain), /*pack=*/true, /*allowTailReuse=*/true);
    written += total;
  }
  return written;
}

// An empty queue yields an empty buffer, so callers get a chain in either case.
std::unique_ptr<IoChunk> Serializer::move() {
  auto chain = queue_.move();
  return chain ? std::move(chain) : IoChunk::create(0);
}

// ---- field readers ------------------------------------------------------------------

std::uint32_t readFrameOrMetadataSize(drosk::io::Cursor& cursor) {
  std::uint8_t b[3];
  cursor.pull(b, sizeof b);
  return readFrameOrMetadataSize(b[0], b[1], b[2]);
}

StreamId readStreamId(drosk::io::Cursor& cursor) { return StreamId(readBE<std::uint32_t>(cursor)); }

// Accepts any six-bit type, known or not, though reserved flag bits still throw in the Flags
// constructor. The word 0x2900 splits into type 10 and 0x100 below it.
std::pair<FrameType, Flags> readFrameTypeAndFlagsUnsafe(drosk::io::Cursor& cursor) {
  const std::uint16_t word = readBE<std::uint16_t>(cursor);
  return {FrameType(word >> 10), Flags(std::uint16_t(word & Flags::kMask))};
}

// Refuses unknown types but does not compare the type with the frame class being built. The
// constructors below ignore the returned type, so whoever picks the constructor must already have
// looked at it.
std::pair<FrameType, Flags> readFrameTypeAndFlags(drosk::io::Cursor& cursor) {
  auto typeAndFlags = readFrameTypeAndFlagsUnsafe(cursor);
  const auto type = std::uint8_t(typeAndFlags.first);
  if (!isKnownFrameType(type)) detail::throwUnexpectedFrameType(type);
  return typeAndFlags;
}

void detail::throwUnexpectedFrameType(std::uint8_t frameType) {
  throw std::runtime_error("Parsed unexpected frame type: " + std::to_string(frameType));
}

std::uint32_t readExtFrameType(drosk::io::Cursor& cursor) {
  cursor.skip(4);
  return 0;
}

// Drops the first n bytes and returns what is left, never null. With buffers of 4 and 10 bytes and
// n = 6, the first is released, n becomes 2, and the second keeps 8 bytes.
std::unique_ptr<IoChunk> trimBuffer(std::unique_ptr<IoChunk> buffer, std::size_t n) {
  if (!buffer) buffer = IoChunk::create(0);
  // Whole leading elements go; the first one that is longer is trimmed.
  while (n > 0) {
    // An exact fit is trimmed to zero length instead of being popped, so there is a buffer to
    // return even when everything is trimmed.
    if (buffer->length() >= n) {
      buffer->trimStart(n);
      break;
    }
    n -= buffer->length();
    if (!buffer->isChained()) throw std::underflow_error("trimBuffer: the chain is shorter than the bytes to trim");
    buffer = buffer->pop();
  }
  return buffer;
}

// The cursor must stand just after the fixed fields of the same buffer. Reading the metadata
// length moves it on by three, so that has to happen before its position is used as the trim
// count. The cursor must not be used once the buffer has been trimmed.
Payload readPayload(bool hasMetadata, drosk::io::Cursor& cursor, std::unique_ptr<IoChunk> buffer) {
  const std::size_t metadataSize = hasMetadata ? readFrameOrMetadataSize(cursor) : 0;
  auto rest = trimBuffer(std::move(buffer), cursor.getCurrentPosition());
  const std::size_t left = rest->computeChainDataLength();
  // Checked here, ahead of the Payload constructor, so that the error names both sizes.
  if (metadataSize > left) {
    throw std::runtime_error("Metadata length " + std::to_string(metadataSize) + " is larger than the " +
                             std::to_string(left) + " bytes left in the frame");
  }
  return Payload(std::move(rest), metadataSize);
}

// ---- payload-carrying frames ----------------------------------------------------------

namespace detail {

// Takes the metadata flag from the payload and ignores the one in the header, so flag, frame
// length and the length field from writePayload agree. With a request-N, 5 metadata bytes and 20
// data bytes, the length is kFrameHeaderSize + 4 + kMetadataLengthFieldSize + 25.
void serializeIntoSingleFrame(Serializer& out, const PayloadFrameHeader& header, Payload&& payload) {
  const bool hasMetadata = payload.hasNonemptyMetadata();
  const std::size_t frameLength = kFrameHeaderSize + (header.requestN ? 4 : 0) +
                                  (hasMetadata ? kMetadataLengthFieldSize : 0) + payload.metadataAndDataSize();
  std::uint16_t word = typeWord(header.type) | std::uint16_t(header.flags.value() & ~Flags::kMetadata);
  if (hasMetadata) word |= Flags::kMetadata;
  writeFrameStart(out, frameLength, header.streamId, word);
  if (header.requestN) out.writeU32(*header.requestN);
  out.writePayload(std::move(payload));
}

// Cuts the payload into pieces of at most kMaxNonFragmentedPayloadSize, metadata first. With
// metadata 10 bytes over that limit and 5 data bytes, the first piece is all metadata and the
// second holds 10 metadata and 5 data bytes. The payload must exceed the limit, because the first
// piece is marked as followed by another without checking; an empty payload would write nothing.
void serializeInFragmentsSlow(Serializer& out, const PayloadFrameHeader& header, Payload&& payload) {
  const Flags recordFlags = header.flags;
  std::size_t metadataLeft = payload.metadataSize();
  std::size_t left = payload.metadataAndDataSize();
  IoChunkQueue pieces(IoChunkQueue::cacheChainLength());
  pieces.append(payload.moveBuffer());

  bool first = true;
  while (left > 0) {
    const std::size_t size = std::min(left, kMaxNonFragmentedPayloadSize);
    const std::size_t metadataSize = std::min(size, metadataLeft);
    metadataLeft -= metadataSize;
    left -= size;
    const bool last = left == 0;

    PayloadFrameHeader piece = header;
    Flags flags;
    // The first piece keeps the record's own type and request-N. A REQUEST_CHANNEL shows its
    // complete flag here and again on the last piece, while a PAYLOAD shows it on the last piece
    // only.
    if (first) {
      flags.follows(true);
      if (header.type == FrameType::PAYLOAD) flags.next(recordFlags.next());
      if (header.type == FrameType::REQUEST_CHANNEL) flags.complete(recordFlags.complete());
    } else {
      // Later pieces travel as PAYLOAD frames, without a request-N. They carry the next flag
      // unless the record is itself a PAYLOAD without it.
      piece.type = FrameType::PAYLOAD;
      piece.requestN.reset();
      flags.follows(!last);
      flags.next(header.type == FrameType::PAYLOAD ? recordFlags.next() : true);
      flags.complete(last && recordFlags.complete());
    }
    piece.flags = flags;
    // split takes the next bytes off the front of the queue, so the pieces keep the payload's
    // order.
    serializeIntoSingleFrame(out, piece, Payload(pieces.split(size), metadataSize));
    first = false;
  }
}

}  // namespace detail

template <FrameType kType, std::uint16_t kAllowedFlags, bool kHasRequestN>
PayloadCarryingFrame<kType, kAllowedFlags, kHasRequestN>::PayloadCarryingFrame(std::unique_ptr<IoChunk> frame)
  requires(kType == FrameType::PAYLOAD)
{
  // The cursor stays valid when frame is moved into readPayload, since only ownership changes
  // hands and the buffer stays where it is.
  drosk::io::Cursor cursor(frame.get());
  streamId_ = readStreamId(cursor);
  flags_ = readFrameTypeAndFlags(cursor).second;
  payload_ = readPayload(flags_.metadata(), cursor, std::move(frame));
}

// Drops flags this frame type may not carry. The metadata flag is not among the allowed ones; the
// writers add it from the payload.
template <FrameType kType, std::uint16_t kAllowedFlags, bool kHasRequestN>
detail::PayloadFrameHeader PayloadCarryingFrame<kType, kAllowedFlags, kHasRequestN>::header() const noexcept {
  detail::PayloadFrameHeader h{kType, streamId_, Flags(), std::nullopt};
  h.flags = Flags(std::uint16_t(flags_.value() & kAllowedFlags));
  if constexpr (kHasRequestN) h.requestN = initialRequestN_;
  return h;
}

template <FrameType kType, std::uint16_t kAllowedFlags, bool kHasRequestN>
void PayloadCarryingFrame<kType, kAllowedFlags, kHasRequestN>::serializeIntoSingleFrame(Serializer& out) && {
  detail::serializeIntoSingleFrame(out, header(), std::move(payload_));
}

template <FrameType kType, std::uint16_t kAllowedFlags, bool kHasRequestN>
void PayloadCarryingFrame<kType, kAllowedFlags, kHasRequestN>::serializeInFragmentsSlow(Serializer& out) && {
  detail::serializeInFragmentsSlow(out, header(), std::move(payload_));
}

// Writes the header into the free space before the first buffer's data, which avoids a separate
// header buffer. The layout includes a metadata length, so it works only with nonempty metadata
// and an unfragmented payload. On null the payload is untouched and serialize goes on with a
// Serializer.
template <FrameType kType, std::uint16_t kAllowedFlags, bool kHasRequestN>
std::unique_ptr<IoChunk> PayloadCarryingFrame<kType, kAllowedFlags, kHasRequestN>::tryWriteInPlace() {
  if (!payload_.hasNonemptyMetadata() || payload_.metadataAndDataSize() > kMaxNonFragmentedPayloadSize) {
    return nullptr;
  }
  IoChunk& first = payload_.mutableBuffer();
  // The headroom may be written only if the buffer manages its memory and nobody shares it;
  // otherwise the header could overwrite bytes in use elsewhere.
  if (!first.isManagedOne() || first.isSharedOne() || first.headroom() < kInPlaceHeaderSize) return nullptr;

  std::uint8_t* p = first.writableData() - kInPlaceHeaderSize;
  // Writes the low bytes of v, highest first, and moves p along. The calls below add up to 12
  // bytes, or 16 with a request-N, and must match kInPlaceHeaderSize exactly or the header will
  // not meet the payload.
  auto put = [&p](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) *p++ = std::uint8_t(v >> (8 * i));
  };
  const detail::PayloadFrameHeader h = header();
  // The length leaves out its own three bytes: 100 payload bytes behind a 12-byte header give 109.
  put(payload_.metadataAndDataSize() + kInPlaceHeaderSize - kFrameLengthFieldSize, 3);
  put(h.streamId.value(), 4);
  put(typeWord(kType) | Flags::kMetadata | h.flags.value(), 2);
  if constexpr (kHasRequestN) put(initialRequestN_, 4);
  put(payload_.metadataSize(), 3);
  // The header becomes part of the buffer's data only here. The sizes were written before
  // moveBuffer, which clears them.
  first.prepend(kInPlaceHeaderSize);
  return payload_.moveBuffer();
}

// Alignment comes first because it can shorten the payload and rewrite bytes in it, which would
// make a header already written wrong. The aligner counts on the same 9 or 12 leading bytes
// whichever path writes them.
template <FrameType kType, std::uint16_t kAllowedFlags, bool kHasRequestN>
std::unique_ptr<IoChunk> PayloadCarryingFrame<kType, kAllowedFlags, kHasRequestN>::serialize(
    BufferAllocator* allocator) && {
  if constexpr (kType == FrameType::REQUEST_RESPONSE) {
    if (TARN_FLAG_WRAPPER__rivet_enable_frame_relative_alignment().get()) {
      FrameDataFirstFieldAligner<PayloadCarryingFrame>(*this).align();
    }
  }
  if (auto inPlace = tryWriteInPlace()) return inPlace;
  return serializeWith(allocator, [this](Serializer& out) {
    if (payload_.metadataAndDataSize() <= kMaxNonFragmentedPayloadSize) {
      std::move(*this).serializeIntoSingleFrame(out);
    } else {
      std::move(*this).serializeInFragmentsSlow(out);
    }
  });
}

// The member templates are defined in this source file, so each frame type used elsewhere needs
// its line here. The second argument lists the flags a caller's frame may pass on, the third
// whether a request-N is written.
template class PayloadCarryingFrame<FrameType::REQUEST_RESPONSE, Flags::kFollows, false>;
template class PayloadCarryingFrame<FrameType::REQUEST_FNF, Flags::kFollows, false>;
template class PayloadCarryingFrame<FrameType::REQUEST_STREAM, Flags::kFollows, true>;
template class PayloadCarryingFrame<FrameType::REQUEST_CHANNEL, Flags::kFollows | Flags::kComplete, true>;
template class PayloadCarryingFrame<FrameType::PAYLOAD, Flags::kFollows | Flags::kComplete | Flags::kNext, false>;

// ---- SETUP ----------------------------------------------------------------------------

void SetupFrame::serialize(Serializer& out) && {
  // The length is added up before anything is written, so each field below needs its matching term
  // here, under the same condition.
  const bool hasMetadata = payload_.hasNonemptyMetadata();
  const bool hasToken = flags_.resumeToken();
  const std::string_view metadataMime = !rivetMimeTypes_            ? kPlainTextMimeType
                                        : encodeMetadataUsingBinary_ ? kRivetBinaryMetadataMimeType
                                                                     : kRivetCompactMetadataMimeType;
  const std::string_view dataMime = rivetMimeTypes_ ? kRivetPayloadMimeType : kPlainTextMimeType;
  // Stream id, type and flags, two versions, keep-alive time and lifetime.
  std::size_t frameLength = kFrameHeaderSize + 2 + 2 + 4 + 4;
  if (hasToken) frameLength += 2 + resumeIdentificationToken_.size();
  frameLength += 1 + metadataMime.size() + 1 + dataMime.size();
  if (hasMetadata) frameLength += kMetadataLengthFieldSize;
  frameLength += payload_.metadataAndDataSize();

  std::uint16_t word = typeWord(FrameType::SETUP);
  if (hasMetadata) word |= Flags::kMetadata;
  // In a SETUP frame the kFollows bit says that a resume token is present.
  if (hasToken) word |= Flags::kFollows;
  writeFrameStart(out, frameLength, StreamId(0), word);
  out.writeU16(1);
  out.writeU16(0);
  // Keep-alive time and lifetime are both sent as the largest 31-bit value.
  out.writeU32(0x7FFFFFFF);
  out.writeU32(0x7FFFFFFF);
  if (hasToken) {
    // The token length is a u16, so a token can have at most 65535 bytes; the MIME type lengths
    // below are single bytes, for at most 255.
    out.writeU16(std::uint16_t(resumeIdentificationToken_.size()));
    out.writeBytes(resumeIdentificationToken_.data(), resumeIdentificationToken_.size());
  }
  out.writeU8(std::uint8_t(metadataMime.size()));
  out.writeBytes(metadataMime.data(), metadataMime.size());
  out.writeU8(std::uint8_t(dataMime.size()));
  out.writeBytes(dataMime.data(), dataMime.size());
  out.writePayload(std::move(payload_));
}

// ---- REQUEST_N, CANCEL ----------------------------------------------------------------

RequestNFrame::RequestNFrame(std::unique_ptr<IoChunk> frame) {
  drosk::io::Cursor cursor(frame.get());
  streamId_ = readStreamId(cursor);
  // The result is dropped, but the call is needed: it checks type and flags and moves the cursor
  // on to the request-N.
  readFrameTypeAndFlags(cursor);
  requestN_ = readBE<std::uint32_t>(cursor);
}

void RequestNFrame::serialize(Serializer& out) && {
  writeFrameStart(out, kFrameHeaderSize + 4, streamId_, typeWord(FrameType::REQUEST_N));
  out.writeU32(requestN_);
}

std::unique_ptr<IoChunk> RequestNFrame::serialize(BufferAllocator* allocator) && {
  return serializeWith(allocator, [this](Serializer& out) { std::move(*this).serialize(out); });
}

// Only stream id, type and flags are read; anything after them is ignored.
CancelFrame::CancelFrame(std::unique_ptr<IoChunk> frame) {
  drosk::io::Cursor cursor(frame.get());
  streamId_ = readStreamId(cursor);
  readFrameTypeAndFlags(cursor);
}

void CancelFrame::serialize(Serializer& out) && {
  writeFrameStart(out, kFrameHeaderSize, streamId_, typeWord(FrameType::CANCEL));
}

std::unique_ptr<IoChunk> CancelFrame::serialize(BufferAllocator* allocator) && {
  return serializeWith(allocator, [this](Serializer& out) { std::move(*this).serialize(out); });
}

// ---- ERROR ------------------------------------------------------------------------------

ErrorFrame::ErrorFrame(std::unique_ptr<IoChunk> frame) {
  drosk::io::Cursor cursor(frame.get());
  streamId_ = readStreamId(cursor);
  readFrameTypeAndFlags(cursor);
  errorCode_ = ErrorCode(readBE<std::uint32_t>(cursor));
  // All that follows the error code is taken as data. No metadata length is read, whatever the
  // flags say.
  payload_ = Payload(trimBuffer(std::move(frame), cursor.getCurrentPosition()), 0);
}

// The chain is linked as it is, without a metadata length, so the reading constructor gets the
// same bytes back as data.
void ErrorFrame::serialize(Serializer& out) && {
  const std::size_t dataSize = payload_.metadataAndDataSize();
  writeFrameStart(out, kFrameHeaderSize + 4 + dataSize, streamId_, typeWord(FrameType::ERROR));
  out.writeU32(std::uint32_t(errorCode_));
  if (dataSize != 0) out.appendChain(payload_.moveBuffer());
}

std::unique_ptr<IoChunk> ErrorFrame::serialize(BufferAllocator* allocator) && {
  return serializeWith(allocator, [this](Serializer& out) { std::move(*this).serialize(out); });
}

// ---- METADATA_PUSH -------------------------------------------------------------------------

MetadataPushFrame::MetadataPushFrame(std::unique_ptr<IoChunk> metadata, int)
    : metadata_(metadata ? std::move(metadata) : IoChunk::create(0)) {}

// Reads a received frame, whereas the constructor above takes bare metadata; its unnamed int
// serves only to tell the two overloads apart. The stream id is read to get past it and not kept.
MetadataPushFrame::MetadataPushFrame(std::unique_ptr<IoChunk> frame) {
  drosk::io::Cursor cursor(frame.get());
  readStreamId(cursor);
  readFrameTypeAndFlags(cursor);
  metadata_ = trimBuffer(std::move(frame), cursor.getCurrentPosition());
}

// The metadata flag is set even for empty metadata. No length field is written, because everything
// after the header is metadata.
void MetadataPushFrame::serialize(Serializer& out) && {
  const std::size_t size = metadata_->computeChainDataLength();
  writeFrameStart(out, kFrameHeaderSize + size, StreamId(0),
                  typeWord(FrameType::METADATA_PUSH) | Flags::kMetadata);
  // Moving leaves metadata_ null, so the frame must not be serialized again.
  if (size != 0) out.appendChain(std::move(metadata_));
}

std::unique_ptr<IoChunk> MetadataPushFrame::serialize(BufferAllocator* allocator) && {
  return serializeWith(allocator, [this](Serializer& out) { std::move(*this).serialize(out); });
}

// ---- KEEPALIVE --------------------------------------------------------------------------------

KeepAliveFrame::KeepAliveFrame(Flags flags, std::unique_ptr<IoChunk> data)
    : flags_(flags), data_(data ? std::move(data) : IoChunk::create(0)) {}

KeepAliveFrame::KeepAliveFrame(std::unique_ptr<IoChunk> frame) {
  drosk::io::Cursor cursor(frame.get());
  streamId_ = readStreamId(cursor);
  flags_ = readFrameTypeAndFlags(cursor).second;
  // Steps over the eight-byte field that serialize fills with zero, so 4 + 2 + 8 = 14 bytes are
  // trimmed before the data.
  cursor.skip(8);
  data_ = trimBuffer(std::move(frame), cursor.getCurrentPosition());
}

// Writes stream id 0 whatever was read, and passes on only the kFollows bit of the flags.
void KeepAliveFrame::serialize(Serializer& out) && {
  const std::size_t size = data_->computeChainDataLength();
  writeFrameStart(out, kFrameHeaderSize + 8 + size, StreamId(0),
                  typeWord(FrameType::KEEPALIVE) | std::uint16_t(flags_.value() & Flags::kFollows));
  out.writeU64(0);
  if (size != 0) out.appendChain(std::move(data_));
}

std::unique_ptr<IoChunk> KeepAliveFrame::serialize(BufferAllocator* allocator) && {
  return serializeWith(allocator, [this](Serializer& out) { std::move(*this).serialize(out); });
}

// ---- EXT ------------------------------------------------------------------------------------------

ExtFrame::ExtFrame(std::unique_ptr<IoChunk> frame) {
  drosk::io::Cursor cursor(frame.get());
  streamId_ = readStreamId(cursor);
  flags_ = readFrameTypeAndFlags(cursor).second;
  // Must run before readPayload: it moves the cursor past four more bytes, so the payload, or its
  // metadata length, starts at byte 10.
  extFrameType_ = readExtFrameType(cursor);
  payload_ = readPayload(flags_.metadata(), cursor, std::move(frame));
}

}  // namespace tarn::rivet
