// The device service's stream elements and VideoPacket outside a call, in
// the Compact and Binary protocols: what the generated client reads from
// each stream item, for the tests and the fuzzer.
//
// Stream element: a struct whose field 0 holds the element (binary for the
// trace, a VideoPacket struct for the video); other fields are skipped and
// a missing field 0 gives the default element.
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
#include "tessarine_tarn.h"

namespace tessarine {

inline constexpr std::uint16_t kBinaryProtocol = 0;
inline constexpr std::uint16_t kCompactProtocol = 2;

using VideoPacket = TessarineTarn::VideoPacket;

// A VideoPacket alone, in one protocol (both fields, stop byte).
std::string encodeVideoPacket(std::uint16_t protocol, const VideoPacket& packet);
VideoPacket decodeVideoPacket(std::uint16_t protocol, const drosk::IoChunk& bytes);
// The size estimate a writer of the protocol is given for the packet.
std::size_t videoPacketSizeEstimate(std::uint16_t protocol, const VideoPacket& packet);

// An empty result struct (the heartbeat reply, a stream's first response):
// every field is skipped up to the stop byte.
void readEmptyResult(std::uint16_t protocol, const drosk::IoChunk* bytes);

// Stream elements (element result structs), as the generated client
// decodes them.
std::string decodeTraceElement(std::uint16_t protocol, const drosk::IoChunk* bytes);
VideoPacket decodeVideoElement(std::uint16_t protocol, const drosk::IoChunk* bytes);
// The same element structs, written (for peers in tests).
std::string encodeTraceElement(std::uint16_t protocol, const std::string& chunk);
std::string encodeVideoElement(std::uint16_t protocol, const VideoPacket& packet);

}  // namespace tessarine
