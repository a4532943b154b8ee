// Hostile compressed input through the chain layer: uncompression stays
// within its limit and fails only by exception; whatever compresses comes
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "drosk/compression/Codec.h"
#include "drosk/compression/Zlib.h"

using namespace drosk;
using namespace drosk::compression;

namespace {
constexpr std::uint64_t kLimit = 1 << 20;

// The empty head gives a valid chain even for n == 0. Pieces must stay in input order, since the
// round trip is compared with the flat bytes; n = 10 with piece = 4 appends 4, 4 and 2 bytes. A
// piece of 0 would never end the loop.
std::unique_ptr<IoChunk> chainOf(const std::uint8_t* p, std::size_t n, std::size_t piece) {
  auto head = IoChunk::create(0);
  for (std::size_t at = 0; at < n; at += piece)
    head->appendToChain(IoChunk::copyBuffer(p + at, std::min(piece, n - at)));
  return head;
}

std::unique_ptr<Codec> codecFor(std::uint8_t selector) {
  switch (selector % 3) {
    case 0: return std::make_unique<ZlibStreamCodec>(CodecType::Zlib);
    case 1: return std::make_unique<ZlibStreamCodec>(CodecType::Gzip);
    default: {
      std::vector<std::unique_ptr<Codec>> candidates;
      candidates.push_back(std::make_unique<ZlibStreamCodec>(CodecType::Gzip));
      candidates.push_back(std::make_unique<ZlibStreamCodec>(CodecType::Zlib));
      return std::make_unique<AutoDetectCodec>(std::move(candidates));
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto codec = codecFor(data[0]);
  codec->setUncompressedLimit(kLimit);
  // The range is 1 to 64, never 0; a byte of 64 gives 1.
  const std::size_t piece = 1 + data[1] % 64;
  auto input = chainOf(data + 2, size - 2, piece);
  try {
    auto out = codec->uncompress(input.get());
    // An abort is not an exception, so the handler below cannot swallow it, while a rejected input
    // simply moves on to the round trip.
    if (out->computeChainDataLength() > kLimit) std::abort();
  } catch (const std::exception&) {
  }
  if (data[0] % 3 == 2) return 0;
  // No try block surrounds the round trip: an exception here ends the process and so counts as a
  // failure.
  auto packed = codec->compress(input.get());
  auto back = codec->uncompress(packed.get(), size - 2);
  // Comparing with the raw bytes, not the chain, also catches a codec that changed its input.
  if (back->to<std::string>() != std::string(reinterpret_cast<const char*>(data + 2), size - 2)) std::abort();
  return 0;
}
