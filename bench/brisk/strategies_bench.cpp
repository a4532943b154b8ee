// The searching levels against their peers on the same inputs in one run:
// levels 4 to 15 against zlib -6/-9 and lz4-HC, levels 19 and 22 against
// xz -9 and brotli -q 11. For each pair it prints the compression ratio
// first (their output size over ours: above 1 means we compress better),
// then speed (our throughput over theirs). Timings are the best of a few repetitions.
#include <brotli/encode.h>
#include <lz4hc.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Compresses each sample in memory with our compressor and four peers, and prints one line per
// pairing. Each `_at` function allocates an output buffer of its library's worst-case size, then
// gives `measure` a lambda that compresses the whole input in one call, so allocation stays out of
// the timing. What comes back is a compressed size with its best time. `main` measures each peer
// setting once per sample and reuses that figure beside every level it is compared with, and `row`
// turns two such figures into ratios.
struct Result {
  std::size_t size = 0;
  double seconds = 0;
};

// Keeps the shortest time of all calls but the size of the last one, so `run` should give the same
// size each time. Calls of 0.30, 0.25 and 0.27 s are reported as 0.25 s.
Result measure(const std::function<std::size_t()>& run, int repetitions) {
  Result r;
  // Starts above any real duration so that the first call replaces it; the member's default of 0
  // would win every `min`.
  r.seconds = 1e30;
  for (int i = 0; i < repetitions; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    r.size = run();
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    r.seconds = std::min(r.seconds, dt.count());
  }
  return r;
}

Result brisk_at(const Bytes& src, int level, int reps) {
  Bytes out(brisk::BRISK_compressBound(src.size()));
  Bytes back(src.size());
  // One context serves all repetitions and is made outside the lambda, so neither its creation nor
  // its release is timed.
  brisk::BRISK_Compressor* ctx = brisk::BRISK_createCompressor();
  const Result r = measure(
      [&] {
        return brisk::BRISK_compressWithCompressor(ctx, out.data(), out.size(), src.data(), src.size(), level);
      },
      reps);
  brisk::BRISK_freeCompressor(ctx);
  const std::size_t n = brisk::BRISK_decompress(back.data(), back.size(), out.data(), r.size);
  // The round trip is checked after the timing. An error code, a wrong length or a differing byte
  // ends the whole program, so no row is printed for such a level.
  if (brisk::BRISK_isError(r.size) || n != src.size() || back != src) {
    std::fprintf(stderr, "level %d did not round-trip\n", level);
    std::exit(1);
  }
  return r;
}

Result zlib_at(const Bytes& src, int level, int reps) {
  Bytes out(compressBound(static_cast<uLong>(src.size())));
  return measure(
      [&] {
        // `compress2` reads `n` as the buffer's capacity and overwrites it with the compressed
        // length, so it has to be set afresh for each repetition.
        uLongf n = out.size();
        compress2(out.data(), &n, src.data(), static_cast<uLong>(src.size()), level);
        return static_cast<std::size_t>(n);
      },
      reps);
}

Result lz4hc_at(const Bytes& src, int level, int reps) {
  Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(src.size()))));
  return measure(
      [&] {
        return static_cast<std::size_t>(LZ4_compress_HC(reinterpret_cast<const char*>(src.data()),
                                                        reinterpret_cast<char*>(out.data()),
                                                        static_cast<int>(src.size()), static_cast<int>(out.size()),
                                                        level));
      },
      reps);
}

Result xz_at(const Bytes& src, std::uint32_t preset, int reps) {
  Bytes out(lzma_stream_buffer_bound(src.size()));
  return measure(
      [&] {
        // liblzma writes from `pos` onward and advances it, so it starts at 0 in every repetition
        // and ends as the compressed size.
        std::size_t pos = 0;
        lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, src.data(), src.size(), out.data(), &pos,
                                out.size());
        return pos;
      },
      reps);
}

Result brotli_at(const Bytes& src, int quality, int reps) {
  Bytes out(BrotliEncoderMaxCompressedSize(src.size()));
  return measure(
      [&] {
        // Capacity on the way in, compressed length on the way out, as with zlib, hence the reset
        // inside the lambda.
        std::size_t n = out.size();
        BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, src.size(), src.data(), &n,
                              out.data());
        return n;
      },
      reps);
}

void row(const std::string& what, const Bytes& src, const Result& ours, const std::string& peer,
         const Result& theirs) {
  // With 4,000,000 bytes in, 1,000,000 out for ours and 1,250,000 for theirs, the ratios are 4.000
  // and 3.200 and the row shows 1.250. The source size cancels out, leaving their size over ours.
  const double our_ratio = static_cast<double>(src.size()) / static_cast<double>(ours.size);
  const double their_ratio = static_cast<double>(src.size()) / static_cast<double>(theirs.size);
  // Megabytes here are 1e6 bytes, while the cap in `main` counts in units of 1 << 20.
  const double our_speed = static_cast<double>(src.size()) / ours.seconds / 1e6;
  const double their_speed = static_cast<double>(src.size()) / theirs.seconds / 1e6;
  std::printf("%-26s vs %-14s ratio %6.3f (%.3f / %.3f)  speed %6.3f (%.1f / %.1f MB/s)\n", what.c_str(),
              peer.c_str(), our_ratio / their_ratio, our_ratio, their_ratio, our_speed / their_speed, our_speed,
              their_speed);
}

}  // namespace

int main(int argc, char** argv) {
  // The optional argument is the cap in MiB for each sample: "8" gives 8 << 20 = 8,388,608 bytes,
  // and the default is 4 MiB.
  const std::size_t cap = argc > 1 ? static_cast<std::size_t>(std::stoul(argv[1])) << 20 : std::size_t{4} << 20;
  struct Sample {
    std::string name;
    Bytes data;
  };
  const std::vector<Sample> samples = {{"source", brisk_test::local_corpus(QLIX_SOURCE_DIR, cap)},
                                       {"records", brisk_test::records_like(cap, 2)}};
  for (const Sample& s : samples) {
    std::printf("== %s, %zu bytes\n", s.name.c_str(), s.data.size());
    const Result z6 = zlib_at(s.data, 6, 3);
    const Result z9 = zlib_at(s.data, 9, 3);
    const Result hc9 = lz4hc_at(s.data, 9, 3);
    const Result hc12 = lz4hc_at(s.data, 12, 2);
    for (int level = 4; level <= 15; ++level) {
      // Levels 10 to 15 get two repetitions instead of three.
      const Result ours = brisk_at(s.data, level, level <= 9 ? 3 : 2);
      const std::string name = s.name + " level " + std::to_string(level);
      row(name, s.data, ours, "zlib -6", z6);
      row(name, s.data, ours, "zlib -9", z9);
      row(name, s.data, ours, "lz4-HC 9", hc9);
      row(name, s.data, ours, "lz4-HC 12", hc12);
    }
    // The strongest settings, here and in the loop below, run once each, so their times are single
    // readings, not a best of several.
    const Result xz9 = xz_at(s.data, 9, 1);
    const Result br11 = brotli_at(s.data, 11, 1);
    for (int level : {19, 22}) {
      const Result ours = brisk_at(s.data, level, 1);
      const std::string name = s.name + " level " + std::to_string(level);
      row(name, s.data, ours, "xz -9", xz9);
      row(name, s.data, ours, "brotli -q 11", br11);
    }
  }
  return 0;
}
