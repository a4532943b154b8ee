// Generated records read from arbitrary input in both protocols. The first
// byte picks the protocol, the record and where the rest is cut into a
// chain. Only the protocol's own errors may escape; a record that reads must
// write bytes that read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

#include "../tests/RecordTestUtil.h"
#include "gen_test.h"

namespace {

using namespace tarn;

template <class Writer, class Reader, class T>
void roundTrip(const std::string& bytes, std::size_t cut) {
  T value = testing::decodeRecord<Reader, T>({bytes.substr(0, cut), "", bytes.substr(cut)});
  const std::string once = testing::encodeRecord<Writer>(value);
  std::size_t consumed = 0;
  const T again = testing::decodeRecord<Reader, T>({once}, &consumed);
  if (consumed != once.size()) std::abort();
  // Records with floats compare by their bytes (NaN is unequal to itself);
  // the others by value (a hash map's write order depends on its history).
  if constexpr (std::is_same_v<T, gentest::Scalars>) {
    if (testing::encodeRecord<Writer>(again) != once) std::abort();
  } else {
    if (!(again == value)) std::abort();
  }
  Writer w;
  if (value.serializedSize(w) < once.size()) std::abort();
}

template <class Writer, class Reader>
void pick(unsigned record, const std::string& bytes, std::size_t cut) {
  switch (record) {
    case 0: return roundTrip<Writer, Reader, gentest::Containers>(bytes, cut);
    case 1: return roundTrip<Writer, Reader, gentest::Envelope>(bytes, cut);
    case 2: return roundTrip<Writer, Reader, gentest::Scalars>(bytes, cut);
    default: return roundTrip<Writer, Reader, gentest::Wide>(bytes, cut);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Nested records recurse on the stack: keep the allowance well inside it.
  static flags::ScopedFlag depth(flags::tarn_protocol_max_depth(), 500);
  const std::uint8_t control = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = bytes.empty() ? 0 : (control >> 3) % (bytes.size() + 1);
  try {
    if (control & 1) pick<BinaryWireWriter, BinaryWireReader>((control >> 1) & 3, bytes, cut);
    else pick<CompactWireWriter, CompactWireReader>((control >> 1) & 3, bytes, cut);
  } catch (const protocol::RpcProtocolError&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
