// Writes superblock frames as JSON lines ({"name", "frame", "content",
// "dict"}, hex) for the independent oracle decoder: every level from 1 to
// 22 at each compressed-size target over each kind of data, frames with a
// raw and a full dictionary, and streams with flushes.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "dict_fixtures.h"

namespace {

using brisk_test::hex_of;
using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

// Prints test vectors to stdout, one JSON line per compressed frame, with its content in hex
// beside it. main picks the data, level and target; one_shot or streamed turns them into a frame
// on a compressor set up by make, and emit prints the result. A compression or stream error goes
// to stderr and ends the run with status 2, leaving the lines already printed. Data and chunk
// sizes come from fixed seeds.
BRISK_Compressor* make(int level, int target) {
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::target_cblock_size, target);
  return z;
}

// Nothing is escaped, so a name must hold no quote or backslash; the names built in main are plain
// words and numbers. Without a dictionary the "dict" key is left out, not written empty.
void emit(const std::string& name, const Bytes& frame, const Bytes& content, const Bytes* dict = nullptr) {
  const std::string dict_field = dict != nullptr ? ", \"dict\": \"" + hex_of(*dict) + "\"" : "";
  std::printf("{\"name\": \"%s\", \"frame\": \"%s\", \"content\": \"%s\"%s}\n", name.c_str(),
              hex_of(frame).c_str(), hex_of(content).c_str(), dict_field.c_str());
}

// The compressor is handed to compress_and_free, so it is not freed here. An empty result counts
// as failure.
Bytes one_shot(const Bytes& src, int level, int target, const Bytes* dict) {
  BRISK_Compressor* z = make(level, target);
  if (dict != nullptr) BRISK_Compressor_loadDictionary(z, dict->data(), dict->size());
  Bytes out = brisk_test::compress_and_free(z, src);
  if (out.empty()) {
    std::fprintf(stderr, "compression failed at level %d, target %d\n", level, target);
    std::exit(2);
  }
  return out;
}

// Feeds src in random chunks through output windows of random size, so that the compressor must
// stop and resume at arbitrary points. The order of draws from rng fixes the frame, and a caller
// sharing rng makes each stream depend on those before it.
Bytes streamed(const Bytes& src, int level, int target, std::mt19937& rng) {
  BRISK_Compressor* z = make(level, target);
  Bytes out(BRISK_compressBound(src.size()) + 65536);
  OutBuffer ob{out.data(), 0, 0};
  std::size_t pos = 0;
  while (true) {
    const std::size_t n = std::min<std::size_t>(src.size() - pos, rng() % 40000);
    // The chunk that reaches the end of src must carry the end directive; an empty src gets it on
    // the first pass.
    const bool last = pos + n == src.size();
    const StreamDirective d = last ? StreamDirective::end
                              : rng() % 3 == 0 ? StreamDirective::flush
                                               : StreamDirective::continue_frame;
    InBuffer ib{src.data() + pos, n, 0};
    std::size_t r = 0;
    do {
      // Output room grows by 1 to 30000 bytes past what is written, capped at the buffer's end.
      ob.size = std::min(out.size(), ob.pos + 1 + rng() % 30000);
      r = BRISK_streamCompressStep(z, &ob, &ib, d);
      if (BRISK_isError(r)) {
        std::fprintf(stderr, "stream error %s\n", BRISK_getErrorName(r));
        // With continue_frame it is enough that the chunk is consumed, as r may stay nonzero. A
        // flush or end must also repeat until r is 0, or buffered output would be missing from the
        // frame.
        std::exit(2);
      }
    } while (ib.pos < ib.size || (d != StreamDirective::continue_frame && r != 0));
    pos += n;
    if (last) break;
  }
  BRISK_freeCompressor(z);
  out.resize(ob.pos);
  return out;
}

}  // namespace

int main() {
  // Small inputs of every kind at every level and target, and a two-block
  // input (tables and repeat offsets carried from one run to the next) in
  // turn for each.
  constexpr std::size_t kSmall = 24000;
  constexpr std::size_t kLarge = 150000;
  struct Kind {
    const char* name;
    Bytes small;
    Bytes large;
  };
  // The order matters: the streams at the end take text as kinds[0] and runs as kinds[3].
  const std::vector<Kind> kinds = {
      {"text", brisk_test::text_like(kSmall, 1), brisk_test::text_like(kLarge, 2)},
      {"records", brisk_test::records_like(kSmall, 3), brisk_test::records_like(kLarge, 4)},
      {"noise", brisk_test::random_bytes(kSmall, 5), brisk_test::random_bytes(kLarge, 6)},
      {"runs", brisk_test::runs_and_text(kSmall, 7), brisk_test::runs_and_text(kLarge, 8)}};
  const int targets[] = {1340, 4096, 16384};
  for (int t = 0; t < 3; ++t) {
    for (int level = 1; level <= 22; ++level) {
      for (const Kind& k : kinds) {
        emit(std::string(k.name) + " at " + std::to_string(level) + " target " + std::to_string(targets[t]),
             one_shot(k.small, level, targets[t], nullptr), k.small);
      }
      // Adding t shifts the choice per target: level 1 gets records, noise, then runs, and level 4
      // gets text, records, then noise.
      const Kind& k = kinds[static_cast<std::size_t>(level + t) % kinds.size()];
      emit(std::string(k.name) + " two blocks at " + std::to_string(level) + " target " + std::to_string(targets[t]),
           one_shot(k.large, level, targets[t], nullptr), k.large);
    }
  }
  // Dictionaries: raw content and a full dictionary with its tables.
  const Bytes content = brisk_test::text_like(20000, 9);
  const Bytes full = brisk_test::full_dictionary(content, 4242, 1, 4, 8);
  const Bytes with_dict = brisk_test::input_like(content, 60000, 10);
  for (int level : {1, 3, 7, 13, 19}) {
    emit("raw dictionary at " + std::to_string(level), one_shot(with_dict, level, 1340, &content), with_dict,
         &content);
    emit("full dictionary at " + std::to_string(level), one_shot(with_dict, level, 2000, &full), with_dict, &full);
  }
  // Streams with flushes.
  std::mt19937 rng(11);
  // One generator serves all ten streams, so adding or reordering a call changes the later frames.
  for (int level : {1, 5, 12, 19, 22}) {
    emit("streamed text at " + std::to_string(level), streamed(kinds[0].large, level, 1340, rng), kinds[0].large);
    emit("streamed runs at " + std::to_string(level), streamed(kinds[3].large, level, 4096, rng), kinds[3].large);
  }
  return 0;
}
