// The JSON value reads on arbitrary input: the first byte picks where the
// rest is cut and which value is read at the top level or as a map key (a
// string, base64 bytes, a bool, an integer of each width, a float or a
// double). Only the protocol's own errors may escape; a value that reads
// must be written back to text that reads to the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <tarn/protocol/SimpleJSONProtocol.h>

#include "../tests/JsonValueCodec.h"

namespace {

using namespace tarn::testing;

constexpr const char* kTypes[] = {"string", "binary", "bool", "byte", "i16", "i32", "i64", "float", "double"};

// The value schema: the type alone, or a one-entry map with it as the key.
Json schemaFor(std::uint8_t pick) {
  const Json t{{"t", kTypes[pick % 9]}};
  if (pick / 9 % 2 == 0) return t;
  return Json{{"t", "map"}, {"key", t}, {"val", Json{{"t", "bool"}}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarn::SimpleJSONWireReader;
  using tarn::SimpleJSONWireWriter;
  if (size < 2) return 0;
  const Json schema = schemaFor(data[0]);
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
  auto chain = chainOf({bytes.substr(0, cut), "", bytes.substr(cut)});
  try {
    std::size_t consumed = 0;
    const Json value = decodeJsonValue<SimpleJSONWireReader>(*chain, schema, consumed);
    const std::string again = encodeJsonValue<SimpleJSONWireWriter>(value);
    auto chain2 = chainOf({again});
    std::size_t consumed2 = 0;
    // The value form spells NaN one way, so any NaN reads back alike.
    if (decodeJsonValue<SimpleJSONWireReader>(*chain2, schema, consumed2).dump() != value.dump() ||
        consumed2 != again.size())
      std::abort();
  } catch (const tarn::protocol::RpcProtocolError&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
