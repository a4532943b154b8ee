// The device service as the wire sees it: the argument structs of its three
// calls, the stream element VideoPacket and the element result structs the
// two streams carry, in the Compact and Binary protocols.
//
// Argument struct: the fields in ascending id, every field always written,
// then the stop byte. Stream element: a struct whose field 0 holds the
// element (binary for the trace, a VideoPacket struct for the video); other
// fields are skipped and a missing field 0 gives the default element.
//
// Read errors are the protocol readers' RpcProtocolError (negative or
// over-limit lengths, malformed varints, nesting too deep, running out of
// bytes); a protocol id other than Compact (2) or Binary (0) is RpcAppError
// "Could not find Protocol". Plain values; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drosk/io/IoChunk.h"

namespace tessarine {

inline constexpr std::uint16_t kBinaryProtocol = 0;
inline constexpr std::uint16_t kCompactProtocol = 2;

// One piece of the device's H.264 stream.
class VideoPacket {
 public:
  VideoPacket() = default;
  // Both fields given: both marked as set.
  VideoPacket(std::int64_t timestampInNanoseconds, std::string data)
      : timestampInNanoseconds_(timestampInNanoseconds), data_(std::move(data)), isset_(kTimestampSet | kDataSet) {}

  std::int64_t timestampInNanoseconds() const noexcept { return timestampInNanoseconds_; }
  std::int64_t& setTimestampInNanoseconds(std::int64_t value) noexcept {
    timestampInNanoseconds_ = value;
    isset_ |= kTimestampSet;
    return timestampInNanoseconds_;
  }
  const std::string& data() const noexcept { return data_; }
  std::string& mutableData() noexcept { return data_; }
  std::string takeData() noexcept { return std::move(data_); }
  void setData(std::string data) {
    data_ = std::move(data);
    isset_ |= kDataSet;
  }

  bool timestampIsSet() const noexcept { return isset_ & kTimestampSet; }
  bool dataIsSet() const noexcept { return isset_ & kDataSet; }
  void clear() noexcept {
    timestampInNanoseconds_ = 0;
    data_.clear();
    isset_ = 0;
  }

  // Values only; the set marks take no part.
  friend bool operator==(const VideoPacket& a, const VideoPacket& b) noexcept {
    return a.timestampInNanoseconds_ == b.timestampInNanoseconds_ && a.data_ == b.data_;
  }
  // By timestamp, then by data as unsigned bytes (a proper prefix first).
  friend bool operator<(const VideoPacket& a, const VideoPacket& b) noexcept;

  // The size the writer is given as its estimate.
  std::size_t serializedSize(std::uint16_t protocol) const noexcept {
    return data_.size() + (protocol == kBinaryProtocol ? 19 : 24);
  }

  // Both fields in id order, then the stop byte; returns the bytes written.
  template <class Writer>
  std::uint32_t write(Writer& out) const;
  // Fields in any order, any number of times (the last wins); the in-order
  // short form is read by a fast path first. A field that does not arrive
  // keeps its value and mark.
  template <class Reader>
  void read(Reader& in);

 private:
  static constexpr std::uint8_t kTimestampSet = 1;
  static constexpr std::uint8_t kDataSet = 2;

  template <class Reader>
  void readFieldLoop(Reader& in);

  std::int64_t timestampInNanoseconds_ = 0;
  std::string data_;
  std::uint8_t isset_ = 0;
};

// A VideoPacket alone, in one protocol (both fields, stop byte).
std::string encodeVideoPacket(std::uint16_t protocol, const VideoPacket& packet);
VideoPacket decodeVideoPacket(std::uint16_t protocol, const drosk::IoChunk& bytes);

// Argument structs.
std::unique_ptr<drosk::IoChunk> encodeHeartbeatArguments(std::uint16_t protocol);
std::unique_ptr<drosk::IoChunk> encodeTraceArguments(std::uint16_t protocol, const std::string& traceConfig);
std::unique_ptr<drosk::IoChunk> encodeVideoArguments(std::uint16_t protocol, std::int16_t width, std::int16_t height,
                                                     std::int32_t bitRate);

// An empty result struct (the heartbeat reply, a stream's first response):
// every field is skipped up to the stop byte.
void readEmptyResult(std::uint16_t protocol, const drosk::IoChunk* bytes);

// Stream elements (element result structs).
std::string decodeTraceElement(std::uint16_t protocol, const drosk::IoChunk* bytes);
VideoPacket decodeVideoElement(std::uint16_t protocol, const drosk::IoChunk* bytes);
// The same element structs, written (for peers in tests).
std::string encodeTraceElement(std::uint16_t protocol, const std::string& chunk);
std::string encodeVideoElement(std::uint16_t protocol, const VideoPacket& packet);

}  // namespace tessarine
