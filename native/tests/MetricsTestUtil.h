// Helpers of the metrics tests: the protoc-made chunks, a recorder of
// delivered samples, and a small protobuf writer for bytes that protoc
// would not write (malformed or out-of-schema input).
#pragma once

#include "TessarineNative/metrics/MetricsDecoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace tessarine::testing {

inline std::string traceChunk(const char* name) {
  const std::string path = std::string(TESSARINE_TRACE_FIXTURES) + "/" + name + ".pb";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Sample {
  std::int64_t time;
  std::string name;
  std::string process;
  double value;
  bool operator==(const Sample&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Sample& s) {
  return out << "{" << s.time << ", " << s.name << ", " << s.process << ", " << s.value << "}";
}

struct Recorder {
  std::vector<Sample> samples;
  MetricsCallback callback() {
    return [this](std::chrono::nanoseconds t, const std::string& name, const std::string& process, double value) {
      samples.push_back({t.count(), name, process, value});
    };
  }
};

// Protobuf wire encoding, written from the format's rules.
inline std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}
inline std::string key(std::uint32_t field, std::uint32_t wireType) { return varint((field << 3) | wireType); }
inline std::string varintField(std::uint32_t field, std::uint64_t value) { return key(field, 0) + varint(value); }
inline std::string bytesField(std::uint32_t field, const std::string& bytes) {
  return key(field, 2) + varint(bytes.size()) + bytes;
}

// The top-level fields of a message, each with its key and length (lengths
// below 128 bytes, as in the fixtures).
inline std::vector<std::string> splitPackets(const std::string& chunk) {
  std::vector<std::string> packets;
  std::size_t at = 0;
  while (at + 2 <= chunk.size()) {
    const std::size_t length = static_cast<unsigned char>(chunk[at + 1]);
    EXPECT_LT(length, 128u);
    packets.push_back(chunk.substr(at, 2 + length));
    at += 2 + length;
  }
  return packets;
}

}  // namespace tessarine::testing
