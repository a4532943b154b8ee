// Decoding throughput on a local corpus (text, binaries, logs): brisk
// one-shot and in 4 KiB streaming chunks, against memcpy (the ceiling),
// zlib inflate and lz4 on the same data. Frames come from our encoder at
// its default level with a checksum (BRISK_BENCH_FRAMES=writer takes the
// test frame writer's greedy frames instead). Ratios of the fastest repetitions are printed after the runs,
// per sample and over the whole corpus; timings are never asserted. The
// repetitions run interleaved in random order.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "fastest_runs.h"
#include "frame_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The frame of one sample, from the encoder or from the test frame writer.
Bytes make_frame(const Bytes& data) {
  // Only the exact value "writer" selects the test writer; an unset variable or other text falls
  // through to the encoder. Both routes ask for a checksum, so checksum work is part of decoding
  // either way.
  const char* source = std::getenv("BRISK_BENCH_FRAMES");
  if (source != nullptr && std::strcmp(source, "writer") == 0) {
    return brisk_test::compress(data.data(), data.size(), {.checksum = true, .block_size = 131072});
  }
  Bytes frame(brisk::BRISK_compressBound(data.size()));
  brisk::BRISK_Compressor* ctx = brisk::BRISK_createCompressor();
  brisk::BRISK_Compressor_setParameter(ctx, brisk::BRISK_cParameter::checksum_flag, 1);
  const std::size_t n = brisk::BRISK_compress2(ctx, frame.data(), frame.size(), data.data(), data.size());
  brisk::BRISK_freeCompressor(ctx);
  // Cuts the buffer from its bound to the real frame. An error result becomes an empty frame,
  // since using the error code as a length would ask for an enormous buffer.
  frame.resize(brisk::BRISK_isError(n) ? 0 : n);
  return frame;
}

// The limit caps the result, not the reading: the whole file is loaded first and then cut. A
// shorter file is returned in full, and one that cannot be opened gives an empty vector.
Bytes read_prefix(const std::filesystem::path& p, std::size_t limit) {
  std::ifstream in(p, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() > limit) b.resize(limit);
  return b;
}

// One input together with its three packed forms, prepared ahead of the runs so that the cases
// time nothing but decoding.
struct Sample {
  std::string name;
  Bytes data;
  Bytes brisk_frame;
  Bytes zlib_stream;
  Bytes lz4_block;
};

std::vector<Sample> make_corpus() {
  std::vector<Sample> out;
  Bytes text;
  for (const char* p : {"/usr/share/dict/words", "/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/MPL-2.0"}) {
    if (std::filesystem::exists(p)) {
      const Bytes b = read_prefix(p, 4 << 20);
      text.insert(text.end(), b.begin(), b.end());
    }
  }
  // With less than 1 MiB of text from the files, random words are appended after it until 4 MiB is
  // reached. The fixed seed makes the filler repeatable.
  if (text.size() < (1 << 20)) {
    std::mt19937 rng(1);
    const char* words[] = {"decoder ", "window ", "literal ", "the ", "frame ", "stream\n", "of ", "a "};
    while (text.size() < (4 << 20)) {
      const char* w = words[rng() % 8];
      text.insert(text.end(), w, w + std::strlen(w));
    }
  }
  // The filler can overshoot by part of a word, and the three files can add up to more than 4 MiB;
  // both are cut here.
  text.resize(std::min<std::size_t>(text.size(), 4 << 20));
  out.push_back({"text", text, {}, {}, {}});
  Bytes binary;
  for (const char* p : {"/usr/bin/cmake", "/usr/bin/ninja", "/usr/bin/python3", "/usr/bin/git"}) {
    if (std::filesystem::exists(p) && binary.size() < (4 << 20)) {
      // Only the remaining room is requested: after 3000000 bytes, the next file may add at most
      // 1194304, so the sample never exceeds 4 MiB.
      const Bytes b = read_prefix(p, (4 << 20) - binary.size());
      binary.insert(binary.end(), b.begin(), b.end());
    }
  }
  out.push_back({"binaries", binary, {}, {}, {}});
  Bytes logs;
  std::mt19937 rng(2);
  const char* levels[] = {"INFO", "WARN", "DEBUG"};
  for (int i = 0; logs.size() < (4 << 20); ++i) {
    char line[160];
    // i acts as a clock in seconds: 3661 prints as 01:01:01, and the hour wraps after 86400 lines.
    // The longest possible line is well under 160 characters, so n is the number of characters
    // written, without the terminator.
    const int n = std::snprintf(line, sizeof line, "2026-12-19T%02d:%02d:%02d.%03d %s rpc session=%u latency_ms=%u bytes=%u\n",
                                i / 3600 % 24, i / 60 % 60, i % 60, static_cast<int>(rng() % 1000), levels[rng() % 3],
                                static_cast<unsigned>(rng() % 64), static_cast<unsigned>(rng() % 500),
                                static_cast<unsigned>(rng() % 100000));
    logs.insert(logs.end(), line, line + n);
  }
  out.push_back({"logs", logs, {}, {}, {}});
  for (Sample& s : out) {
    s.brisk_frame = make_frame(s.data);
    // Holds the capacity going into compress2 and the stream's real size afterwards, which is why
    // the vector is resized twice.
    uLongf zsize = compressBound(static_cast<uLong>(s.data.size()));
    s.zlib_stream.resize(zsize);
    compress2(s.zlib_stream.data(), &zsize, s.data.data(), static_cast<uLong>(s.data.size()), 6);
    s.zlib_stream.resize(zsize);
    s.lz4_block.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(s.data.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(s.data.data()),
                                       reinterpret_cast<char*>(s.lz4_block.data()), static_cast<int>(s.data.size()),
                                       static_cast<int>(s.lz4_block.size()));
    // An LZ4 block does not record its original size; the decoding case takes it from the sample's
    // data instead.
    s.lz4_block.resize(static_cast<std::size_t>(n));
  }
  return out;
}

// Built on first use and never changed afterwards, so the pointers given to the cases stay valid
// and the ratio table sees the very same samples.
const std::vector<Sample>& corpus() {
  static const std::vector<Sample> c = make_corpus();
  return c;
}

// Throughput counts decoded bytes, so all decoders are measured on the same scale. A run marked as
// failed here is reported as an error.
void finish(benchmark::State& state, const Sample& s, bool ok) {
  if (!ok) state.SkipWithError("decoding failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.data.size()));
}

void BM_memcpy(benchmark::State& state, const Sample* s) {
  Bytes out(s->data.size());
  for (auto _ : state) {
    std::memcpy(out.data(), s->data.data(), s->data.size());
    // Exposes the buffer to the compiler, and the clobber after it makes the written bytes count
    // as used; together they keep the copy from being optimised away.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state, *s, true);
}

void BM_zlib(benchmark::State& state, const Sample* s) {
  Bytes out(s->data.size());
  bool ok = true;
  for (auto _ : state) {
    // uncompress replaces n with the decoded size, so the capacity is set again for each
    // iteration.
    uLongf n = static_cast<uLongf>(out.size());
    ok &= uncompress(out.data(), &n, s->zlib_stream.data(), static_cast<uLong>(s->zlib_stream.size())) == Z_OK;
    benchmark::DoNotOptimize(out.data());
  }
  // The status is collected on every iteration, but the bytes are compared once, after the loop,
  // to keep that comparison out of the timing.
  finish(state, *s, ok && out == s->data);
}

void BM_lz4(benchmark::State& state, const Sample* s) {
  Bytes out(s->data.size());
  bool ok = true;
  for (auto _ : state) {
    // The return value is the decoded size, or negative for malformed input, so one comparison
    // catches both errors and short output.
    ok &= LZ4_decompress_safe(reinterpret_cast<const char*>(s->lz4_block.data()), reinterpret_cast<char*>(out.data()),
                              static_cast<int>(s->lz4_block.size()), static_cast<int>(out.size())) ==
          static_cast<int>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, *s, ok && out == s->data);
}

void BM_brisk_oneshot(benchmark::State& state, const Sample* s) {
  Bytes out(s->data.size());
  brisk::BRISK_Decompressor* ctx = brisk::BRISK_createDecompressor();
  bool ok = true;
  for (auto _ : state) {
    const std::size_t r = brisk::BRISK_decompressWithDecompressor(ctx, out.data(), out.size(), s->brisk_frame.data(),
                                                                  s->brisk_frame.size());
    // An error code is not equal to the expected size either, so no separate error check is
    // needed.
    ok &= r == out.size();
    benchmark::DoNotOptimize(out.data());
  }
  brisk::BRISK_freeDecompressor(ctx);
  finish(state, *s, ok && out == s->data);
}

void BM_brisk_stream4k(benchmark::State& state, const Sample* s) {
  Bytes out(s->data.size());
  brisk::BRISK_DecompStream* ctx = brisk::BRISK_createDecompStream();
  bool ok = true;
  for (auto _ : state) {
    // The same stream object is reused, so state from the previous iteration has to be dropped
    // before the frame starts again.
    brisk::BRISK_resetDecompStream(ctx);
    std::size_t ip = 0;
    std::size_t op = 0;
    std::size_t r = 1;
    // Both conditions are needed. Input may be used up while output is still pending, in which
    // case the loop goes on with an empty input window to drain it. r starts at 1 so that it
    // cannot look finished before the first call.
    while (!(ip == s->brisk_frame.size() && r == 0)) {
      // The input window keeps the frame's start as its base, and its size is an absolute end. If
      // each window is fully consumed, a 10000-byte frame gives ends of 4096, 8192 and 10000.
      brisk::InBuffer in{s->brisk_frame.data(), std::min(s->brisk_frame.size(), ip + 4096), ip};
      // The output window is rebased on every call with its position at 0, so op is advanced by
      // o.pos, whereas ip is simply set to in.pos.
      brisk::OutBuffer o{out.data() + op, std::min<std::size_t>(4096, out.size() - op), 0};
      r = brisk::BRISK_decompressStream(ctx, &o, &in);
      if (brisk::BRISK_isError(r)) {
        ok = false;
        // Leaves only the chunk loop; ok stays false and finish reports the failure.
        break;
      }
      ip = in.pos;
      op += o.pos;
    }
    benchmark::DoNotOptimize(out.data());
  }
  brisk::BRISK_freeDecompStream(ctx);
  finish(state, *s, ok && out == s->data);
}

// The ratio table over the fastest repetitions.
class RatioReporter : public brisk_bench::FastestReporter {
 public:
  void PrintRatios() const {
    std::printf("\nratios, fastest of the repetitions in CPU time (speed of brisk one-shot relative to the peer;"
                " >1 is faster)\n");
    std::printf("%-10s %10s %10s %10s %16s %10s\n", "sample", "vs zlib", "vs lz4", "vs memcpy", "stream/oneshot",
                "ratio");
    std::map<std::string, double> total;
    std::size_t raw = 0;
    std::size_t packed = 0;
    for (const Sample& s : corpus()) {
      auto t = [&](const char* kind) { return time(std::string(kind) + "/" + s.name); };
      const double one = t("brisk_oneshot");
      // Without a one-shot time there is nothing to divide by. Skipping the sample also keeps it
      // out of the totals, so sizes and times cover the same samples.
      if (one == 0) continue;
      // The corpus row divides summed times instead of averaging the per-sample ratios, so slower
      // samples weigh more.
      for (const char* kind : {"zlib", "lz4", "memcpy", "brisk_oneshot", "brisk_stream4k"}) total[kind] += t(kind);
      raw += s.data.size();
      packed += s.brisk_frame.size();
      row(s.name.c_str(), t("zlib"), t("lz4"), t("memcpy"), one, t("brisk_stream4k"), s.data.size(), s.brisk_frame.size());
    }
    if (packed != 0) {
      row("corpus", total["zlib"], total["lz4"], total["memcpy"], total["brisk_oneshot"], total["brisk_stream4k"], raw,
          packed);
    }
  }

 private:
  // Peer time over one-shot time gives our relative speed: 9 ms for zlib against 3 ms gives 3.00.
  // The stream column is the other way round, so 3 ms one-shot against 4 ms streaming prints 0.75.
  static void row(const char* name, double zlib, double lz4, double memcpy, double one, double stream,
                  std::size_t raw, std::size_t packed) {
    std::printf("%-10s %10.2f %10.2f %10.2f %16.2f %9.2fx\n", name, zlib / one, lz4 / one, memcpy / one,
                stream == 0 ? 0.0 : one / stream, static_cast<double>(raw) / static_cast<double>(packed));
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions of each by default (--benchmark_repetitions overrides),
  // reported as their fastest.
  for (const Sample& s : corpus()) {
    const std::pair<const char*, void (*)(benchmark::State&, const Sample*)> runs[] = {
        {"memcpy/", BM_memcpy},
        {"zlib/", BM_zlib},
        {"lz4/", BM_lz4},
        {"brisk_oneshot/", BM_brisk_oneshot},
        {"brisk_stream4k/", BM_brisk_stream4k}};
    for (const auto& [prefix, fn] : runs) {
      // The prefix and sample name form the key that PrintRatios looks up, as in "zlib/text";
      // renaming one side alone would leave the table without that time.
      brisk_bench::register_case(prefix + s.name, fn, &s);
    }
  }
  std::vector<char*> args = brisk_bench::interleaved_args(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the runs, since it reads the times the reporter collected during them.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
