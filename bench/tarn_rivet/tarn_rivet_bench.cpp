// The receive path of a Rivet connection: a stream of PAYLOAD frames of 1 to
// 64 KiB read through the frame parser (each mode) in 64 KiB socket reads,
// every frame cut into a PayloadFrame record, against memcpy of the same
// bytes into the same reads, the cost the socket read itself has. Named
// "receive/<implementation>/<payload bytes>"; the ratios printed at the end
// are memcpy's time over ours (below 1: the parser costs more than the copy).
#include <benchmark/benchmark.h>

#include "../peer_ratios.h"

#include <cstring>
#include <string>
#include <vector>

#include "drosk/memory/GuardedDestruction.h"
#include "tarn/rivet/framing/Frames.h"
#include "tarn/rivet/framing/Parser.h"

namespace {

using namespace tarn::rivet;

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kStreamBytes = 4 * 1024 * 1024;

// About kStreamBytes of PAYLOAD frames with 16 bytes of metadata and
// `payload` bytes of data each.
std::string makeStream(std::size_t payload, std::size_t* frames) {
  std::string stream;
  *frames = 0;
  for (std::uint32_t id = 1; stream.size() < kStreamBytes; id += 2) {
    auto metadata = drosk::IoChunk::copyBuffer(std::string(16, 'm'));
    auto data = drosk::IoChunk::copyBuffer(std::string(payload, 'd'));
    auto frame = PayloadFrame(StreamId(id), Flags().next(true),
                              Payload::makeFromMetadataAndData(std::move(metadata), std::move(data)))
                     .serialize();
    stream += frame->to<std::string>();
    ++*frames;
  }
  return stream;
}

class CountingOwner : public drosk::GuardedDestruction {
 public:
  void handleFrame(std::unique_ptr<drosk::IoChunk> frame) {
    PayloadFrame payload(std::move(frame));
    bytes += payload.payload().dataSize();
    ++frames;
  }
  void close(drosk::exception_holder) { closed = true; }
  std::size_t bytes = 0;
  std::size_t frames = 0;
  bool closed = false;

 protected:
  void onDelayedDestroy(bool) override {}
};

void receive(benchmark::State& st, const char* mode) {
  std::size_t frames = 0;
  const std::string stream = makeStream(std::size_t(st.range(0)), &frames);
  for (auto _ : st) {
    CountingOwner owner;
    Parser<CountingOwner> parser(owner, mode);
    std::size_t at = 0;
    while (at < stream.size()) {
      void* buffer;
      std::size_t length;
      parser.getReadBuffer(&buffer, &length);
      const std::size_t n = std::min({length, kReadSize, stream.size() - at});
      std::memcpy(buffer, stream.data() + at, n);
      at += n;
      parser.readDataAvailable(n);
    }
    if (owner.frames != frames || owner.closed) st.SkipWithError("frames lost");
    benchmark::DoNotOptimize(owner.bytes);
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * stream.size()));
  st.SetItemsProcessed(std::int64_t(st.iterations() * frames));
}

void receive_memcpy(benchmark::State& st) {
  std::size_t frames = 0;
  const std::string stream = makeStream(std::size_t(st.range(0)), &frames);
  std::vector<char> read(kReadSize);
  for (auto _ : st) {
    for (std::size_t at = 0; at < stream.size(); at += kReadSize) {
      const std::size_t n = std::min(kReadSize, stream.size() - at);
      std::memcpy(read.data(), stream.data() + at, n);
      benchmark::ClobberMemory();
    }
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * stream.size()));
  st.SetItemsProcessed(std::int64_t(st.iterations() * frames));
}

void receive_rivet(benchmark::State& st) { receive(st, "strategy"); }
void receive_allocating(benchmark::State& st) { receive(st, "allocating"); }
void receive_aligned(benchmark::State& st) { receive(st, "aligned"); }

#define SIZES RangeMultiplier(4)->Range(1024, 64 * 1024)
BENCHMARK(receive_rivet)->Name("receive/rivet")->SIZES;
BENCHMARK(receive_allocating)->Name("receive/rivet_allocating")->SIZES;
BENCHMARK(receive_aligned)->Name("receive/rivet_aligned")->SIZES;
BENCHMARK(receive_memcpy)->Name("receive/memcpy")->SIZES;

}  // namespace

int main(int argc, char** argv) {
  PeerRatioReporter reporter("rivet");
  run_benchmarks_with_ratios(argc, argv, reporter);
  benchmark::Shutdown();
  return 0;
}
