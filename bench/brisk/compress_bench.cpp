// Encoder speed and ratio on a local corpus: brisk at level 1 and at the
// negative levels against zlib -1 and lz4, incompressible data against
// memcpy, the per-frame cost of RPC-sized payloads (100 B to 64 KiB)
// against zlib's reset + deflate, and the strongest levels (19 and 22)
// against xz -6/-9 and brotli 11, compressing and decompressing. Each case
// runs several repetitions, interleaved in random order, and the ratios
// printed after the runs compare the fastest repetitions' CPU times;
// timings are never asserted.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "fastest_runs.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Benchmark cases keep pointers to these objects, so a sample must stay where it is and unchanged
// from registration until the runs end.
struct Sample {
  std::string name;
  Bytes data;
};

// The list is built on the first call and handed out by reference, so the &s pointers taken in
// main stay valid for the whole process. Its order matters: the payload cases read samples()[0] as
// their source. The name "noise" matters too, because main compares against it to give that sample
// its own, smaller set of cases.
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

// RatioReporter fills this while the benchmarks run, and main reads it only afterwards. A later
// report under the same name replaces the earlier value.
std::map<std::string, double> g_ratio;  // compressed ratio by benchmark name, from the "ratio" counter

// The compressor and the output buffer are made before the timed loop, so their allocation is not
// measured and every iteration reuses them.
void BM_brisk(benchmark::State& state, const Sample* s, int level) {
  brisk::BRISK_Compressor* ctx = brisk::BRISK_createCompressor();
  Bytes out(brisk::BRISK_compressBound(s->data.size()));
  std::size_t n = 0;
  for (auto _ : state) {
    n = brisk::BRISK_compressWithCompressor(ctx, out.data(), out.size(), s->data.data(), s->data.size(), level);
    benchmark::DoNotOptimize(n);
  }
  // The context is freed before the result is checked, so the error path releases it as well. Only
  // the last iteration's n is examined.
  brisk::BRISK_freeCompressor(ctx);
  if (brisk::BRISK_isError(n)) state.SkipWithError("compression failed");
  // Original size over compressed size, so higher is better: 4194304 bytes packed into 1048576
  // give 4.0.
  state.counters["ratio"] = static_cast<double>(s->data.size()) / static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->data.size()));
}

// compress2 sets up and tears down its own deflate state, so that work is part of every timed
// iteration.
void BM_zlib1(benchmark::State& state, const Sample* s) {
  uLongf cap = compressBound(static_cast<uLong>(s->data.size()));
  Bytes out(cap);
  uLongf n = 0;
  for (auto _ : state) {
    // compress2 takes the buffer capacity in n and overwrites it with the size produced. Without
    // this reset the second iteration would offer only the first one's compressed size as room.
    n = cap;
    compress2(out.data(), &n, s->data.data(), static_cast<uLong>(s->data.size()), 1);
    benchmark::DoNotOptimize(n);
  }
  state.counters["ratio"] = static_cast<double>(s->data.size()) / static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->data.size()));
}

// LZ4 takes sizes as int, which limits a sample to what an int can hold; the few megabytes used
// here are far below that.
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
  // The payload size in bytes, from the Arg calls in main.
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes& src = samples()[0].data;
  brisk::BRISK_Compressor* ctx = brisk::BRISK_createCompressor();
  // BRISK_compress2 has no level argument, so the level is set once on the context, which then
  // serves all the payloads.
  brisk::BRISK_Compressor_setParameter(ctx, brisk::BRISK_cParameter::compression_level, 1);
  Bytes out(brisk::BRISK_compressBound(size));
  std::size_t offset = 0;
  std::size_t produced = 0;
  for (auto _ : state) {
    // Starts over when a full slice no longer fits, so each frame covers exactly size bytes and a
    // shorter tail is left unused. With 1024-byte payloads in a 2500-byte source, the offsets
    // would be 0, 1024, 0, 1024. The source must hold at least one payload.
    if (offset + size > src.size()) offset = 0;
    produced += brisk::BRISK_compress2(ctx, out.data(), out.size(), src.data() + offset, size);
    offset += size;
  }
  brisk::BRISK_freeCompressor(ctx);
  // Averaged over all slices compressed in the run, since produced adds up across iterations; one
  // slice alone would tell little about small payloads.
  state.counters["ratio"] = static_cast<double>(state.iterations() * size) / static_cast<double>(produced);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Walks the same slices as BM_brisk_payload with one z_stream. deflateReset begins a new stream
// but keeps the allocated state and the level, so the loop measures the cost per frame and not
// deflateInit.
void BM_zlib_payload(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes& src = samples()[0].data;
  z_stream z{};
  deflateInit(&z, 1);
  // The room beyond compressBound lets a single deflate call with Z_FINISH write the entire
  // stream; the loop makes no second call to drain leftovers.
  Bytes out(compressBound(static_cast<uLong>(size)) + 64);
  std::size_t offset = 0;
  std::size_t produced = 0;
  for (auto _ : state) {
    if (offset + size > src.size()) offset = 0;
    deflateReset(&z);
    // zlib declares next_in without const by default; deflate only reads from it.
    z.next_in = const_cast<Bytef*>(src.data() + offset);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // avail_out counts down as deflate writes, so the difference is the frame's size: a 200-byte
    // buffer with 140 bytes left holds a 60-byte frame.
    produced += out.size() - z.avail_out;
    offset += size;
  }
  deflateEnd(&z);
  state.counters["ratio"] = static_cast<double>(state.iterations() * size) / static_cast<double>(produced);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The strongest levels and their peers: one codec compresses a sample once
// (outside the timing) and the case times either direction.
enum class Direction { compress, decompress };

// Lets BM_strong drive different libraries through one whole-buffer interface. compress grows out
// to the library's bound and leaves it that long, so the caller must cut it to the returned size.
// decompress never resizes out and succeeds only if the output fills it exactly.
struct Codec {
  std::function<std::size_t(const Bytes& src, Bytes* out)> compress;  // size written, 0 on failure
  std::function<bool(const Bytes& packed, Bytes* out)> decompress;    // out is sized to the original
};

Codec brisk_codec(int level) {
  return {[level](const Bytes& src, Bytes* out) {
            out->resize(brisk::BRISK_compressBound(src.size()));
            const std::size_t n = brisk::BRISK_compress(out->data(), out->size(), src.data(), src.size(), level);
            // Errors come back inside the size_t result, so they are mapped to 0 here before a
            // caller could take one for a length.
            return brisk::BRISK_isError(n) ? std::size_t{0} : n;
          },
          [](const Bytes& packed, Bytes* out) {
            const std::size_t n = brisk::BRISK_decompress(out->data(), out->size(), packed.data(), packed.size());
            return !brisk::BRISK_isError(n) && n == out->size();
          }};
}

Codec xz_codec(std::uint32_t preset) {
  return {[preset](const Bytes& src, Bytes* out) {
            out->resize(lzma_stream_buffer_bound(src.size()));
            // liblzma writes from this position and advances it, so it must start at 0 and holds
            // the compressed size on success.
            std::size_t pos = 0;
            const lzma_ret r = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, src.data(), src.size(),
                                                       out->data(), &pos, out->size());
            return r == LZMA_OK ? pos : std::size_t{0};
          },
          [](const Bytes& packed, Bytes* out) {
            // The largest value turns the decoder's memory limit off, so a preset with a large
            // dictionary is not refused.
            std::uint64_t limit = UINT64_MAX;
            std::size_t in_pos = 0;
            std::size_t out_pos = 0;
            const lzma_ret r = lzma_stream_buffer_decode(&limit, 0, nullptr, packed.data(), &in_pos, packed.size(),
                                                         out->data(), &out_pos, out->size());
            return r == LZMA_OK && out_pos == out->size();
          }};
}

Codec brotli_codec(int quality) {
  return {[quality](const Bytes& src, Bytes* out) {
            // Passed in as the capacity and returned as the compressed size, hence a variable
            // separate from out's length.
            std::size_t n = BrotliEncoderMaxCompressedSize(src.size());
            out->resize(n);
            const bool ok = BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, src.size(),
                                                  src.data(), &n, out->data()) == BROTLI_TRUE;
            return ok ? n : std::size_t{0};
          },
          [](const Bytes& packed, Bytes* out) {
            std::size_t n = out->size();
            return BrotliDecoderDecompress(packed.size(), packed.data(), &n, out->data()) ==
                       BROTLI_DECODER_RESULT_SUCCESS &&
                   n == out->size();
          }};
}

// Runs once per repetition, for either direction. Work that is not to be timed, including the
// first compression of a pair, happens before the loop.
void BM_strong(benchmark::State& state, const Sample* s, const Codec* codec, Direction dir) {
  // Each pair's frame is made and checked once, for all its repetitions.
  static std::map<std::pair<const Sample*, const Codec*>, Bytes> made;
  // Serves as the target of the round-trip check and later of the timed decompression; both need
  // it at the original size beforehand.
  Bytes back(s->data.size());
  // The key is a pair of addresses, so the sample and the codec must not move between cases. The
  // compress and decompress cases of a pair share one entry, and whichever runs first creates it.
  auto it = made.find({s, codec});
  if (it == made.end()) {
    Bytes packed;
    const std::size_t n = codec->compress(s->data, &packed);
    packed.resize(n);
    // A failure is remembered as an empty frame, so later repetitions are skipped without
    // repeating a compression that may take seconds.
    if (n == 0 || !codec->decompress(packed, &back) || back != s->data) packed.clear();
    it = made.emplace(std::make_pair(s, codec), std::move(packed)).first;
  }
  const Bytes& packed = it->second;
  if (packed.empty()) {
    state.SkipWithError("compression or its round trip failed");
    return;
  }
  const std::size_t n = packed.size();
  Bytes scratch;
  for (auto _ : state) {
    if (dir == Direction::compress) {
      benchmark::DoNotOptimize(codec->compress(s->data, &scratch));
    } else {
      benchmark::DoNotOptimize(codec->decompress(packed, &back));
    }
    benchmark::ClobberMemory();
  }
  state.counters["ratio"] = static_cast<double>(s->data.size()) / static_cast<double>(n);
  // Both directions count original bytes, not packed ones, which keeps MB/s comparable between
  // codecs with different ratios.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->data.size()));
}

// Keeps the compressed ratio each case reports beside its fastest time.
class RatioReporter : public brisk_bench::FastestReporter {
 public:
  // Cases without the counter, such as memcpy, leave no entry. The runs must still be passed on,
  // as this override replaces the base class's handling of them.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (auto it = r.counters.find("ratio"); it != r.counters.end()) g_ratio[brisk_bench::case_name(r)] = it->second.value;
    }
    FastestReporter::ReportRuns(runs);
  }
  // Speed of ours relative to the peer's on the same bytes (>1: ours is faster).
  double speed(const std::string& ours, const std::string& peer) const {
    // Times are inverted to get speeds: 2 ms for ours against 6 ms for the peer gives 3.0. A zero
    // time for ours yields 0.0 instead of a division by zero.
    const double t = time(ours);
    return t == 0 ? 0.0 : time(peer) / t;
  }
};

// A case that did not run, for instance because a filter left it out, shows as 0.0 in the tables.
double get(const std::map<std::string, double>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? 0.0 : it->second;
}

}  // namespace

// Registers every case, runs them, then prints tables by looking results up by name. The strings
// built at registration and those built for the tables must therefore stay in step.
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
    // Each Arg adds its value to the case name, as in "brisk_payload/100", which is the key the
    // payload table asks for.
    b->Arg(100)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536);
  }
  // The strongest levels: few repetitions, each takes seconds.
  const std::vector<std::pair<std::string, Codec>> strong = {
      {"brisk_l19", brisk_codec(19)}, {"brisk_l22", brisk_codec(22)}, {"xz_6", xz_codec(6)},
      {"xz_9", xz_codec(9)},           {"brotli_11", brotli_codec(11)}};
  for (Sample& s : samples()) {
    if (s.name == "noise") continue;
    // codec must be bound by reference: the cases keep &codec until they run, so it has to point
    // into strong, which lives until main ends, and not at a copy local to the loop.
    for (const auto& [name, codec] : strong) {
      brisk_bench::register_case(name + "_c/" + s.name, BM_strong, &s, &codec, Direction::compress)
          ->Repetitions(2)
          ->Iterations(1);
      brisk_bench::register_case(name + "_d/" + s.name, BM_strong, &s, &codec, Direction::decompress)
          ->Repetitions(3);
    }
  }
  // Initialize removes the flags it recognises and updates the count, so it gets this list and a
  // count of its own.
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
  // A speed of 0.50 here means level 1 needs twice memcpy's CPU time on incompressible data.
  std::printf("noise: brisk level 1 at %.2f of memcpy's speed\n",
              reporter.speed("brisk_l1/noise", "memcpy/noise"));
  std::printf("payload  per-frame speed vs zlib reset+deflate   ratio brisk/zlib\n");
  for (int size : {100, 1024, 4096, 16384, 65536}) {
    const std::string arg = "/" + std::to_string(size);
    std::printf("%7d B %12.2f %20.3f/%.3f\n", size,
                reporter.speed("brisk_payload" + arg, "zlib_payload" + arg),
                get(g_ratio, "brisk_payload" + arg), get(g_ratio, "zlib_payload" + arg));
  }
  std::printf("\nstrongest levels: compression ratio, then compression and decompression MB/s, each as ours over "
              "the peer's (>1: ours compresses smaller or runs faster)\n");
  std::printf("%-8s %-6s %-10s %8s %8s %8s   %s\n", "sample", "level", "peer", "ratio", "comp", "decomp",
              "ours / peer: ratio, comp MB/s, decomp MB/s");
  for (const Sample& s : samples()) {
    if (s.name == "noise") continue;
    const double mb = static_cast<double>(s.data.size()) / 1e6;
    // The fastest repetition's CPU time per iteration, in nanoseconds.
    auto speed = [&](const std::string& key) {
      const double t = reporter.time(key + "/" + s.name);
      // Megabytes over seconds: a 4.19 MB sample that takes 2e9 ns gives about 2.1 MB/s.
      return t == 0 ? 0.0 : mb / (t * 1e-9);
    };
    for (int level : {19, 22}) {
      const std::string ours = "brisk_l" + std::to_string(level);
      for (const char* peer : {"xz_6", "xz_9", "brotli_11"}) {
        // Ratios are read from the "_c" cases only; the "_d" cases report the same frame's ratio.
        const double r_ours = get(g_ratio, ours + "_c/" + s.name);
        const double r_peer = get(g_ratio, std::string(peer) + "_c/" + s.name);
        const double c_ours = speed(ours + "_c");
        const double c_peer = speed(std::string(peer) + "_c");
        const double d_ours = speed(ours + "_d");
        const double d_peer = speed(std::string(peer) + "_d");
        // Each quotient is ours over the peer's, with 0.0 if the peer has no result. Ratios of 5.0
        // and 4.0 print as 1.250, meaning our output is smaller.
        std::printf("%-8s %-6d %-10s %8.3f %8.2f %8.2f   %.3f/%.3f, %.2f/%.2f, %.1f/%.1f\n", s.name.c_str(), level,
                    peer, r_peer == 0 ? 0.0 : r_ours / r_peer, c_peer == 0 ? 0.0 : c_ours / c_peer,
                    d_peer == 0 ? 0.0 : d_ours / d_peer, r_ours, r_peer, c_ours, c_peer, d_ours, d_peer);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
