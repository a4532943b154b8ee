// Frames as a scripted peer writes them, and the count of descriptors the
// process holds, shared by the Rivet client tests and the descriptor fuzzer.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn::rivet::testing {

// One frame as the peer sends it: length prefix, stream id, type and flags,
// then the body.
inline std::string frame(std::uint32_t id, std::uint16_t typeAndFlags, const std::string& body) {
  const std::size_t len = 6 + body.size();
  std::string out{char(len >> 16), char(len >> 8), char(len)};
  for (int shift : {24, 16, 8, 0}) out.push_back(char(id >> shift));
  out.push_back(char(typeAndFlags >> 8));
  out.push_back(char(typeAndFlags));
  return out + body;
}

// A payload body with metadata: the metadata length, the metadata, the data.
inline std::string withMetadata(const std::string& md, const std::string& data) {
  const std::size_t n = md.size();
  return std::string{char(n >> 16), char(n >> 8), char(n)} + md + data;
}

// The entries of /proc/self/fd (the directory's own descriptor included),
// or -1 if it cannot be read.
inline int openFdCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (::readdir(dir)) ++n;
  ::closedir(dir);
  return n;
}

}  // namespace tarn::rivet::testing
