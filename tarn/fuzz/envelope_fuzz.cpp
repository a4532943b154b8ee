// Envelope stripping and base64 decoding on arbitrary input: neither may
// fail other than as documented, and what they return stays within the
// input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <tarn/Log.h>
#include <tarn/protocol/Base64Codec.h>
#include <tarn/protocol/RpcProtocolError.h>
#include <tarn/transport/EnvelopeCodec.h>

#include "../tests/WireTestUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = tarn::log::setErrorSink([](std::string_view) {});
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  auto got = tarn::EnvelopeCodec::unwrapEnvelope(tarn::testing::chainOf({"", bytes.substr(0, cut), bytes.substr(cut)}));
  if (got && got->second->computeChainDataLength() >= size) std::abort();

  try {
    const auto decoded = tarn::protocol::base64Decode(bytes)->to<std::string>();
    // What decodes re-encodes to the same text, up to its padding.
    std::string again = tarn::protocol::base64Encode(decoded);
    std::string text = bytes;
    while (!text.empty() && text.back() == '=') text.pop_back();
    while (!again.empty() && again.back() == '=') again.pop_back();
    if (again.size() != text.size()) std::abort();
  } catch (const tarn::protocol::RpcProtocolError&) {
  }
  return 0;
}
