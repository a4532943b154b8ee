// Multithreaded compression: frames of 1 to 8 workers against xz with 8
// threads (liblzma's multithreaded encoder, preset 1) and, when the program
// is installed, pigz -p 8, on 48 MiB of the local corpus and generated
// records. Prints every run's time and compressed size, and the time
// ratios of the peers against 8 workers. Then long-distance matching on
// 96 MiB whose second part repeats content 64 MiB back: brisk with and
// without it for 0 (one thread) to 8 workers, and xz with 8 threads, with
// the compression ratio of each run.
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "../peer_ratios.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes& input() {
  static const Bytes data = [] {
    Bytes corpus = brisk_test::local_corpus(QLIX_SOURCE_DIR, 8u << 20);
    const Bytes records = brisk_test::records_like(8u << 20, 3);
    corpus.insert(corpus.end(), records.begin(), records.end());
    Bytes out;
    while (out.size() < (48u << 20)) out.insert(out.end(), corpus.begin(), corpus.end());
    return out;
  }();
  return data;
}

// Compresses `src` with `z` in every iteration, frees `z` and reports the
// frame's size; returns it.
std::size_t compress_each_iteration(benchmark::State& state, brisk::BRISK_Compressor* z, const Bytes& src) {
  Bytes dst(brisk::BRISK_compressBound(src.size()));
  std::size_t n = 0;
  for (auto _ : state) {
    n = brisk::BRISK_compress2(z, dst.data(), dst.size(), src.data(), src.size());
    if (brisk::BRISK_isError(n)) state.SkipWithError(brisk::BRISK_getErrorName(n));
  }
  brisk::BRISK_freeCompressor(z);
  state.counters["compressed"] = static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
  return n;
}

void BM_brisk(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  brisk::BRISK_Compressor* z = brisk::BRISK_createCompressor();
  brisk::BRISK_Compressor_setParameter(z, brisk::BRISK_cParameter::compression_level, 3);
  brisk::BRISK_Compressor_setParameter(z, brisk::BRISK_cParameter::nb_workers, workers);
  compress_each_iteration(state, z, input());
}

// 64 MiB of random bytes, then its first 32 MiB again.
const Bytes& far_input() {
  static const Bytes data = [] {
    Bytes out = brisk_test::random_bytes(64u << 20, 9);
    out.insert(out.end(), out.begin(), out.begin() + (32u << 20));
    return out;
  }();
  return data;
}

// Arguments: workers, long matching (0 or 1).
void BM_brisk_far(benchmark::State& state) {
  const Bytes& src = far_input();
  brisk::BRISK_Compressor* z = brisk::BRISK_createCompressor();
  using brisk::BRISK_cParameter;
  brisk::BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, 3);
  brisk::BRISK_Compressor_setParameter(z, BRISK_cParameter::nb_workers, static_cast<int>(state.range(0)));
  brisk::BRISK_Compressor_setParameter(z, BRISK_cParameter::window_log, 27);
  brisk::BRISK_Compressor_setParameter(z, BRISK_cParameter::job_size, 4 << 20);
  brisk::BRISK_Compressor_setParameter(z, BRISK_cParameter::enable_long_distance_matching,
                                       state.range(1) != 0 ? 1 : 2);
  const std::size_t n = compress_each_iteration(state, z, src);
  state.counters["ratio"] = n != 0 ? static_cast<double>(src.size()) / static_cast<double>(n) : 0;
}

std::size_t xz_mt(const Bytes& src, Bytes& dst, std::uint32_t threads, benchmark::State& state) {
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_mt mt{};
  mt.threads = threads;
  mt.preset = 1;
  mt.check = LZMA_CHECK_CRC32;
  if (lzma_stream_encoder_mt(&strm, &mt) != LZMA_OK) state.SkipWithError("lzma init");
  strm.next_in = src.data();
  strm.avail_in = src.size();
  strm.next_out = dst.data();
  strm.avail_out = dst.size();
  while (lzma_code(&strm, LZMA_FINISH) == LZMA_OK) {
  }
  const std::size_t n = strm.total_out;
  lzma_end(&strm);
  return n;
}

void BM_xz_far(benchmark::State& state) {
  const Bytes& src = far_input();
  Bytes dst(lzma_stream_buffer_bound(src.size()));
  std::size_t n = 0;
  for (auto _ : state) n = xz_mt(src, dst, static_cast<std::uint32_t>(state.range(0)), state);
  state.counters["compressed"] = static_cast<double>(n);
  state.counters["ratio"] = n != 0 ? static_cast<double>(src.size()) / static_cast<double>(n) : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

void BM_xz(benchmark::State& state) {
  const Bytes& src = input();
  Bytes dst(lzma_stream_buffer_bound(src.size()));
  std::size_t n = 0;
  for (auto _ : state) n = xz_mt(src, dst, static_cast<std::uint32_t>(state.range(0)), state);
  state.counters["compressed"] = static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

// The program reads the input from a file, so only its compression and
// process start are timed.
void BM_pigz(benchmark::State& state) {
  const Bytes& src = input();
  char path[] = "/tmp/brisk_mt_benchXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, src.data(), src.size()) != static_cast<ssize_t>(src.size())) {
    state.SkipWithError("temporary file");
    return;
  }
  close(fd);
  const std::string command = "pigz -1 -p " + std::to_string(state.range(0)) + " -c " + path + " | wc -c";
  double n = 0;
  for (auto _ : state) {
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%lf", &n) != 1) state.SkipWithError("pigz");
    if (p != nullptr) pclose(p);
  }
  unlink(path);
  state.counters["compressed"] = n;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

}  // namespace

int main(int argc, char** argv) {
  for (int workers = 1; workers <= 8; ++workers) {
    benchmark::RegisterBenchmark("mt/brisk", BM_brisk)->Arg(workers)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("mt/xz", BM_xz)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
  if (std::system("command -v pigz > /dev/null 2>&1") == 0) {
    benchmark::RegisterBenchmark("mt/pigz", BM_pigz)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  for (int workers : {0, 1, 2, 4, 8}) {
    for (int ldm : {0, 1}) {
      benchmark::RegisterBenchmark("far/brisk", BM_brisk_far)
          ->Args({workers, ldm})
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("far/xz", BM_xz_far)->Args({8, 1})->UseRealTime()->Unit(benchmark::kMillisecond);
  PeerRatioReporter reporter("brisk");
  run_benchmarks_with_ratios(argc, argv, reporter);
  return 0;
}
