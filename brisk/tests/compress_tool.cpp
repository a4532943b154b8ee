// Writes frames of the encoder as JSON lines ({"name", "frame", "content"},
// hex) for the independent oracle decoder to check: every level the system
// uses, one-shot and streamed with random chunks and flushes, over the
// generated shapes and a slice of the local corpus.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "brisk/brisk_compress.h"
#include "compress_corpus.h"

namespace {

using brisk_test::hex_of;
using namespace brisk;

// Prints one JSON object per line for each pairing of corpus item and level: the one-shot frame, a
// streamed frame, and at levels 1 and -5 another streamed frame with a window log of 11. The
// streamed frames are built from random chunks, directives and output limits. One generator seeded
// in main supplies the draws, so an added or moved draw changes the frames that follow. An encoder
// error ends the run with exit code 2, after whatever lines were already printed.
std::vector<std::uint8_t> streamed(const std::vector<std::uint8_t>& src, int level, bool checksum,
                                   std::mt19937& rng, int window_log = 0) {
  BRISK_CompStream* z = BRISK_createCompStream();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::window_log, window_log);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, checksum ? 1 : 0);
  std::vector<std::uint8_t> out(BRISK_compressBound(src.size()) + 4096);
  OutBuffer ob{out.data(), 0, 0};
  std::size_t pos = 0;
  bool done = false;
  while (!done) {
    const std::size_t chunk = std::min<std::size_t>(src.size() - pos, rng() % 70000);
    InBuffer ib{src.data() + pos, chunk, 0};
    // With the input used up, end is drawn with an even chance; until then the loop goes on with
    // empty chunks.
    const bool ending = pos + chunk == src.size() && rng() % 2 == 0;
    const StreamDirective d = ending ? StreamDirective::end
                              : rng() % 5 == 0 ? StreamDirective::flush
                                               : StreamDirective::continue_frame;
    // Only end has to run until r is 0. A flush may leave the loop with output pending once its
    // input is taken, and later steps write the rest into the same buffer.
    do {
      // Adds 1 to 40000 bytes of room beyond what is written, capped at the buffer's end.
      ob.size = std::min(out.size(), ob.pos + 1 + rng() % 40000);
      const std::size_t r = BRISK_streamCompressStep(z, &ob, &ib, d);
      if (BRISK_isError(r)) {
        std::fprintf(stderr, "stream error %s\n", BRISK_getErrorName(r));
        std::exit(2);
      }
      if (d == StreamDirective::end && r == 0) done = true;
      if (d != StreamDirective::continue_frame && r == 0 && ib.pos == ib.size) break;
    } while (ib.pos < ib.size || (d == StreamDirective::end && !done));
    pos += chunk;
  }
  BRISK_freeCompStream(z);
  out.resize(ob.pos);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string source_dir = argc > 1 ? argv[1] : ".";
  auto items = brisk_test::generated_corpus(20000);
  items.push_back({"local corpus", brisk_test::local_corpus(source_dir, 150000)});
  std::mt19937 rng(42);
  for (const auto& item : items) {
    for (int level : {-131072, -7, -5, -1, 1, 2, 3, 19}) {
      std::vector<std::uint8_t> frame(BRISK_compressBound(item.data.size()));
      const std::size_t n = BRISK_compress(frame.data(), frame.size(), item.data.data(), item.data.size(), level);
      if (BRISK_isError(n)) return 2;
      frame.resize(n);
      // Converted once, since two or three lines repeat the same content.
      const std::string content = hex_of(item.data);
      // Names are printed unescaped, so an item name must not contain quotes or backslashes.
      std::printf("{\"name\": \"%s at %d\", \"frame\": \"%s\", \"content\": \"%s\"}\n", item.name.c_str(), level,
                  hex_of(frame).c_str(), content.c_str());
      const bool checksum = rng() % 2 == 0;
      std::printf("{\"name\": \"%s at %d streamed\", \"frame\": \"%s\", \"content\": \"%s\"}\n", item.name.c_str(),
                  level, hex_of(streamed(item.data, level, checksum, rng)).c_str(), content.c_str());
      if (level == 1 || level == -5) {
        // A small window: the encoder's input buffer restarts many times.
        std::printf("{\"name\": \"%s at %d streamed in a 2 KiB window\", \"frame\": \"%s\", \"content\": \"%s\"}\n",
                    item.name.c_str(), level, hex_of(streamed(item.data, level, checksum, rng, 11)).c_str(),
                    content.c_str());
      }
    }
  }
  return 0;
}
