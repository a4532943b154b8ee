// The SimpleJSON reader's struct entries on arbitrary input. The first byte
// picks where the rest is cut into a chain (with an empty element between)
// and the entry: a struct whose members are all unknown (skipped), a skip
// of one value, or a read by a fixed schema. Only the protocol's own errors
// may escape; a struct that reads must skip over the same bytes, and its
// re-encoding must read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <tarn/protocol/SimpleJSONProtocol.h>

#include "../tests/JsonValueCodec.h"

namespace {

using namespace tarn::testing;

const Json& schema() {
  static const Json s = Json::parse(R"({"t":"struct","fields":[
    {"name":"a","id":1,"type":{"t":"i32"}},
    {"name":"b","id":2,"type":{"t":"string"}},
    {"name":"c","id":3,"type":{"t":"binary"}},
    {"name":"d","id":4,"type":{"t":"double"}},
    {"name":"e","id":5,"type":{"t":"list","elem":{"t":"map","key":{"t":"i64"},"val":{"t":"bool"}}}},
    {"name":"f","id":6,"type":{"t":"struct","fields":[{"name":"a","id":1,"type":{"t":"float"}},
                                                       {"name":"s","id":2,"type":{"t":"set","elem":{"t":"byte"}}}]}},
    {"name":"g","id":7,"type":{"t":"map","key":{"t":"double"},"val":{"t":"i16"}}}]})");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarn::SimpleJSONWireReader;
  using tarn::SimpleJSONWireWriter;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = bytes.empty() ? 0 : (control >> 2) % (bytes.size() + 1);
  auto chain = chainOf({bytes.substr(0, cut), "", bytes.substr(cut)});
  try {
    switch (control & 3) {
      case 0: {
        SimpleJSONWireReader r;
        r.setInput(chain.get());
        tarn::detail::WireReaderStructReadState<SimpleJSONWireReader> state;
        state.readStructBegin(r);
        state.readFieldBegin(r);
        while (state.fieldType != tarn::protocol::FieldTypeCode::Stop) {
          r.skip(state.fieldType);
          state.readFieldBegin(r);
        }
        state.readStructEnd(r);
        return 0;
      }
      case 1: {
        SimpleJSONWireReader r;
        r.setInput(chain.get());
        r.skip(tarn::protocol::FieldTypeCode::Struct);
        return 0;
      }
      default: {
        std::size_t consumed = 0;
        const Json value = decodeJsonValue<SimpleJSONWireReader>(*chain, schema(), consumed);
        SimpleJSONWireReader r;
        r.setInput(chain.get());
        r.skip(tarn::protocol::FieldTypeCode::Struct);
        if (r.cursor().getCurrentPosition() != consumed) std::abort();
        const std::string again = encodeJsonValue<SimpleJSONWireWriter>(value);
        auto chain2 = chainOf({again});
        std::size_t consumed2 = 0;
        if (decodeJsonValue<SimpleJSONWireReader>(*chain2, schema(), consumed2).dump() != value.dump() ||
            consumed2 != again.size())
          std::abort();
        return 0;
      }
    }
  } catch (const tarn::protocol::RpcProtocolError&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
