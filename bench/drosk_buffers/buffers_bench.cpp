// Chained buffers against the plain ways of doing the same: create, clone and
// free against malloc with a shared_ptr, cursor reads across a chain against
// memcpy from one contiguous block. Each benchmark is "<case>/<impl>[/arg]";
// at the end each peer's time is printed relative to drosk's (above 1: drosk
// is faster).
#include <benchmark/benchmark.h>

#include "../peer_ratios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drosk/io/Cursor.h"
#include "drosk/io/IoChunk.h"

namespace {

using drosk::IoChunk;

void create_free_drosk(benchmark::State& st) {
  const auto n = std::size_t(st.range(0));
  for (auto _ : st) {
    auto b = IoChunk::create(n);
    benchmark::DoNotOptimize(b->writableData());
  }
}
void create_free_malloc_shared_ptr(benchmark::State& st) {
  const auto n = std::size_t(st.range(0));
  for (auto _ : st) {
    std::shared_ptr<std::uint8_t> b(static_cast<std::uint8_t*>(std::malloc(n)), std::free);
    benchmark::DoNotOptimize(b.get());
  }
}

void clone_free_drosk(benchmark::State& st) {
  auto b = IoChunk::create(std::size_t(st.range(0)));
  for (auto _ : st) {
    auto c = b->cloneOne();
    benchmark::DoNotOptimize(c->data());
  }
}
void clone_free_malloc_shared_ptr(benchmark::State& st) {
  std::shared_ptr<std::uint8_t> b(static_cast<std::uint8_t*>(std::malloc(std::size_t(st.range(0)))), std::free);
  for (auto _ : st) {
    // What a clone holds: the shared block and its own window on it.
    auto c = std::make_unique<std::pair<std::shared_ptr<std::uint8_t>, std::size_t>>(b, 0);
    benchmark::DoNotOptimize(c->first.get());
  }
}

constexpr std::size_t kStream = 1 << 20;
constexpr std::size_t kElement = 4096;

std::unique_ptr<IoChunk> makeChain() {
  std::string bytes(kStream, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31);
  std::unique_ptr<IoChunk> head;
  for (std::size_t at = 0; at < kStream; at += kElement) {
    auto one = IoChunk::copyBuffer(bytes.data() + at, kElement);
    if (head) head->appendToChain(std::move(one));
    else head = std::move(one);
  }
  return head;
}
const std::unique_ptr<IoChunk> kChain = makeChain();
const std::string kFlat = kChain->to<std::string>();

void read8_drosk(benchmark::State& st) {
  for (auto _ : st) {
    drosk::io::Cursor c(kChain.get());
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kStream / 8; ++i) sum += c.read<std::uint64_t>();
    benchmark::DoNotOptimize(sum);
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * kStream));
}
void read8_memcpy(benchmark::State& st) {
  for (auto _ : st) {
    const char* p = kFlat.data();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kStream / 8; ++i) {
      std::uint64_t v;
      std::memcpy(&v, p + 8 * i, 8);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * kStream));
}

// Blocks that straddle element boundaries (the chain's elements are 4096).
void pull_drosk(benchmark::State& st) {
  const auto block = std::size_t(st.range(0));
  std::vector<char> out(block);
  for (auto _ : st) {
    drosk::io::Cursor c(kChain.get());
    while (c.pullAtMost(out.data(), block) == block) benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * kStream));
}
void pull_memcpy(benchmark::State& st) {
  const auto block = std::size_t(st.range(0));
  std::vector<char> out(block);
  for (auto _ : st) {
    for (std::size_t at = 0; at + block <= kStream; at += block) {
      std::memcpy(out.data(), kFlat.data() + at, block);
      benchmark::DoNotOptimize(out.data());
    }
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * kStream));
}

}  // namespace

BENCHMARK(create_free_drosk)->Name("create_free/drosk")->Arg(256)->Arg(4096);
BENCHMARK(create_free_malloc_shared_ptr)->Name("create_free/malloc_shared_ptr")->Arg(256)->Arg(4096);
BENCHMARK(clone_free_drosk)->Name("clone_free/drosk")->Arg(256)->Arg(4096);
BENCHMARK(clone_free_malloc_shared_ptr)->Name("clone_free/malloc_shared_ptr")->Arg(256)->Arg(4096);
BENCHMARK(read8_drosk)->Name("read8/drosk");
BENCHMARK(read8_memcpy)->Name("read8/memcpy");
BENCHMARK(pull_drosk)->Name("pull/drosk")->Arg(100)->Arg(3000);
BENCHMARK(pull_memcpy)->Name("pull/memcpy")->Arg(100)->Arg(3000);

int main(int argc, char** argv) {
  // Once a second thread has existed, the C++ library's shared_ptr counts
  // are atomic, as ours always are; a single-threaded process would let the
  // peer skip them.
  std::thread([] {}).join();
  PeerRatioReporter reporter("drosk");
  run_benchmarks_with_ratios(argc, argv, reporter);
  benchmark::Shutdown();
  return 0;
}
