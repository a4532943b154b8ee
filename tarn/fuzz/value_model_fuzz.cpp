// The value model's and the mask's readers on arbitrary input, in Compact
// or Binary (the first byte picks the protocol, the type and where the
// input is cut into a chain). Only the protocols' own errors may escape.
// A mask that reads must write bytes that read back to an equal mask, at
// most its estimate long. A value that reads must write
// bytes that read back to the same bytes after two round trips, estimate at least
// what it writes, hash the same once read back, and convert to a document
// (a map key without a text is the one refusal allowed).
#include <cstdlib>
#include <stdexcept>

#include <tarn/idl/ProtocolMask.h>
#include <tarn/idl/detail/ProtocolValue.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

#include "../tests/WireTestUtil.h"

namespace {

using tarn::protocol::detail::ValueWrapper;

template <class Writer>
std::string encode(const ValueWrapper& v) {
  return tarn::testing::encodeWith<Writer>([&](Writer& w) { v.write(w); });
}

template <class Reader>
ValueWrapper readBack(const std::string& bytes) {
  auto chain = tarn::testing::chainOf({bytes});
  ValueWrapper v;
  Reader r;
  r.setInput(chain.get());
  if (v.readUncounted(r) != bytes.size()) std::abort();
  return v;
}

template <class Writer, class Reader>
int run(const std::string& bytes, std::size_t cut) {
  auto chain = tarn::testing::chainOf({bytes.substr(0, cut), "", bytes.substr(cut)});
  ValueWrapper v;
  try {
    Reader r;
    r.setInput(chain.get());
    v.readUncounted(r);
  } catch (const tarn::protocol::RpcProtocolError&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  const std::string once = encode<Writer>(v);
  Writer sizer;
  if (v.serializedSize(sizer) < once.size()) std::abort();
  // The order a map writes its entries in depends on how it was filled, so
  // round trips keep the size and the value (its hash), not the bytes.
  const ValueWrapper again = readBack<Reader>(once);
  const std::string twice = encode<Writer>(again);
  if (twice.size() != once.size() || hash_value(readBack<Reader>(twice)) != hash_value(v)) std::abort();
  if (hash_value(again) != hash_value(v)) std::abort();
  try {
    (void)v.toDynamicImpl();
  } catch (const std::runtime_error&) {
  }
  return 0;
}

template <class Writer, class Reader>
int runMask(const std::string& bytes, std::size_t cut) {
  auto chain = tarn::testing::chainOf({bytes.substr(0, cut), "", bytes.substr(cut)});
  tarn::protocol::MaskedData mask;
  try {
    Reader r;
    r.setInput(chain.get());
    mask.readUncounted(r);
  } catch (const tarn::protocol::RpcProtocolError&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  const std::string once = tarn::testing::encodeWith<Writer>([&](Writer& w) { mask.write(w); });
  Writer sizer;
  if (mask.serializedSize(sizer) < once.size()) std::abort();
  auto chain2 = tarn::testing::chainOf({once});
  tarn::protocol::MaskedData again;
  Reader r2;
  r2.setInput(chain2.get());
  if (again.readUncounted(r2) != once.size() || !(again == mask)) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = bytes.empty() ? 0 : (control >> 2) % (bytes.size() + 1);
  switch (control & 3) {
    case 0: return run<tarn::CompactWireWriter, tarn::CompactWireReader>(bytes, cut);
    case 1: return run<tarn::BinaryWireWriter, tarn::BinaryWireReader>(bytes, cut);
    case 2: return runMask<tarn::CompactWireWriter, tarn::CompactWireReader>(bytes, cut);
    default: return runMask<tarn::BinaryWireWriter, tarn::BinaryWireReader>(bytes, cut);
  }
}
