// One fuzz body for every reader entry of a protocol. The first input byte
// picks where the rest is cut into a two-element chain (with an empty
// element between) and which entry runs: the full struct decode, skip, or
// the message header. Only the protocol's own errors may escape; a value
// that decodes must skip over the same bytes, and re-encode to bytes that
// decode to the same value.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "../tests/WireTestUtil.h"

namespace tarn::testing {

template <class Writer, class Reader>
int fuzzReader(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = bytes.empty() ? 0 : (control >> 2) % (bytes.size() + 1);
  auto chain = chainOf({bytes.substr(0, cut), "", bytes.substr(cut)});
  try {
    switch (control & 3) {
      case 0:
      case 1: {
        std::size_t consumed = 0;
        Json value;
        try {
          value = decodeStruct<Reader>(*chain, consumed);
        } catch (const std::invalid_argument&) {
          return 0;  // a wire type the value form does not cover
        }
        Reader r;
        r.setInput(chain.get());
        skip(r, protocol::FieldTypeCode::Struct);
        if (r.cursor().getCurrentPosition() != consumed) std::abort();
        const std::string again = encodeStruct<Writer>(value);
        auto chain2 = chainOf({again});
        std::size_t consumed2 = 0;
        if (decodeStruct<Reader>(*chain2, consumed2).dump() != value.dump() || consumed2 != again.size())
          std::abort();
        return 0;
      }
      case 2: {
        Reader r;
        r.setInput(chain.get());
        skip(r, protocol::FieldTypeCode(control >> 3 & 0x1f));
        return 0;
      }
      default: {
        Reader r;
        r.setInput(chain.get());
        std::string name;
        MessageType kind;
        std::int32_t seq;
        r.readMessageBegin(name, kind, seq);
        return 0;
      }
    }
  } catch (const protocol::RpcProtocolError&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}

}  // namespace tarn::testing
