// Writes frames of the searching levels (4 to 22) as JSON lines ({"name",
// "frame", "content"}, hex) for the independent oracle decoder: one-shot and
// from pieces in separate buffers, over the generated shapes and a slice of
// the local corpus.
#include <cstdio>
#include <string>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"

#include "compress_corpus.h"
#include "strategies_helpers.h"

using brisk_test::hex_of;

// Prints one JSON object per line to standard output, each pairing a compressed frame with the
// content it must decode to. It starts with corpus items swept over levels 4 to 22, then builds
// three inputs of its own for long-distance matching, a raw dictionary and block splitting. Each
// of those later cases uses a fresh compressor, so no parameter carries over from one frame to the
// next. Nothing is decoded here; the reader of the output does the comparing.
int main(int argc, char** argv) {
  const std::string source_dir = argc > 1 ? argv[1] : ".";
  auto items = brisk_test::generated_corpus(20000);
  items.push_back({"local corpus", brisk_test::local_corpus(source_dir, 150000)});
  for (const auto& item : items) {
    // Converted once per item because 38 lines reuse it: 19 levels, two frames each.
    const std::string content = hex_of(item.data);
    for (int level = 4; level <= 22; ++level) {
      // The name goes into the JSON unescaped, so item names must hold no quotes or backslashes.
      // The temporary hex strings live until printf returns, which keeps their c_str() pointers
      // valid.
      std::printf("{\"name\": \"%s at %d\", \"frame\": \"%s\", \"content\": \"%s\"}\n", item.name.c_str(), level,
                  hex_of(brisk_test::one_shot(item.data, level)).c_str(), content.c_str());
      std::printf("{\"name\": \"%s at %d in pieces\", \"frame\": \"%s\", \"content\": \"%s\"}\n", item.name.c_str(),
                  level, hex_of(brisk_test::in_separate_pieces(item.data, level, {5000, 17, 9000, 30000})).c_str(),
                  content.c_str());
    }
  }
  // Long-distance matching, with copies 60 to 120 KiB back.
  std::vector<std::uint8_t> far = brisk_test::random_bytes(260000, 77);
  // Four copies are made, at 130000, 160000, 190000 and 220000; the bound keeps each 20000-byte
  // write inside the buffer.
  for (std::size_t at = 130000; at + 20000 < far.size(); at += 30000) {
    // The distance cycles through 61440, 92160 and 122880. For at = 130000, 130000 / 30000 = 4 and
    // 4 % 3 = 1, so back is 92160 and the source starts at 37840. Every distance exceeds the 20000
    // bytes copied, so source and destination never overlap.
    const std::size_t back = 61440 + (at / 30000 % 3) * 30720;
    std::copy(far.begin() + static_cast<std::ptrdiff_t>(at - back),
              far.begin() + static_cast<std::ptrdiff_t>(at - back + 20000), far.begin() + static_cast<std::ptrdiff_t>(at));
  }
  for (int level : {1, 3, 5, 7, 19}) {
    using namespace brisk;
    BRISK_Compressor* z = BRISK_createCompressor();
    BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
    // A window of 2^18 = 262144 bytes covers all 260000 bytes of input, so even the farthest copy
    // stays within reach.
    BRISK_Compressor_setParameter(z, BRISK_cParameter::window_log, 18);
    BRISK_Compressor_setParameter(z, BRISK_cParameter::enable_long_distance_matching, 1);
    std::vector<std::uint8_t> frame(BRISK_compressBound(far.size()));
    const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), far.data(), far.size());
    BRISK_freeCompressor(z);
    // On failure n is an error code, not a length, so the frame becomes empty and its line is
    // still printed.
    frame.resize(BRISK_isError(n) ? 0 : n);
    std::printf("{\"name\": \"long-distance at %d\", \"frame\": \"%s\", \"content\": \"%s\"}\n", level,
                hex_of(frame).c_str(), hex_of(far).c_str());
  }
  // Raw-content dictionaries: the frames refer back into the dictionary.
  const std::vector<std::uint8_t> dict = brisk_test::text_like(20000, 85);
  std::vector<std::uint8_t> with_dict = brisk_test::text_like(40000, 86);
  // The modulo keeps every source range inside the 20000-byte dictionary: at = 20400 reads from
  // 1400, and no range can end past 19499.
  for (std::size_t at = 0; at + 500 < with_dict.size(); at += 1700) {
    std::copy(dict.begin() + static_cast<std::ptrdiff_t>(at % 19000),
              dict.begin() + static_cast<std::ptrdiff_t>(at % 19000 + 500), with_dict.begin() + static_cast<std::ptrdiff_t>(at));
  }
  for (int level : {1, 2, 5, 7, 19}) {
    using namespace brisk;
    BRISK_Compressor* z = BRISK_createCompressor();
    std::vector<std::uint8_t> frame(BRISK_compressBound(with_dict.size()));
    const std::size_t n = BRISK_compress_usingDict(z, frame.data(), frame.size(), with_dict.data(), with_dict.size(),
                                                   dict.data(), dict.size(), level);
    BRISK_freeCompressor(z);
    frame.resize(BRISK_isError(n) ? 0 : n);
    // The dictionary is printed too, since the frame cannot be decoded without it.
    std::printf("{\"name\": \"raw dictionary at %d\", \"frame\": \"%s\", \"content\": \"%s\", \"dict\": \"%s\"}\n",
                level, hex_of(frame).c_str(), hex_of(with_dict).c_str(), hex_of(dict).c_str());
  }

  // Blocks split after match finding, and blocks cut to a compressed size.
  std::vector<std::uint8_t> mixed = brisk_test::text_like(60000, 81);
  for (const auto& piece : {brisk_test::random_bytes(25000, 82), brisk_test::records_like(60000, 83),
                            brisk_test::text_like(50000, 84)}) {
    mixed.insert(mixed.end(), piece.begin(), piece.end());
  }
  for (int level : {3, 19}) {
    // Each pass sets just one of the two block parameters, so the splitter and the size target are
    // exercised separately.
    for (int split : {0, 1}) {
      using namespace brisk;
      BRISK_Compressor* z = BRISK_createCompressor();
      BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
      if (split) {
        BRISK_Compressor_setParameter(z, BRISK_cParameter::post_block_splitter, 1);
      } else {
        BRISK_Compressor_setParameter(z, BRISK_cParameter::target_cblock_size, 2000);
      }
      std::vector<std::uint8_t> frame(BRISK_compressBound(mixed.size()));
      const std::size_t n = BRISK_compress2(z, frame.data(), frame.size(), mixed.data(), mixed.size());
      BRISK_freeCompressor(z);
      frame.resize(BRISK_isError(n) ? 0 : n);
      std::printf("{\"name\": \"%s at %d\", \"frame\": \"%s\", \"content\": \"%s\"}\n",
                  split ? "split blocks" : "target-sized blocks", level, hex_of(frame).c_str(), hex_of(mixed).c_str());
    }
  }
  // The status is 0 even when a compress call above failed; that shows only as an empty frame
  // field.
  return 0;
}
