// Writes multithreaded frames as JSON lines ({"name", "frame", "content"},
// hex) for the independent oracle decoder: 1, 4 and 8 workers, one call and
// streamed with random pieces and flushes, with the frame checksum.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "brisk/brisk_compress.h"
#include "compress_corpus.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

void print_hex(const Bytes& v) {
  for (std::uint8_t b : v) std::printf("%02x", b);
}

void emit(const std::string& name, const Bytes& frame, const Bytes& content) {
  std::printf("{\"name\": \"%s\", \"frame\": \"", name.c_str());
  print_hex(frame);
  std::printf("\", \"content\": \"");
  print_hex(content);
  std::printf("\"}\n");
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
  return 0;
}
