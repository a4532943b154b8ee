// The Rivet wire format: the frames of one RPC connection, cut from a TCP
// byte stream after RSocket 1.0 framing.
//
// Every frame on the stream is a u24 big-endian frame length (the bytes that
// follow it) and then the stream id (u32), the type-and-flags word (u16: the
// type in the top 6 bits, the flags in the low 10), the type's fixed fields
// and, for the payload-carrying types, the payload: with metadata, the M flag,
// a u24 metadata length, the metadata and the data; without, only the data.
//
// Records own their buffers and writing a record consumes it. Writers never
// copy payload bytes: the serializer links the payload chain behind the
// header, and the in-place path writes the header into the headroom of the
// payload's first buffer. Readers take a received frame (without its length
// prefix) and keep its payload as the received buffer with the header
// trimmed. A received frame that breaks the format throws (std::runtime_error
// for a bad type, bad flags or a metadata length beyond the frame,
// std::out_of_range for a frame shorter than its fixed fields); the caller
// closes the connection.
//
// Threading: records and writers hold no shared state; use one from one
// thread at a time (the connection's event-loop thread).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "drosk/io/Cursor.h"
#include "drosk/io/IoChunk.h"
#include "drosk/io/IoChunkQueue.h"
#include "drosk/io/async/FdBundle.h"

namespace tarn::rivet {

enum class FrameType : std::uint8_t {
  RESERVED = 0,
  SETUP = 1,
  LEASE = 2,
  KEEPALIVE = 3,
  REQUEST_RESPONSE = 4,
  REQUEST_FNF = 5,
  REQUEST_STREAM = 6,
  REQUEST_CHANNEL = 7,
  REQUEST_N = 8,
  CANCEL = 9,
  PAYLOAD = 10,
  ERROR = 11,
  METADATA_PUSH = 12,
  EXT = 63,
};

class StreamId {
 public:
  constexpr StreamId() noexcept = default;
  constexpr explicit StreamId(std::uint32_t value) noexcept : value_(value) {}
  constexpr std::uint32_t value() const noexcept { return value_; }
  friend constexpr auto operator<=>(StreamId, StreamId) noexcept = default;

 private:
  std::uint32_t value_ = 0;
};

// The 10 flag bits of a frame. The low five bits are reserved: building a
// Flags with any of them set throws std::runtime_error
// "received invalid flags N" (N the value given, in decimal).
class Flags {
 public:
  static constexpr std::uint16_t kIgnore = 0x200;
  static constexpr std::uint16_t kMetadata = 0x100;
  static constexpr std::uint16_t kFollows = 0x80;  // also "respond" and "resume token"
  static constexpr std::uint16_t kComplete = 0x40;
  static constexpr std::uint16_t kNext = 0x20;
  static constexpr std::uint16_t kReservedMask = 0x1F;
  static constexpr std::uint16_t kMask = 0x3FF;

  constexpr Flags() noexcept = default;
  explicit Flags(std::uint16_t flags);
  static constexpr Flags none() noexcept { return Flags(); }

  constexpr std::uint16_t value() const noexcept { return flags_; }
  constexpr bool ignore() const noexcept { return flags_ & kIgnore; }
  constexpr bool metadata() const noexcept { return flags_ & kMetadata; }
  constexpr bool follows() const noexcept { return flags_ & kFollows; }
  constexpr bool respond() const noexcept { return flags_ & kFollows; }
  constexpr bool resumeToken() const noexcept { return flags_ & kFollows; }
  constexpr bool complete() const noexcept { return flags_ & kComplete; }
  constexpr bool next() const noexcept { return flags_ & kNext; }

  constexpr Flags& ignore(bool on) noexcept { return set(kIgnore, on); }
  constexpr Flags& metadata(bool on) noexcept { return set(kMetadata, on); }
  constexpr Flags& follows(bool on) noexcept { return set(kFollows, on); }
  constexpr Flags& respond(bool on) noexcept { return set(kFollows, on); }
  constexpr Flags& resumeToken(bool on) noexcept { return set(kFollows, on); }
  constexpr Flags& complete(bool on) noexcept { return set(kComplete, on); }
  constexpr Flags& next(bool on) noexcept { return set(kNext, on); }

  friend constexpr bool operator==(Flags, Flags) noexcept = default;

 private:
  constexpr Flags& set(std::uint16_t bit, bool on) noexcept {
    flags_ = on ? std::uint16_t(flags_ | bit) : std::uint16_t(flags_ & ~bit);
    return *this;
  }
  std::uint16_t flags_ = 0;
};

// The error codes of ERROR frames.
enum class ErrorCode : std::uint32_t {
  RESERVED = 0x00000000,
  INVALID_SETUP = 0x00000001,
  UNSUPPORTED_SETUP = 0x00000002,
  REJECTED_SETUP = 0x00000003,
  REJECTED_RESUME = 0x00000004,
  CONNECTION_ERROR = 0x00000101,
  CONNECTION_CLOSE = 0x00000102,
  APPLICATION_ERROR = 0x00000201,
  REJECTED = 0x00000202,
  CANCELED = 0x00000203,
  INVALID = 0x00000204,
  RESERVED_EXT = 0xFFFFFFFF,
};
// The code's name ("UNKNOWN" for a value not listed above).
const char* toString(ErrorCode code) noexcept;

// A function giving an owned buffer of at least the byte count asked for.
using BufferAllocator = drosk::IoChunkQueue::AllocateFn;

// The largest payload written as one frame: the u24 maximum less 512, so
// that every frame's length, header included, stays within 24 bits.
inline constexpr std::size_t kMaxNonFragmentedPayloadSize = 0xFFFDFF;
inline constexpr std::size_t kMaxFrameLength = 0xFFFFFF;
// Frame length prefix, and stream id plus type-and-flags word.
inline constexpr std::size_t kFrameLengthFieldSize = 3;
inline constexpr std::size_t kFrameHeaderSize = 6;
inline constexpr std::size_t kMetadataLengthFieldSize = 3;

// A frame's payload: one chain of the metadata bytes followed by the data
// bytes. The chain is never null (an empty payload is one empty buffer).
// metadataSize() never exceeds metadataAndDataSize().
class Payload {
 public:
  Payload();
  // A chain whose first metadataSize bytes are metadata; std::length_error
  // when the chain is shorter than that.
  Payload(std::unique_ptr<drosk::IoChunk> buffer, std::size_t metadataSize);

  // Metadata (may be null) followed by data (may be null).
  static Payload makeFromMetadataAndData(std::unique_ptr<drosk::IoChunk> metadata,
                                         std::unique_ptr<drosk::IoChunk> data);
  static Payload makeFromData(std::unique_ptr<drosk::IoChunk> data) {
    return makeFromMetadataAndData(nullptr, std::move(data));
  }

  std::size_t metadataSize() const noexcept { return metadataSize_; }
  std::size_t dataSize() const noexcept { return totalSize_ - metadataSize_; }
  std::size_t metadataAndDataSize() const noexcept { return totalSize_; }
  bool hasNonemptyMetadata() const noexcept { return metadataSize_ != 0; }

  const drosk::IoChunk& buffer() const noexcept { return *buffer_; }
  drosk::IoChunk& mutableBuffer() noexcept { return *buffer_; }
  // Takes the chain out; the payload is left empty.
  std::unique_ptr<drosk::IoChunk> moveBuffer();

  // Appends the other payload's bytes and adds its sizes to this one's. A
  // chain that holds far more buffer than bytes (a fragment cut from a
  // read block) is copied, so what the payload holds stays near its size.
  void append(Payload&& other);
  // Copies the bytes into one buffer of their size when the chain holds far
  // more buffer than bytes; for a payload that is kept while more arrives.
  void compact() noexcept;

  // The metadata size at which its record was last read for the bundle it
  // announces and found short (0: never); the next read waits until the
  // metadata has doubled, so reading it as it grows stays linear.
  std::size_t metadataReadShortAt() const noexcept { return metadataReadShortAt_; }
  void setMetadataReadShortAt(std::size_t size) noexcept { metadataReadShortAt_ = size; }

  // Requested data alignment (0: none) and data serialization protocol
  // (0 Binary); a received payload has neither.
  std::uint32_t dataAlignment() const noexcept { return dataAlignment_; }
  void setDataAlignment(std::uint32_t alignment) noexcept { dataAlignment_ = alignment; }
  const std::optional<std::uint16_t>& dataProtocol() const noexcept { return dataProtocol_; }
  void setDataProtocol(std::optional<std::uint16_t> protocol) noexcept { dataProtocol_ = protocol; }
  drosk::FdBundle& fds() noexcept { return fds_; }

  // Where the frame the payload came in (its first fragment) began in the
  // connection's received byte stream, which tells the descriptors that
  // came with it; kNoStreamOffset until the connection places it. append()
  // keeps this payload's.
  static constexpr std::uint64_t kNoStreamOffset = ~std::uint64_t(0);
  std::uint64_t streamOffset() const noexcept { return streamOffset_; }
  void setStreamOffset(std::uint64_t offset) noexcept { streamOffset_ = offset; }

 private:
  std::unique_ptr<drosk::IoChunk> buffer_;
  std::size_t metadataSize_ = 0;
  std::size_t totalSize_ = 0;
  std::uint32_t dataAlignment_ = 0;
  std::optional<std::uint16_t> dataProtocol_;
  drosk::FdBundle fds_;
  std::uint64_t streamOffset_ = kNoStreamOffset;
  std::size_t metadataReadShortAt_ = 0;
};

// The frame writers' output: a queue (its length cached) with an appender
// that grows by 512 bytes. The first buffer (512 bytes) comes from the
// allocator when one is given, which is then also used for the queue's own
// later buffers; the allocator must outlive the serializer.
class Serializer {
 public:
  static constexpr std::size_t kBufferSize = 512;

  explicit Serializer(BufferAllocator* allocator = nullptr);
  Serializer(const Serializer&) = delete;
  Serializer& operator=(const Serializer&) = delete;

  void writeU8(std::uint8_t v) { appender_.write(v); }
  void writeU16(std::uint16_t v);
  void writeU24(std::uint32_t v);  // the low 24 bits
  void writeU32(std::uint32_t v);
  void writeU64(std::uint64_t v);
  void writeBytes(const void* bytes, std::size_t n) { appender_.push(bytes, n); }
  // Links a chain behind what was written, without copying.
  void appendChain(std::unique_ptr<drosk::IoChunk> chain);

  // A u24 metadata length when the metadata is not empty, then the whole
  // chain (unless it holds no bytes). Returns the bytes written.
  std::size_t writePayload(Payload&& payload);

  std::size_t length() const { return queue_.cachedChainLength(); }
  // Everything written, as one chain (never null).
  std::unique_ptr<drosk::IoChunk> move();

 private:
  drosk::IoChunkQueue queue_;
  drosk::io::QueueAppender appender_;
};

// Field readers over a received frame (big-endian). Short input throws the
// cursor's std::out_of_range.
std::uint32_t readFrameOrMetadataSize(drosk::io::Cursor& cursor);
constexpr std::uint32_t readFrameOrMetadataSize(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) noexcept {
  return std::uint32_t(b0) << 16 | std::uint32_t(b1) << 8 | b2;
}
// The same 24-bit length from three bytes already at hand (`bytes` points at
// three readable bytes).
constexpr std::uint32_t readFrameOrMetadataSize(const std::array<std::uint8_t, 3>& bytes) noexcept {
  return readFrameOrMetadataSize(bytes[0], bytes[1], bytes[2]);
}
constexpr std::uint32_t readFrameOrMetadataSize(const std::uint8_t* bytes) noexcept {
  return readFrameOrMetadataSize(bytes[0], bytes[1], bytes[2]);
}
StreamId readStreamId(drosk::io::Cursor& cursor);
// Types 1, 3 to 12 and 63 pass; any other throws std::runtime_error
// "Parsed unexpected frame type: N". Bad flags throw as Flags does.
std::pair<FrameType, Flags> readFrameTypeAndFlags(drosk::io::Cursor& cursor);
// The same without the type check.
std::pair<FrameType, Flags> readFrameTypeAndFlagsUnsafe(drosk::io::Cursor& cursor);
// Consumes the 4-byte extended type; the value is never used and reads as 0.
std::uint32_t readExtFrameType(drosk::io::Cursor& cursor);

namespace detail {
// Throws std::runtime_error "Parsed unexpected frame type: N" (N in decimal).
[[noreturn]] void throwUnexpectedFrameType(std::uint8_t frameType);
}  // namespace detail

// The chain without its first n bytes (never null).
std::unique_ptr<drosk::IoChunk> trimBuffer(std::unique_ptr<drosk::IoChunk> buffer, std::size_t n);
// With hasMetadata, reads the u24 metadata length at the cursor; then the
// payload is the buffer less everything read so far. A metadata length
// larger than the bytes left throws std::runtime_error (a bad frame).
Payload readPayload(bool hasMetadata, drosk::io::Cursor& cursor, std::unique_ptr<drosk::IoChunk> buffer);

namespace detail {
struct PayloadFrameHeader {
  FrameType type;
  StreamId streamId;
  Flags flags;
  std::optional<std::uint32_t> requestN;
};
void serializeIntoSingleFrame(Serializer& out, const PayloadFrameHeader& header, Payload&& payload);
void serializeInFragmentsSlow(Serializer& out, const PayloadFrameHeader& header, Payload&& payload);
}  // namespace detail

// The five records that carry a payload: REQUEST_RESPONSE, REQUEST_FNF,
// REQUEST_STREAM, REQUEST_CHANNEL (these two with an initial request-n) and
// PAYLOAD. kAllowedFlags are the flags such a record may carry when written.
template <FrameType kType, std::uint16_t kAllowedFlags, bool kHasRequestN>
class PayloadCarryingFrame {
 public:
  static constexpr FrameType kFrameType = kType;
  // The bytes in front of the payload on the in-place path: length prefix,
  // header, request-n for streams and channels, metadata length.
  static constexpr std::size_t kInPlaceHeaderSize = kHasRequestN ? 16 : 12;

  PayloadCarryingFrame(StreamId streamId, Flags flags, Payload&& payload)
    requires(!kHasRequestN)
      : streamId_(streamId), flags_(flags), payload_(std::move(payload)) {}
  PayloadCarryingFrame(StreamId streamId, std::uint32_t initialRequestN, Flags flags, Payload&& payload)
    requires(kHasRequestN)
      : streamId_(streamId), initialRequestN_(initialRequestN), flags_(flags), payload_(std::move(payload)) {}
  // Reads a received frame (PAYLOAD only); see the file comment for errors.
  explicit PayloadCarryingFrame(std::unique_ptr<drosk::IoChunk> frame)
    requires(kType == FrameType::PAYLOAD);

  StreamId streamId() const noexcept { return streamId_; }
  std::uint32_t initialRequestN() const noexcept
    requires(kHasRequestN)
  {
    return initialRequestN_;
  }
  Flags flags() const noexcept { return flags_; }
  Payload& payload() noexcept { return payload_; }
  const Payload& payload() const noexcept { return payload_; }
  void setPayload(Payload&& payload) noexcept { payload_ = std::move(payload); }

  // One frame, whatever the payload size.
  void serializeIntoSingleFrame(Serializer& out) &&;
  // Fragments of kMaxNonFragmentedPayloadSize payload bytes each.
  void serializeInFragmentsSlow(Serializer& out) &&;
  // The whole frame (or all its fragments) as one chain: in place when the
  // payload's first buffer allows it, else through a serializer over the
  // allocator (null: plain heap buffers). REQUEST_RESPONSE first aligns its
  // data when the frame-relative alignment flag is on.
  std::unique_ptr<drosk::IoChunk> serialize(BufferAllocator* allocator = nullptr) &&;

 private:
  detail::PayloadFrameHeader header() const noexcept;
  std::unique_ptr<drosk::IoChunk> tryWriteInPlace();

  StreamId streamId_;
  std::uint32_t initialRequestN_ = 0;
  Flags flags_;
  Payload payload_;
};

using RequestResponseFrame = PayloadCarryingFrame<FrameType::REQUEST_RESPONSE, Flags::kFollows, false>;
using RequestFnfFrame = PayloadCarryingFrame<FrameType::REQUEST_FNF, Flags::kFollows, false>;
using RequestStreamFrame = PayloadCarryingFrame<FrameType::REQUEST_STREAM, Flags::kFollows, true>;
using RequestChannelFrame =
    PayloadCarryingFrame<FrameType::REQUEST_CHANNEL, Flags::kFollows | Flags::kComplete, true>;
using PayloadFrame =
    PayloadCarryingFrame<FrameType::PAYLOAD, Flags::kFollows | Flags::kComplete | Flags::kNext, false>;

// SETUP: version 1.0, keep-alive and lifetime 0x7FFFFFFF, an optional resume
// token, the two MIME types and the payload.
class SetupFrame {
 public:
  SetupFrame(Flags flags, std::string resumeIdentificationToken, Payload&& payload, bool rivetMimeTypes,
             bool encodeMetadataUsingBinary)
      : flags_(flags),
        resumeIdentificationToken_(std::move(resumeIdentificationToken)),
        payload_(std::move(payload)),
        rivetMimeTypes_(rivetMimeTypes),
        encodeMetadataUsingBinary_(encodeMetadataUsingBinary) {}

  static constexpr const char* kRivetCompactMetadataMimeType = "application/x-rocket-metadata+compact";
  static constexpr const char* kRivetBinaryMetadataMimeType = "application/x-rocket-metadata+binary";
  static constexpr const char* kRivetPayloadMimeType = "application/x-rocket-payload";
  static constexpr const char* kPlainTextMimeType = "text/plain";

  Flags flags() const noexcept { return flags_; }
  const Payload& payload() const noexcept { return payload_; }
  void serialize(Serializer& out) &&;

 private:
  Flags flags_;
  std::string resumeIdentificationToken_;
  Payload payload_;
  bool rivetMimeTypes_;
  bool encodeMetadataUsingBinary_;
};

class RequestNFrame {
 public:
  RequestNFrame(StreamId streamId, std::uint32_t requestN) noexcept : streamId_(streamId), requestN_(requestN) {}
  explicit RequestNFrame(std::unique_ptr<drosk::IoChunk> frame);
  StreamId streamId() const noexcept { return streamId_; }
  std::uint32_t requestN() const noexcept { return requestN_; }
  void serialize(Serializer& out) &&;
  std::unique_ptr<drosk::IoChunk> serialize(BufferAllocator* allocator = nullptr) &&;

 private:
  StreamId streamId_;
  std::uint32_t requestN_;
};

class CancelFrame {
 public:
  explicit CancelFrame(StreamId streamId) noexcept : streamId_(streamId) {}
  explicit CancelFrame(std::unique_ptr<drosk::IoChunk> frame);
  StreamId streamId() const noexcept { return streamId_; }
  void serialize(Serializer& out) &&;
  std::unique_ptr<drosk::IoChunk> serialize(BufferAllocator* allocator = nullptr) &&;

 private:
  StreamId streamId_;
};

// ERROR carries data only: when written, the whole payload chain goes out as
// data (no M, no metadata length); when read, everything after the code is
// data, whatever the flags say.
class ErrorFrame {
 public:
  ErrorFrame(StreamId streamId, ErrorCode errorCode, Payload&& payload)
      : streamId_(streamId), errorCode_(errorCode), payload_(std::move(payload)) {}
  explicit ErrorFrame(std::unique_ptr<drosk::IoChunk> frame);
  StreamId streamId() const noexcept { return streamId_; }
  ErrorCode errorCode() const noexcept { return errorCode_; }
  Payload& payload() noexcept { return payload_; }
  void serialize(Serializer& out) &&;
  std::unique_ptr<drosk::IoChunk> serialize(BufferAllocator* allocator = nullptr) &&;

 private:
  StreamId streamId_;
  ErrorCode errorCode_;
  Payload payload_;
};

class MetadataPushFrame {
 public:
  static MetadataPushFrame makeFromMetadata(std::unique_ptr<drosk::IoChunk> metadata) {
    return MetadataPushFrame(std::move(metadata), 0);
  }
  explicit MetadataPushFrame(std::unique_ptr<drosk::IoChunk> frame);
  const drosk::IoChunk& metadata() const noexcept { return *metadata_; }
  std::unique_ptr<drosk::IoChunk> moveMetadata() && { return std::move(metadata_); }
  void serialize(Serializer& out) &&;
  std::unique_ptr<drosk::IoChunk> serialize(BufferAllocator* allocator = nullptr) &&;

 private:
  MetadataPushFrame(std::unique_ptr<drosk::IoChunk> metadata, int);
  std::unique_ptr<drosk::IoChunk> metadata_;
};

// KEEPALIVE: the last received position is always written as 0 and ignored
// when read; the stream id is filled when read, never written.
class KeepAliveFrame {
 public:
  KeepAliveFrame(Flags flags, std::unique_ptr<drosk::IoChunk> data);
  explicit KeepAliveFrame(std::unique_ptr<drosk::IoChunk> frame);
  StreamId streamId() const noexcept { return streamId_; }
  Flags flags() const noexcept { return flags_; }
  const drosk::IoChunk& data() const noexcept { return *data_; }
  std::unique_ptr<drosk::IoChunk> moveData() && { return std::move(data_); }
  void serialize(Serializer& out) &&;
  std::unique_ptr<drosk::IoChunk> serialize(BufferAllocator* allocator = nullptr) &&;

 private:
  StreamId streamId_;
  Flags flags_;
  std::unique_ptr<drosk::IoChunk> data_;
};

// EXT, read only. The extended type always reads as 0.
class ExtFrame {
 public:
  explicit ExtFrame(std::unique_ptr<drosk::IoChunk> frame);
  StreamId streamId() const noexcept { return streamId_; }
  Flags flags() const noexcept { return flags_; }
  std::uint32_t extFrameType() const noexcept { return extFrameType_; }
  Payload& payload() noexcept { return payload_; }

 private:
  StreamId streamId_;
  Flags flags_;
  std::uint32_t extFrameType_ = 0;
  Payload payload_;
};

}  // namespace tarn::rivet
