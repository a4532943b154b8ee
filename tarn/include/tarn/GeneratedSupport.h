// Routines generated readers and writers call for their string-list fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <tarn/protocol/Protocol.h>

namespace tarn::detail::pm {

// Up-front room reserved for a container read from the peer: the count is
// checked against the bytes left first, and the reservation is capped so a
// count of tiny encodings cannot make a large allocation of big elements;
// beyond the cap the vector grows as elements actually arrive.
inline constexpr std::uint32_t kMaxReserve = 1u << 16;

// Appends the list's strings to `out`. A list of another element type is
// skipped and `out` left alone. A count the input cannot hold is the
// truncated-data error before anything is reserved.
template <class Reader>
std::uint32_t readStringList(Reader& in, std::vector<std::string>& out) {
  const std::size_t start = in.cursor().getCurrentPosition();
  protocol::FieldTypeCode elem;
  std::uint32_t size;
  in.readListBegin(elem, size);
  if (elem == protocol::FieldTypeCode::String) {
    requireAvailable(in.cursor(), std::size_t(size) * Reader::kMinStringSize);
    out.reserve(out.size() + std::min(size, kMaxReserve));
    for (std::uint32_t i = 0; i < size; ++i) in.readString(out.emplace_back());
  } else {
    skip_n(in, size, {elem}, 0);
  }
  in.readListEnd();
  return std::uint32_t(in.cursor().getCurrentPosition() - start);
}

template <class Writer>
std::uint32_t writeStringList(Writer& out, const std::vector<std::string>& list) {
  if (list.size() > 0x7fffffffu) protocol::RpcProtocolError::throwExceededSizeLimit(list.size(), 0x7fffffffu);
  std::uint32_t n = out.writeListBegin(protocol::FieldTypeCode::String, std::uint32_t(list.size()));
  for (const auto& s : list) n += out.writeString(s);
  return n + out.writeListEnd();
}

}  // namespace tarn::detail::pm
