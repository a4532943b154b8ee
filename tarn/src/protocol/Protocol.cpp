#include <tarn/protocol/Protocol.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <gflags/gflags.h>
#include "drosk/system/MakeAtLoad.h"

namespace tarn {

namespace flags {

namespace {
constexpr const char* kMaxDepthHelp = "How many nested struct/list/set/map are allowed";
constexpr const char* kStringLimitHelp = "Limit on string size when deserializing tarn, 0 is no limit";
constexpr const char* kContainerLimitHelp = "Limit on container size when deserializing tarn, 0 is no limit";
}  // namespace

}  // namespace flags
}  // namespace tarn

DEFINE_int32(tarn_protocol_max_depth, 12000, tarn::flags::kMaxDepthHelp);
DEFINE_int32(tarn_protocol_reader_string_limit, 0, tarn::flags::kStringLimitHelp);
DEFINE_int32(tarn_protocol_reader_container_limit, 0, tarn::flags::kContainerLimitHelp);

namespace tarn {
namespace flags {

ProtocolFlag& tarn_protocol_max_depth() noexcept {
  static ProtocolFlag f{"tarn_protocol_max_depth", kMaxDepthHelp, &FLAGS_tarn_protocol_max_depth};
  return f;
}
DROSK_MAKE_AT_LOAD(tarn_protocol_max_depth());
ProtocolFlag& tarn_protocol_reader_string_limit() noexcept {
  static ProtocolFlag f{"tarn_protocol_reader_string_limit", kStringLimitHelp, &FLAGS_tarn_protocol_reader_string_limit};
  return f;
}
DROSK_MAKE_AT_LOAD(tarn_protocol_reader_string_limit());
ProtocolFlag& tarn_protocol_reader_container_limit() noexcept {
  static ProtocolFlag f{"tarn_protocol_reader_container_limit", kContainerLimitHelp,
                        &FLAGS_tarn_protocol_reader_container_limit};
  return f;
}
DROSK_MAKE_AT_LOAD(tarn_protocol_reader_container_limit());

}  // namespace flags

const char* RpcLibraryError::what() const noexcept {
  return message_.empty() ? "RpcLibraryError without a message." : message_.c_str();
}

namespace protocol {

const char* RpcProtocolError::what() const noexcept {
  if (!message_.empty()) return message_.c_str();
  static constexpr const char* kTexts[] = {
      "RpcProtocolError: Unknown protocol exception", "RpcProtocolError: Invalid data",
      "RpcProtocolError: Negative size",              "RpcProtocolError: Exceeded size limit",
      "RpcProtocolError: Invalid version",            "RpcProtocolError: Not implemented",
      "RpcProtocolError: Missing required field",     "RpcProtocolError: Checksum mismatch",
      "RpcProtocolError: Exceeded depth limit",
  };
  if (kind_ < 0 || kind_ > 8) return "RpcProtocolError: (Invalid exception type)";
  return kTexts[kind_];
}

void RpcProtocolError::throwUnionMissingStop() {
  throw RpcProtocolError(INVALID_DATA, "missing stop marker to terminate a union");
}
void RpcProtocolError::throwReportedTypeMismatch() {
  throw RpcProtocolError(INVALID_DATA, "The reported type of tarn element does not match the serialized type");
}
void RpcProtocolError::throwNegativeSize() { throw RpcProtocolError(NEGATIVE_SIZE); }
void RpcProtocolError::throwExceededDepthLimit() { throw RpcProtocolError(DEPTH_LIMIT); }
void RpcProtocolError::throwExceededSizeLimit() { throw RpcProtocolError(SIZE_LIMIT); }
void RpcProtocolError::throwExceededSizeLimit(std::size_t size, std::size_t limit) {
  throw RpcProtocolError(SIZE_LIMIT, fmt::format("RpcProtocolError: {} exceeds size limit {}", size, limit));
}
void RpcProtocolError::throwMissingRequiredField(std::string_view field, std::string_view structName) {
  throw RpcProtocolError(MISSING_REQUIRED,
                         fmt::format("Required field '{}' was not found in serialized data! Struct: {}", field,
                                     structName));
}
void RpcProtocolError::throwBoolValueOutOfRange(std::uint8_t value) {
  throw RpcProtocolError(
      INVALID_DATA,
      fmt::format("Attempt to interpret value {} as bool, probably the data is corrupted", unsigned(value)));
}
void RpcProtocolError::throwInvalidSkipType(std::uint8_t type) {
  throw RpcProtocolError(INVALID_DATA,
                         fmt::format("Encountered invalid field/element type ({}) during skipping", unsigned(type)));
}
void RpcProtocolError::throwInvalidFieldData() {
  throw RpcProtocolError(INVALID_DATA, "The field stream contains corrupted data");
}
void RpcProtocolError::throwTruncatedData() {
  throw RpcProtocolError(INVALID_DATA,
                         "Not enough bytes to read the entire message, the data appears to be truncated");
}

}  // namespace protocol

namespace util::detail {
void throwInvalidVarint() { throw std::out_of_range("invalid varint read"); }
}  // namespace util::detail

namespace detail {

const drosk::IoChunk& noInput() noexcept {
  static const drosk::IoChunk empty;
  return empty;
}
DROSK_MAKE_AT_LOAD(noInput());

void readStringBody(std::string& out, drosk::io::Cursor& in, std::uint32_t length) {
  if (length == 0) {
    out.clear();
    return;
  }
  requireAvailable(in, length);
  if (in.length() >= length) {
    out.assign(reinterpret_cast<const char*>(in.data()), length);
    in.skip(length);
    return;
  }
  out.resize(length);
  if (in.pullAtMost(out.data(), length) != length) {
    out.clear();
    protocol::RpcProtocolError::throwTruncatedData();
  }
}

}  // namespace detail

}  // namespace tarn
