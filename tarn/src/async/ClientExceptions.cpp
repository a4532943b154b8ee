/*
 * Rebuilds a typed exception from reply headers, throws plain application errors, and computes a
 * CRC32C over a chunk chain.
 */
#include "tarn/async/ClientExceptions.h"

#include "drosk/hash/Checksum.h"
#include "tarn/RpcAppError.h"
#include "tarn/protocol/Base64Codec.h"
#include "tarn/type/AnyRep.h"
#include "tarn/type/Protocol.h"
#include "tarn/type/Tag.h"
#include "tarn/type/Type.h"
#include "tarn/type/TypeRegistry.h"

namespace tarn::detail::ac {

void throw_app_exn(const char* message) { throw RpcAppError(RpcAppError::UNKNOWN, std::string(message)); }

// Needs both headers: one names the exception type, the other holds its base64 Compact encoding.
// An empty holder means that no exception could be extracted.
drosk::exception_holder try_extract_any_exception(const std::unordered_map<std::string, std::string>& headers) noexcept {
  auto typeName = headers.find("anyext");
  if (typeName == headers.end()) return {};
  auto value = headers.find("anyex");
  if (value == headers.end()) return {};
  try {
    const type::Protocol& compact = type::Protocol::get<type::StandardProtocol::Compact>();
    auto data = protocol::base64Decode(value->second);
    type::PartialAnyStruct any(type::Type(type::Type::makeNamed<type::exception_c>(typeName->second)), compact,
                               data ? data->cloneCoalescedAsValue() : drosk::IoChunk());
    auto loaded = type::detail::getGeneratedTypeRegistry().load(type::AnyData(std::move(any)));
    return loaded.data().asExceptionHolder();
  } catch (...) {
    return {};
  }
}

}  // namespace tarn::detail::ac

namespace tarn::checksum {

std::uint32_t crc32c(const drosk::IoChunk& chain, std::uint64_t skip) noexcept {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (auto range : chain) {
    // Ranges that lie wholly inside the skipped prefix are dropped. With skip 5 and ranges of 4
    // and 10 bytes, the first leaves skip at 1 and the second contributes its last 9 bytes.
    if (skip >= range.size()) {
      skip -= range.size();
      continue;
    }
    crc = drosk::crc32c(range.data() + skip, range.size() - skip, crc);
    skip = 0;
  }
  return crc;
}

}  // namespace tarn::checksum
