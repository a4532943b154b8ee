// Writes multithreaded frames as JSON lines ({"name", "frame", "content"},
// hex) for the independent oracle decoder: 1, 4 and 8 workers, one call and
// streamed with random pieces and flushes, with the frame checksum; and
// long-distance matching over input repeated 400 KB back, in a window of
// 1 MiB, whose input area wraps.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "brisk/brisk_compress.h"
#include "compress_corpus.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

using brisk_test::hex_of;

void emit(const std::string& name, const Bytes& frame, const Bytes& content) {
  std::printf("{\"name\": \"%s\", \"frame\": \"%s\", \"content\": \"%s\"}\n", name.c_str(), hex_of(frame).c_str(),
              hex_of(content).c_str());
}

BRISK_Compressor* make(int level, int workers) {
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::nb_workers, workers);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::job_size, 524288);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
  return z;
}

// Pieces of random size, random flushes, the end in a call of its own or
// with the last piece.
Bytes streamed(BRISK_Compressor* z, const Bytes& src, std::mt19937& rng) {
  Bytes out(BRISK_compressBound(src.size()) + 4096);
  OutBuffer ob{out.data(), out.size(), 0};
  std::size_t pos = 0;
  for (;;) {
    const std::size_t chunk = std::min<std::size_t>(src.size() - pos, rng() % 300000);
    InBuffer ib{src.data() + pos, chunk, 0};
    const bool ending = pos + chunk == src.size() && rng() % 2 == 0;
    const StreamDirective d = ending ? StreamDirective::end
                              : rng() % 4 == 0 ? StreamDirective::flush
                                               : StreamDirective::continue_frame;
    std::size_t r = 0;
    do {
      r = BRISK_streamCompressStep(z, &ob, &ib, d);
      if (BRISK_isError(r)) {
        std::fprintf(stderr, "stream error %s\n", BRISK_getErrorName(r));
        std::exit(2);
      }
    } while (ib.pos < ib.size || (d != StreamDirective::continue_frame && r != 0));
    pos += chunk;
    if (ending) break;
  }
  out.resize(ob.pos);
  return out;
}

// Random stretches, each repeated `distance` later with a byte changed.
Bytes far_repeats(std::size_t distance, std::size_t size) {
  Bytes out = brisk_test::random_bytes(distance, 5);
  while (out.size() < size) {
    const std::size_t from = out.size() - distance;
    for (std::size_t i = 0; i < distance && out.size() < size; ++i) {
      out.push_back(out[from + i] ^ (i % 65536 == 1000 ? 1 : 0));
    }
    const Bytes fresh = brisk_test::random_bytes(std::min(distance, size - out.size()), 6 + out.size());
    out.insert(out.end(), fresh.begin(), fresh.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string source_dir = argc > 1 ? argv[1] : ".";
  Bytes src = brisk_test::local_corpus(source_dir, 700000);
  const Bytes records = brisk_test::records_like(600000, 7);
  src.insert(src.end(), records.begin(), records.end());
  std::mt19937 rng(7);
  for (int level : {1, 3}) {
    for (int workers : {1, 4, 8}) {
      BRISK_Compressor* z = make(level, workers);
      Bytes frame(BRISK_compressBound(src.size()));
      const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), src.data(), src.size());
      if (BRISK_isError(n)) return 2;
      frame.resize(n);
      const std::string name = "level " + std::to_string(level) + " with " + std::to_string(workers) + " workers";
      emit(name, frame, src);
      emit(name + " streamed", streamed(z, src, rng), src);
      BRISK_freeCompressor(z);
    }
  }
  const Bytes far = far_repeats(400000, 3 << 20);
  for (int workers : {2, 4}) {
    BRISK_Compressor* z = make(3, workers);
    BRISK_Compressor_setParameter(z, BRISK_cParameter::window_log, 20);
    BRISK_Compressor_setParameter(z, BRISK_cParameter::enable_long_distance_matching, 1);
    Bytes frame(BRISK_compressBound(far.size()));
    const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), far.data(), far.size());
    if (BRISK_isError(n) || n > far.size() * 6 / 10) return 2;  // the long matches were found
    frame.resize(n);
    const std::string name = "long matching with " + std::to_string(workers) + " workers";
    emit(name, frame, far);
    emit(name + " streamed", streamed(z, far, rng), far);
    BRISK_freeCompressor(z);
  }
  return 0;
}
