// Encoder speed and ratio on a local corpus: brisk at level 1 and at the
// negative levels against zlib -1 and lz4, incompressible data against
// memcpy, and the per-frame cost of RPC-sized payloads (100 B to 64 KiB)
// against zlib's reset + deflate. Each case runs five repetitions,
// interleaved in random order, and the ratios printed after the runs compare
// the fastest repetitions' CPU times; timings are never asserted.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "fastest_runs.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Sample {
  std::string name;
  Bytes data;
};

std::vector<Sample>& samples() {
  static std::vector<Sample> s = [] {
    std::vector<Sample> out;
    Bytes source = brisk_test::local_corpus(QLIX_SOURCE_DIR, 8 << 20);
    out.push_back({"source", source});
    out.push_back({"text", brisk_test::text_like(4 << 20, 1)});
    out.push_back({"records", brisk_test::records_like(4 << 20, 2)});
    out.push_back({"noise", brisk_test::random_bytes(4 << 20, 3)});
    return out;
  }();
  return s;
}

std::map<std::string, double> g_ratio;  // compressed ratio by benchmark name, from the "ratio" counter

void BM_brisk(benchmark::State& state, const Sample* s, int level) {
  brisk::BRISK_Compressor* ctx = brisk::BRISK_createCompressor();
  Bytes out(brisk::BRISK_compressBound(s->data.size()));
  std::size_t n = 0;
  for (auto _ : state) {
    n = brisk::BRISK_compressWithCompressor(ctx, out.data(), out.size(), s->data.data(), s->data.size(), level);
    benchmark::DoNotOptimize(n);
  }
  brisk::BRISK_freeCompressor(ctx);
  if (brisk::BRISK_isError(n)) state.SkipWithError("compression failed");
  state.counters["ratio"] = static_cast<double>(s->data.size()) / static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->data.size()));
}

void BM_zlib1(benchmark::State& state, const Sample* s) {
  uLongf cap = compressBound(static_cast<uLong>(s->data.size()));
  Bytes out(cap);
  uLongf n = 0;
  for (auto _ : state) {
    n = cap;
    compress2(out.data(), &n, s->data.data(), static_cast<uLong>(s->data.size()), 1);
    benchmark::DoNotOptimize(n);
  }
  state.counters["ratio"] = static_cast<double>(s->data.size()) / static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->data.size()));
}

void BM_lz4(benchmark::State& state, const Sample* s) {
  Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(s->data.size()))));
  int n = 0;
  for (auto _ : state) {
    n = LZ4_compress_default(reinterpret_cast<const char*>(s->data.data()), reinterpret_cast<char*>(out.data()),
                             static_cast<int>(s->data.size()), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  state.counters["ratio"] = static_cast<double>(s->data.size()) / static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->data.size()));
}

void BM_memcpy(benchmark::State& state, const Sample* s) {
  Bytes out(s->data.size());
  for (auto _ : state) {
    std::memcpy(out.data(), s->data.data(), s->data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->data.size()));
}

// Payloads: consecutive slices of the source sample.
void BM_brisk_payload(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes& src = samples()[0].data;
  brisk::BRISK_Compressor* ctx = brisk::BRISK_createCompressor();
  brisk::BRISK_Compressor_setParameter(ctx, brisk::BRISK_cParameter::compression_level, 1);
  Bytes out(brisk::BRISK_compressBound(size));
  std::size_t offset = 0;
  std::size_t produced = 0;
  for (auto _ : state) {
    if (offset + size > src.size()) offset = 0;
    produced += brisk::BRISK_compress2(ctx, out.data(), out.size(), src.data() + offset, size);
    offset += size;
  }
  brisk::BRISK_freeCompressor(ctx);
  state.counters["ratio"] = static_cast<double>(state.iterations() * size) / static_cast<double>(produced);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_zlib_payload(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes& src = samples()[0].data;
  z_stream z{};
  deflateInit(&z, 1);
  Bytes out(compressBound(static_cast<uLong>(size)) + 64);
  std::size_t offset = 0;
  std::size_t produced = 0;
  for (auto _ : state) {
    if (offset + size > src.size()) offset = 0;
    deflateReset(&z);
    z.next_in = const_cast<Bytef*>(src.data() + offset);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    produced += out.size() - z.avail_out;
    offset += size;
  }
  deflateEnd(&z);
  state.counters["ratio"] = static_cast<double>(state.iterations() * size) / static_cast<double>(produced);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Keeps the compressed ratio each case reports beside its fastest time.
class RatioReporter : public brisk_bench::FastestReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (auto it = r.counters.find("ratio"); it != r.counters.end()) g_ratio[brisk_bench::case_name(r)] = it->second.value;
    }
    FastestReporter::ReportRuns(runs);
  }
  // Speed of ours relative to the peer's on the same bytes (>1: ours is faster).
  double speed(const std::string& ours, const std::string& peer) const {
    const double t = time(ours);
    return t == 0 ? 0.0 : time(peer) / t;
  }
};

double get(const std::map<std::string, double>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? 0.0 : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  for (Sample& s : samples()) {
    if (s.name == "noise") {
      brisk_bench::register_case("memcpy/" + s.name, BM_memcpy, &s);
      brisk_bench::register_case("brisk_l1/" + s.name, BM_brisk, &s, 1);
      continue;
    }
    brisk_bench::register_case("zlib_1/" + s.name, BM_zlib1, &s);
    brisk_bench::register_case("lz4/" + s.name, BM_lz4, &s);
    for (int level : {1, -1, -5, -7}) {
      brisk_bench::register_case("brisk_l" + std::to_string(level) + "/" + s.name, BM_brisk, &s, level);
    }
  }
  for (auto* b : {brisk_bench::register_case("brisk_payload", BM_brisk_payload),
                  brisk_bench::register_case("zlib_payload", BM_zlib_payload)}) {
    b->Arg(100)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);
  }
  std::vector<char*> args = brisk_bench::interleaved_args(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nspeed ratios, fastest repetitions in CPU time (brisk MB/s over the peer's; >1 is faster) and compression ratios\n");
  std::printf("%-8s %-6s %12s %12s %12s %12s\n", "sample", "level", "vs zlib -1", "vs lz4", "ratio", "zlib/lz4");
  for (const Sample& s : samples()) {
    if (s.name == "noise") continue;
    for (int level : {1, -1, -5, -7}) {
      const std::string ours = "brisk_l" + std::to_string(level) + "/" + s.name;
      std::printf("%-8s %-6d %12.2f %12.2f %12.3f %6.3f/%-5.3f\n", s.name.c_str(), level,
                  reporter.speed(ours, "zlib_1/" + s.name), reporter.speed(ours, "lz4/" + s.name),
                  get(g_ratio, ours), get(g_ratio, "zlib_1/" + s.name), get(g_ratio, "lz4/" + s.name));
    }
  }
  std::printf("noise: brisk level 1 at %.2f of memcpy's speed\n",
              reporter.speed("brisk_l1/noise", "memcpy/noise"));
  std::printf("payload  per-frame speed vs zlib reset+deflate   ratio brisk/zlib\n");
  for (int size : {100, 1024, 4096, 16384, 65536}) {
    const std::string arg = "/" + std::to_string(size);
    std::printf("%7d B %12.2f %20.3f/%.3f\n", size,
                reporter.speed("brisk_payload" + arg, "zlib_payload" + arg),
                get(g_ratio, "brisk_payload" + arg), get(g_ratio, "zlib_payload" + arg));
  }
  benchmark::Shutdown();
  return 0;
}
