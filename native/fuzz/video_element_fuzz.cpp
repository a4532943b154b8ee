// Stream element decoding on arbitrary bytes: the first byte picks the
// protocol (even Compact, odd Binary), the rest is the element. Checked: the
// bytes in one piece and cut into one-byte links decode alike (or both
// fail), and a decoded packet written again decodes to itself.
#include "TessarineNative/service/DeviceServiceWire.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace {

std::unique_ptr<drosk::IoChunk> split(const std::string& data) {
  std::unique_ptr<drosk::IoChunk> head = drosk::IoChunk::create(0);
  for (char c : data) head->appendToChain(drosk::IoChunk::copyBuffer(std::string(1, c)));
  return head;
}

template <class Decode>
auto attempt(Decode&& decode) -> std::optional<decltype(decode())> {
  try {
    return decode();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::uint16_t protocol = data[0] % 2 == 0 ? tessarine::kCompactProtocol : tessarine::kBinaryProtocol;
  const std::string element(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = drosk::IoChunk::copyBuffer(element);
  const auto pieces = split(element);

  const auto a = attempt([&] { return tessarine::decodeVideoElement(protocol, whole.get()); });
  const auto b = attempt([&] { return tessarine::decodeVideoElement(protocol, pieces.get()); });
  if (a.has_value() != b.has_value()) std::abort();
  if (a) {
    if (!(*a == *b) || a->__tarngen_isset_timestampInNanoseconds() != b->__tarngen_isset_timestampInNanoseconds() ||
        a->__tarngen_isset_data() != b->__tarngen_isset_data()) std::abort();
    const std::string again = tessarine::encodeVideoElement(protocol, *a);
    if (!(tessarine::decodeVideoElement(protocol, drosk::IoChunk::copyBuffer(again).get()) == *a)) std::abort();
  }
  const auto t1 = attempt([&] { return tessarine::decodeTraceElement(protocol, whole.get()); });
  const auto t2 = attempt([&] { return tessarine::decodeTraceElement(protocol, pieces.get()); });
  if (t1.has_value() != t2.has_value() || (t1 && *t1 != *t2)) std::abort();
  return 0;
}
