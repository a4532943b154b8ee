// The client's reply and stream decoders on arbitrary peer bytes: whatever
// arrives, each returns a value or an error and never throws or stops the
// process. The first byte picks the decoder and the protocol, the second
// where the chain is cut.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <tarn/Log.h>
#include <tarn/async/GeneratedClient.h>
#include <tarn/rivet/payload/PayloadUnpack.h>

#include "../tests/WireTestUtil.h"

namespace {

using Item = tarn::detail::ap::StreamItemResult<std::string, tarn::type_class::binary>;

template <class Reader>
void decodeStream(int mode, std::unique_ptr<drosk::IoChunk> chain) {
  using tarn::detail::ap::decode_stream_element;
  using tarn::detail::ap::decode_stream_exception;
  drosk::exception_holder out;
  switch (mode) {
    case 0: {
      auto item = decode_stream_element<Reader, std::string, tarn::type_class::binary>(
          drosk::Try<tarn::StreamPayload>(tarn::StreamPayload(std::move(chain), {})));
      if (!item.hasValue() && !item.hasException()) std::abort();
      return;
    }
    case 1:
      out = decode_stream_exception<Reader, std::string, tarn::type_class::binary>(
          drosk::exception_holder(tarn::detail::EncodedError(std::move(chain))));
      break;
    case 2:
      out = decode_stream_exception<Reader, std::string, tarn::type_class::binary>(
          drosk::exception_holder(tarn::detail::EncodedStreamRpcError(std::move(chain))));
      break;
    default: {
      // Stream metadata read from the front, the rest as the error payload.
      tarn::StreamPayloadMetadata md;
      std::size_t used = 0;
      try {
        used = tarn::rivet::unpackCompact(md, chain.get());
      } catch (...) {
        return;
      }
      drosk::IoChunkQueue q;
      q.append(std::move(chain));
      q.trimStartAtMost(used);
      out = decode_stream_exception<Reader, std::string, tarn::type_class::binary>(drosk::exception_holder(
          tarn::detail::EncodedStreamError(tarn::StreamPayload(q.move(), std::move(md)))));
      break;
    }
  }
  if (!out) std::abort();  // an error always decodes to an error
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = tarn::log::setErrorSink([](std::string_view) {});
  (void)quiet;
  if (size < 2) return 0;
  const int mode = data[0] & 7;
  const bool binary = data[0] & 8;
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = data[1] % (bytes.size() + 1);
  auto chain = tarn::testing::chainOf({bytes.substr(0, cut), bytes.substr(cut)});

  if (mode >= 4) {
    // A whole reply as the channel receives it, enveloped.
    auto state = tarn::ClientReplyState::create(std::move(chain), nullptr, {}, tarn::kUnsetProtocolId);
    std::string value;
    Item result(&value);
    (void)tarn::detail::ac::processReply(state, result);
    return 0;
  }
  if (binary) decodeStream<tarn::BinaryWireReader>(mode, std::move(chain));
  else decodeStream<tarn::CompactWireReader>(mode, std::move(chain));
  return 0;
}
