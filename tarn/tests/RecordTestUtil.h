// Helpers of the generated-record tests: a record to bytes, bytes (as any
// chain split) back to a record, and the message a read fails with.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <drosk/io/IoChunk.h>

#include <tarn/protocol/RpcProtocolError.h>

#include "WireTestUtil.h"

namespace tarn::testing {

template <class Writer, class T>
std::string encodeRecord(const T& value, std::uint32_t* written = nullptr) {
  return encodeWith<Writer>([&](Writer& w) {
    const std::uint32_t n = value.write(w);
    if (written) *written = n;
  });
}

// Reads a T from the pieces; `consumed` gets the bytes the read took.
template <class Reader, class T>
T decodeRecord(const std::vector<std::string>& pieces, std::size_t* consumed = nullptr) {
  auto chain = chainOf(pieces);
  Reader r;
  r.setInput(chain.get());
  T value;
  value.readUncounted(r);
  if (consumed) *consumed = r.cursor().getCurrentPosition();
  return value;
}

// The what() of the exception reading the bytes into a fresh T throws, or
// "" when it does not throw.
template <class Reader, class T>
std::string recordReadError(const std::string& bytes) {
  try {
    decodeRecord<Reader, T>({bytes});
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A chain of n bytes made of one static block wrapped again and again, so a
// chain of gigabytes allocates only its links.
inline std::unique_ptr<drosk::IoChunk> longChain(std::size_t n) {
  static const std::string block(1 << 20, 'z');
  auto head = drosk::IoChunk::create(0);
  while (n > 0) {
    const std::size_t take = std::min(n, block.size());
    head->appendToChain(drosk::IoChunk::wrapBuffer(block.data(), take));
    n -= take;
  }
  return head;
}

// The what() of the size-limit error f throws, or "" when it throws none.
inline std::string sizeLimitError(const std::function<void()>& f) {
  try {
    f();
  } catch (const protocol::RpcProtocolError& e) {
    if (e.getType() == protocol::RpcProtocolError::SIZE_LIMIT) return e.what();
    return std::string("another protocol error: ") + e.what();
  }
  return "";
}

inline constexpr const char* kTruncated =
    "Not enough bytes to read the entire message, the data appears to be truncated";

}  // namespace tarn::testing
