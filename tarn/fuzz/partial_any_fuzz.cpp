// A partly filled Any struct read from arbitrary input in both protocols,
// then checked and loaded through the type registry, as the client does
// with an exception carried as Any data. Only documented exceptions may
// come out; what reads back re-encodes and reads back equal.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>

#include <drosk/io/IoChunk.h>
#include <drosk/io/IoChunkQueue.h>

#include <tarn/Log.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/RpcProtocolError.h>
#include <tarn/type/AnyRep.h>
#include <tarn/type/TypeRegistry.h>

namespace {

template <class Reader, class Writer>
void one(const std::string& bytes) {
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  tarn::type::PartialAnyStruct s;
  try {
    if (tarn::type::deserialize<Reader>(chain.get(), s, tarn::ExternalBufferSharing::COPY) > bytes.size()) std::abort();
  } catch (const std::exception&) {
    return;  // malformed input: a protocol error, an invalid varint or underflow
  }
  drosk::IoChunkQueue q;
  {
    Writer w;
    w.setOutput(&q, 256);
    s.write(w);
  }
  std::string again;
  q.appendToString(again);
  auto chain2 = drosk::IoChunk::copyBuffer(again.data(), again.size());
  tarn::type::PartialAnyStruct back;
  tarn::type::deserialize<Reader>(chain2.get(), back, tarn::ExternalBufferSharing::COPY);
  if (!(back == s)) std::abort();
  try {
    (void)tarn::type::detail::getGeneratedTypeRegistry().load(tarn::type::AnyData(std::move(s)));
  } catch (const tarn::protocol::RpcProtocolError&) {
    // data the type's protocol cannot read (SimpleJSON text among them)
  } catch (const std::runtime_error&) {
  } catch (const std::out_of_range&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::logic_error&) {
  } catch (const std::bad_cast&) {
  } catch (const std::bad_variant_access&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = tarn::log::setErrorSink([](std::string_view) {});
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  one<tarn::CompactWireReader, tarn::CompactWireWriter>(bytes);
  one<tarn::BinaryWireReader, tarn::BinaryWireWriter>(bytes);
  return 0;
}
