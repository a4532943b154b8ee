// The value model's, masks' and masked protocol data's SimpleJSON readers on
// arbitrary text (the first byte picks the type and where the text is cut
// into a chain). Only the protocol's own errors may escape. What reads must
// write text that reads back to text of the same length (a map's entries
// reverse on each pass) with an equal hash (NaN signs aside) and at most its
// size estimate long, and a mask must read back equal.
#include <cstdlib>
#include <stdexcept>

#include <tarn/idl/MaskedProtocolData.h>
#include <tarn/protocol/SimpleJSONProtocol.h>

#include "../tests/WireTestUtil.h"

namespace {

using tarn::SimpleJSONWireReader;
using tarn::SimpleJSONWireWriter;
using tarn::protocol::detail::ValueWrapper;

template <class T>
std::string encode(const T& v) {
  return tarn::testing::encodeWith<SimpleJSONWireWriter>([&](SimpleJSONWireWriter& w) { v.write(w); });
}

template <class T>
bool tryRead(const drosk::IoChunk& chain, T& out) {
  try {
    SimpleJSONWireReader r;
    r.setInput(&chain);
    out.readUncounted(r);
    return true;
  } catch (const tarn::protocol::RpcProtocolError&) {
  } catch (const std::out_of_range&) {
  }
  return false;
}

template <class T>
T readBack(const std::string& text) {
  auto chain = tarn::testing::chainOf({text});
  T v;
  SimpleJSONWireReader r;
  r.setInput(chain.get());
  if (v.readUncounted(r) != text.size()) std::abort();
  return v;
}

template <class T>
void roundTrip(const drosk::IoChunk& chain) {
  T v;
  if (!tryRead(chain, v)) return;
  const std::string once = encode(v);
  SimpleJSONWireWriter sizer;
  if (v.serializedSize(sizer) < once.size()) std::abort();
  const T again = readBack<T>(once);
  if (encode(again).size() != once.size()) std::abort();
  if constexpr (std::is_same_v<T, ValueWrapper>) {
    // The writer spells a NaN of either sign "NaN", so a negative NaN comes
    // back positive and hashes apart; past that first pass the value is
    // fixed.
    if (once.find("NaN") == std::string::npos && hash_value(again) != hash_value(v)) std::abort();
    if (hash_value(readBack<T>(encode(again))) != hash_value(again)) std::abort();
  } else if constexpr (std::is_same_v<T, tarn::protocol::MaskedData>) {
    if (!(again == v)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = text.empty() ? 0 : (control >> 2) % (text.size() + 1);
  const auto chain = tarn::testing::chainOf({text.substr(0, cut), "", text.substr(cut)});
  switch (control & 3) {
    case 0: roundTrip<ValueWrapper>(*chain); break;
    case 1: roundTrip<tarn::protocol::detail::ObjectWrapper>(*chain); break;
    case 2: roundTrip<tarn::protocol::MaskedData>(*chain); break;
    default: roundTrip<tarn::protocol::MaskedProtocolData>(*chain); break;
  }
  return 0;
}
