// Packing a request payload (the heartbeat's metadata in front of 4 KiB of
// arguments): into the arguments buffer's headroom, into a buffer of its
// own, and a plain memcpy of the same bytes into a ready buffer as the
// floor. Then the CRC32C of a 1 MiB chain of 4 KiB buffers next to a memcpy
// of 1 MiB. Prints the ratios at the end (below 1: ours is faster).
#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include <drosk/io/IoChunk.h>
#include <tarn/RequestMetadata.h>
#include <tarn/async/ClientExceptions.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/rivet/payload/PayloadSerializer.h>

#include "ratio_reporter.h"

namespace {

using tarn::rivet::DefaultPayloadSerializerStrategy;

// Size of the arguments in all three packing benchmarks, and the byte count behind their
// throughput, so their rates can be compared directly.
constexpr std::size_t kData = 4096;
constexpr std::size_t kHeadroom = 128;

// from_static() is given this object's address; at namespace scope it lives as long as the program
// does.
const tarn::MethodMetadata::Data kHeartbeat("heartbeat", tarn::FunctionQualifier::Unspecified,
                                            "example.org/tessarine_tarn/TessarineService",
                                            tarn::InteractionMethodPosition::None, "");

// Called once per benchmark, before the loop, so building the metadata is not part of the packing
// time.
tarn::RequestRpcMetadata heartbeat() {
  tarn::transport::RpcHeader header;
  return tarn::detail::makeRequestRpcMetadata(tarn::RpcOptions(), tarn::RpcKind(0),
                                              tarn::MethodMetadata::from_static(&kHeartbeat), 60000, {}, false, 0,
                                              header, nullptr, false);
}

// Gives a packed buffer back its arguments-only shape for the next round.
void resetArguments(drosk::IoChunk& b, std::size_t headroom) {
  // The order matters: the buffer is emptied, then room is asked for in front and behind, and only
  // then is the space behind claimed as data. No argument bytes are written here; the caller fills
  // them once.
  b.clear();
  b.reserve(headroom, kData);
  b.append(kData);
}

// One buffer goes round: it is moved into finalizePayload(), comes back through moveBuffer() and
// is reset for the next pass. data is therefore empty in between and must be refilled before the
// iteration ends.
void BM_PackHeadroom(benchmark::State& state) {
  const auto md = heartbeat();
  // 128 + 4096 = 4224 bytes, enough for the headroom and the arguments together.
  auto data = drosk::IoChunk::create(kHeadroom + kData);
  resetArguments(*data, kHeadroom);
  std::memset(data->writableData(), 'a', kData);
  for (auto _ : state) {
    auto payload = DefaultPayloadSerializerStrategy::finalizePayload(std::move(data), &md, {}, false, nullptr);
    // Read before moveBuffer() takes the buffer out of the payload.
    benchmark::DoNotOptimize(payload.metadataSize());
    data = payload.moveBuffer();
    // Runs inside the loop, so the reset is counted in the packing time.
    resetArguments(*data, kHeadroom);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kData));
}

// Each pass makes a new copy of the arguments, so the time covers that copy and its buffer as well
// as the packing.
void BM_PackWithoutHeadroom(benchmark::State& state) {
  const auto md = heartbeat();
  const std::string bytes(kData, 'a');
  for (auto _ : state) {
    auto payload =
        DefaultPayloadSerializerStrategy::finalizePayload(drosk::IoChunk::copyBuffer(bytes), &md, {}, false, nullptr);
    benchmark::DoNotOptimize(payload.metadataSize());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kData));
}

void BM_MemcpyPayload(benchmark::State& state) {
  // The length is given because the literal has zero bytes inside it: without the 20, the string
  // would end at the first one, after 14 bytes.
  const std::string metadata("\x15\x04\x18\x09heartbeat\x15\x00\x25\xc0\xa9\x07\x00", 20);
  const std::string bytes(kData, 'a');
  // Allocated once at 20 + 4096 = 4116 bytes, so the loop does nothing but the two copies.
  std::string out(metadata.size() + kData, '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), metadata.data(), metadata.size());
    std::memcpy(out.data() + metadata.size(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat memory as observed, so it can't drop the copies as dead stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kData));
}

constexpr std::size_t kChain = 1 << 20;
constexpr std::size_t kPiece = 4096;

// 1 MiB in pieces of 4096 bytes makes 256 buffers, built before the timing starts.
void BM_Crc32cChain(benchmark::State& state) {
  const std::string piece(kPiece, 'q');
  auto chain = drosk::IoChunk::copyBuffer(piece);
  // Starts at kPiece because the head already holds the first piece; 255 more are appended. kChain
  // has to stay a multiple of kPiece, or the chain would be longer than the byte count reported
  // below.
  for (std::size_t n = kPiece; n < kChain; n += kPiece) chain->appendToChain(drosk::IoChunk::copyBuffer(piece));
  for (auto _ : state) benchmark::DoNotOptimize(tarn::checksum::crc32c(*chain));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kChain));
}

// Source and destination are each one contiguous block, so unlike the checksum this has no chain
// to walk.
void BM_Memcpy1MiB(benchmark::State& state) {
  const std::string src(kChain, 'q');
  std::string dst(kChain, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kChain);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kChain));
}

BENCHMARK(BM_PackHeadroom);
BENCHMARK(BM_PackWithoutHeadroom);
BENCHMARK(BM_MemcpyPayload);
BENCHMARK(BM_Crc32cChain);
BENCHMARK(BM_Memcpy1MiB);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The strings must match the functions registered above. The middle pair sets two of our own
  // paths against each other: below 1 means that headroom saves time.
  reporter.print_time_ratios({
      {"BM_PackHeadroom", "BM_MemcpyPayload"},
      {"BM_PackHeadroom", "BM_PackWithoutHeadroom"},
      {"BM_Crc32cChain", "BM_Memcpy1MiB"},
  });
  benchmark::Shutdown();
  return 0;
}
