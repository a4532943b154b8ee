// The device service's bytes on the wire: VideoPacket and the stream
// element structs, in both protocols, against byte strings
// written out by hand from the field table.
#include "TessarineNative/service/DeviceServiceWire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tarn/RpcAppError.h"
#include "tarn/protocol/Flags.h"
#include "tarn/protocol/RpcProtocolError.h"

namespace tessarine {
namespace {

std::string bytes(const std::string& hexText) {
  std::string out;
  std::istringstream in(hexText);
  std::string word;
  while (in >> word) out.push_back(char(std::stoi(word, nullptr, 16)));
  return out;
}

std::string hex(const std::string& data) {
  std::string out;
  char buffer[4];
  for (unsigned char c : data) {
    std::snprintf(buffer, sizeof(buffer), out.empty() ? "%02X" : " %02X", c);
    out += buffer;
  }
  return out;
}


std::unique_ptr<drosk::IoChunk> chain(const std::string& data) { return drosk::IoChunk::copyBuffer(data); }

// The same bytes cut into one chain link per byte: readers and the fast path
// must not care where the links end.
std::unique_ptr<drosk::IoChunk> splitChain(const std::string& data) {
  std::unique_ptr<drosk::IoChunk> head = drosk::IoChunk::create(0);
  for (char c : data) head->appendToChain(drosk::IoChunk::copyBuffer(std::string(1, c)));
  return head;
}

// A packet with both fields given (both marked as set).
VideoPacket packet(std::int64_t timestamp, std::string data) {
  return VideoPacket(tarn::AllFieldsConstructor(), timestamp, std::move(data));
}

TEST(DeviceServiceWireTest, AnUnknownProtocolIsRefused) {
  for (auto call : std::vector<std::function<void()>>{
           [] { decodeVideoElement(1, nullptr); },
           [] { encodeVideoElement(1, VideoPacket()); },
           [] { readEmptyResult(1, nullptr); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const tarn::RpcAppError& e) {
      EXPECT_STREQ(e.what(), "Could not find Protocol");
    }
  }
}

TEST(DeviceServiceWireTest, VideoPacketWritesBothFieldsInIdOrder) {
  EXPECT_EQ(hex(encodeVideoPacket(kCompactProtocol, packet(1, "abc"))), "16 02 18 03 61 62 63 00");
  EXPECT_EQ(hex(encodeVideoPacket(kBinaryProtocol, packet(1, "abc"))),
            "0A 00 01 00 00 00 00 00 00 00 01 0B 00 02 00 00 00 03 61 62 63 00");
  EXPECT_EQ(hex(encodeVideoPacket(kCompactProtocol, packet(-1, ""))), "16 01 18 00 00");
  // A default packet writes its defaults too.
  EXPECT_EQ(hex(encodeVideoPacket(kCompactProtocol, VideoPacket())), "16 00 18 00 00");
  EXPECT_EQ(videoPacketSizeEstimate(kCompactProtocol, packet(0, "abc")), 27u);
  EXPECT_EQ(videoPacketSizeEstimate(kBinaryProtocol, packet(0, "abc")), 22u);
}

TEST(DeviceServiceWireTest, VideoPacketReadsAnyOrderAndSkipsWhatItDoesNotKnow) {
  struct Case {
    const char* name;
    std::uint16_t protocol;
    std::string input;
    std::int64_t timestamp;
    std::string data;
    bool timestampSet;
    bool dataSet;
  };
  const Case cases[] = {
      {"in order", kCompactProtocol, bytes("16 02 18 03 61 62 63 00"), 1, "abc", true, true},
      {"in order, binary", kBinaryProtocol,
       bytes("0A 00 01 00 00 00 00 00 00 00 01 0B 00 02 00 00 00 03 61 62 63 00"), 1, "abc", true, true},
      {"data first", kCompactProtocol, bytes("28 03 61 62 63 06 02 02 00"), 1, "abc", true, true},
      {"data first, binary", kBinaryProtocol,
       bytes("0B 00 02 00 00 00 01 7A 0A 00 01 FF FF FF FF FF FF FF FE 00"), -2, "z", true, true},
      // Field 1 as an i32 is skipped: the timestamp stays 0 and unmarked.
      {"timestamp as i32", kCompactProtocol, bytes("15 02 18 01 78 00"), 0, "x", false, true},
      {"unknown field 3", kCompactProtocol, bytes("16 04 18 01 78 18 02 61 61 00"), 2, "x", true, true},
      {"twice, the last wins", kCompactProtocol, bytes("16 02 06 02 04 00"), 2, "", true, false},
      {"empty struct", kCompactProtocol, bytes("00"), 0, "", false, false},
  };
  for (const Case& c : cases) {
    for (bool split : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (split ? ", one byte a link" : ""));
      const VideoPacket read = decodeVideoPacket(c.protocol, *(split ? splitChain(c.input) : chain(c.input)));
      EXPECT_EQ(read.get_timestampInNanoseconds(), c.timestamp);
      EXPECT_EQ(read.get_data(), c.data);
      EXPECT_EQ(read.__tarngen_isset_timestampInNanoseconds(), c.timestampSet);
      EXPECT_EQ(read.__tarngen_isset_data(), c.dataSet);
    }
  }
}

TEST(DeviceServiceWireTest, MalformedPacketsRaiseTheReadersErrors) {
  const std::string cases[] = {
      bytes("16 02 18 05 61 62"),                      // data runs past the end
      bytes("16 FF FF FF FF FF FF FF FF FF FF 01 00"),  // varint without an end
      bytes("16 02 18"),                               // no length
      bytes("16 02"),                                  // no stop byte
  };
  for (const std::string& input : cases) {
    EXPECT_ANY_THROW(decodeVideoPacket(kCompactProtocol, *chain(input))) << hex(input);
  }
  // A length over the reader's limit is refused by the general path too,
  // after the fast path has stepped aside.
  auto& limit = tarn::flags::tarn_protocol_reader_string_limit();
  const std::int32_t saved = limit.get();
  limit.set(2);
  EXPECT_THROW(decodeVideoPacket(kCompactProtocol, *chain(bytes("16 02 18 03 61 62 63 00"))),
               tarn::protocol::RpcProtocolError);
  limit.set(saved);
}

TEST(DeviceServiceWireTest, StreamElementsRoundTripAndAMissingFieldGivesTheDefault) {
  for (std::uint16_t protocol : {kCompactProtocol, kBinaryProtocol}) {
    SCOPED_TRACE(protocol);
    const VideoPacket sent = packet(123456789012345, std::string("\x00\x00\x00\x01\x09\xF0", 6));
    const std::string element = encodeVideoElement(protocol, sent);
    const VideoPacket back = decodeVideoElement(protocol, splitChain(element).get());
    EXPECT_EQ(back, sent);
    EXPECT_TRUE(back.__tarngen_isset_timestampInNanoseconds() && back.__tarngen_isset_data());
    EXPECT_EQ(decodeTraceElement(protocol, chain(encodeTraceElement(protocol, "chunk")).get()), "chunk");
    // Only the stop byte: the default packet, not an error.
    const VideoPacket empty = decodeVideoElement(protocol, chain(bytes("00")).get());
    EXPECT_EQ(empty, VideoPacket());
    EXPECT_FALSE(empty.__tarngen_isset_timestampInNanoseconds());
  }
  // The element struct's field 0 is a struct (0C 00 in Compact's long form);
  // another field, and field 0 of another type, are skipped.
  EXPECT_EQ(hex(encodeVideoElement(kCompactProtocol, packet(1, "a"))), "0C 00 16 02 18 01 61 00 00");
  EXPECT_EQ(decodeVideoElement(kCompactProtocol, chain(bytes("15 02 08 00 01 61 00")).get()), VideoPacket());
  EXPECT_EQ(decodeTraceElement(kCompactProtocol, chain(bytes("05 00 02 18 01 61 00")).get()), "");
}

TEST(DeviceServiceWireTest, EmptyResultsSkipWhateverTheyCarry) {
  readEmptyResult(kCompactProtocol, chain(bytes("00")).get());
  readEmptyResult(kCompactProtocol, chain(bytes("15 02 18 01 61 00")).get());
  EXPECT_ANY_THROW(readEmptyResult(kCompactProtocol, chain(bytes("15")).get()));
  EXPECT_ANY_THROW(readEmptyResult(kCompactProtocol, nullptr));
}

TEST(DeviceServiceWireTest, PacketsCompareByValueNotBySetMarks) {
  VideoPacket read = decodeVideoPacket(kCompactProtocol, *chain(bytes("16 00 18 00 00")));
  EXPECT_TRUE(read.__tarngen_isset_timestampInNanoseconds());
  EXPECT_EQ(read, VideoPacket());
  EXPECT_LT(packet(5, "b"), packet(6, "a"));
  EXPECT_LT(packet(5, "a"), packet(5, "ab"));
  EXPECT_LT(packet(5, "ab"), packet(5, "b"));
  EXPECT_LT(packet(-1, "z"), packet(0, ""));
  EXPECT_FALSE(packet(5, "a") < packet(5, "a"));
  // Bytes compare unsigned.
  EXPECT_LT(packet(0, "\x01"), packet(0, "\xFF"));
  VideoPacket cleared = packet(3, "x");
  cleared.__tarngen_clear();
  EXPECT_EQ(cleared, VideoPacket());
  EXPECT_FALSE(cleared.__tarngen_isset_data());
}

}  // namespace
}  // namespace tessarine
