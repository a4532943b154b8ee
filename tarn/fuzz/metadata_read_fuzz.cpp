// The RPC metadata records read from arbitrary input in the three
// protocols. The first byte picks the record, the second the protocol (bit
// 0 Binary, bit 7 SimpleJSON, neither Compact) and where the rest is cut
// into a chain. Only the protocol's own errors may escape; the fast and the
// general header paths must agree; a record that reads must write bytes
// within its size bound that read back to the same record, and it must
// come back the same through SimpleJSON too.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/Flags.h>
#include <tarn/protocol/SimpleJSONProtocol.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

#include "../tests/RecordTestUtil.h"
#include "../tests/metadata/MetadataRecordList.h"

namespace {

using namespace tarn;

template <class Reader, class T>
std::optional<T> tryRead(const std::string& bytes, std::size_t cut, bool fast) {
  detail::generatedFastPath = fast;
  try {
    return testing::decodeRecord<Reader, T>({bytes.substr(0, cut), "", bytes.substr(cut)});
  } catch (const protocol::RpcProtocolError&) {
  } catch (const std::out_of_range&) {
  }
  return std::nullopt;
}

template <class T>
void throughJson(const T& value);

template <class Writer, class Reader, class T>
void roundTrip(const std::string& bytes, std::size_t cut) {
  const std::optional<T> fast = tryRead<Reader, T>(bytes, cut, true);
  const std::optional<T> general = tryRead<Reader, T>(bytes, cut, false);
  detail::generatedFastPath = true;
  if (fast.has_value() != general.has_value()) std::abort();
  if (!fast) return;
  if (!(*fast == *general)) std::abort();
  std::uint32_t written = 0;
  const std::string once = testing::encodeRecord<Writer>(*fast, &written);
  if (written != once.size()) std::abort();
  Writer w;
  if (fast->serializedSize(w) < once.size() || fast->serializedSizeZC(w) < once.size()) std::abort();
  std::size_t consumed = 0;
  const T again = testing::decodeRecord<Reader, T>({once}, &consumed);
  if (consumed != once.size() || !(again == *fast)) std::abort();
  throughJson(*fast);
}

// The record written in SimpleJSON reads back whole and equal.
template <class T>
void throughJson(const T& value) {
  const std::string text = testing::encodeRecord<SimpleJSONWireWriter>(value);
  std::size_t consumed = 0;
  const T back = testing::decodeRecord<SimpleJSONWireReader, T>({text}, &consumed);
  if (consumed != text.size() || !(back == value)) std::abort();
}

// SimpleJSON has no fast header path and no size bound of its own: a
// record that reads must write text that reads back to it.
template <class T>
void readJson(const std::string& bytes, std::size_t cut) {
  const std::optional<T> value = tryRead<SimpleJSONWireReader, T>(bytes, cut, true);
  detail::generatedFastPath = true;
  if (value) throughJson(*value);
}

template <class Writer, class Reader>
constexpr auto table() {
#define TARN_ROUND_TRIP(R) &roundTrip<Writer, Reader, R>,
  return std::array{TARN_METADATA_RECORDS(TARN_ROUND_TRIP)};
#undef TARN_ROUND_TRIP
}

constexpr auto jsonTable() {
#define TARN_READ_JSON(R) &readJson<R>,
  return std::array{TARN_METADATA_RECORDS(TARN_READ_JSON)};
#undef TARN_READ_JSON
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Nested records recurse on the stack: keep the allowance well inside it.
  static flags::ScopedFlag depth(flags::tarn_protocol_max_depth(), 500);
  static constexpr auto compact = table<CompactWireWriter, CompactWireReader>();
  static constexpr auto binary = table<BinaryWireWriter, BinaryWireReader>();
  const std::size_t record = data[0] % compact.size();
  const std::uint8_t control = data[1];
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  static constexpr auto json = jsonTable();
  const std::size_t cut = bytes.empty() ? 0 : ((control >> 1) & 0x3f) % (bytes.size() + 1);
  // Protocol errors are caught inside; anything else escaping is a finding.
  if (control & 0x80) json[record](bytes, cut);
  else (control & 1 ? binary : compact)[record](bytes, cut);
  return 0;
}
