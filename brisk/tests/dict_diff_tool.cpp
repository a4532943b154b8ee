// Writes frames made with dictionaries as JSON lines ({"name", "frame",
// "content", "dict"}, hex) for the independent oracle decoder, after the
// library's own decoder has decoded each (one-shot and streamed) to its
// input: every level and every strategy, with a raw dictionary, a full
// dictionary whose tables fit the input (reused) and one whose tables do
// not (rebuilt), on an input the dictionary's tables serve, on one whose
// middle has other statistics (fresh tables, in small blocks too), and on
// a few literals the skewed table codes in one byte; one-shot, through a
// prepared dictionary and streamed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brisk/brisk.h"
#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "dict_fixtures.h"

namespace {

using brisk_test::hex_of;
using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& what, std::size_t r) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), BRISK_getErrorName(r));
  std::exit(2);
}

struct Setting {
  int level;
  int strategy;  // 0: the level's own
  bool small_blocks;
};

Bytes compress(const Setting& s, const Bytes& dict, const Bytes& src, int path, const std::string& name) {
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, s.level);
  if (s.strategy != 0) BRISK_Compressor_setParameter(z, BRISK_cParameter::strategy, s.strategy);
  if (s.small_blocks) BRISK_Compressor_setParameter(z, BRISK_cParameter::max_block_size, 2048);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
  Bytes out(BRISK_compressBound(src.size()) + 64);
  std::size_t n = 0;
  BRISK_CompDict* cd = nullptr;
  if (path == 1) {
    BRISK_Compressor_params p{};
    BRISK_CompressorParams_reset(&p);
    p.compression_level = s.level;
    cd = BRISK_createCompDict_advanced2(dict.data(), dict.size(), DictStorage::by_copy, DictKind::automatic, &p,
                                        AllocatorHooks{});
    if (cd == nullptr) fail(name + ": createCompDict", 0);
    n = BRISK_Compressor_refCompDict(z, cd);
  } else {
    n = BRISK_Compressor_loadDictionary(z, dict.data(), dict.size());
  }
  if (BRISK_isError(n)) fail(name + ": dictionary", n);
  if (path != 2) {
    n = BRISK_compress2(z, out.data(), out.size(), src.data(), src.size());
  } else {
    OutBuffer ob{out.data(), out.size(), 0};
    for (std::size_t pos = 0; pos < src.size();) {
      InBuffer ib{src.data() + pos, std::min<std::size_t>(3000, src.size() - pos), 0};
      n = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::continue_frame);
      if (BRISK_isError(n)) break;
      pos += ib.pos;
    }
    InBuffer none{nullptr, 0, 0};
    while (!BRISK_isError(n) && (n = BRISK_streamCompressStep(z, &ob, &none, StreamDirective::end)) != 0) {
    }
    if (!BRISK_isError(n)) n = ob.pos;
  }
  if (BRISK_isError(n)) fail(name + ": compress", n);
  out.resize(n);
  BRISK_freeCompressor(z);
  BRISK_freeCompDict(cd);
  return out;
}

void decode_here(const std::string& name, const Bytes& frame, const Bytes& dict, const Bytes& src) {
  if (brisk_test::decompress_with_dict(frame, dict, src.size()) != src) fail(name + ": one-shot decode", 0);
  BRISK_DecompStream* s = BRISK_createDecompStream();
  BRISK_initDecompStream_usingDict(s, dict.data(), dict.size());
  Bytes back(src.size() + 1);
  OutBuffer ob{back.data(), back.size(), 0};
  std::size_t left = 1;
  for (std::size_t pos = 0; pos < frame.size();) {
    InBuffer ib{frame.data() + pos, std::min<std::size_t>(777, frame.size() - pos), 0};
    left = BRISK_decompressStream(s, &ob, &ib);
    if (BRISK_isError(left)) fail(name + ": streamed decode", left);
    pos += ib.pos;
  }
  BRISK_freeDecompStream(s);
  back.resize(ob.pos);
  if (left != 0 || back != src) fail(name + ": streamed decode", 0);
}

}  // namespace

int main() {
  const Bytes content = brisk_test::text_like(12000, 49);
  // Tables made from the content: they serve input like it.
  const Bytes fitting = brisk_test::full_dictionary(content, 0xB1, 1, 4, 8);
  // A Huffman table skewed to two bytes the input rarely has: the encoder
  // builds its own.
  std::uint32_t skew[256];
  for (auto& c : skew) c = 1;
  skew[std::uint8_t{'A'}] = 1u << 20;
  skew[std::uint8_t{'B'}] = 1u << 19;
  const Bytes unfitting = brisk_test::full_dictionary(content, 0xB2, 3, 7, 11, skew);
  if (fitting.empty() || unfitting.empty()) fail("full dictionary", 0);
  const Bytes like = brisk_test::input_like(content, 9000, 5);
  // Text, then bytes of other statistics, then text again.
  Bytes mixed = brisk_test::input_like(content, 6000, 6);
  const Bytes noise = brisk_test::random_bytes(3000, 7);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  const Bytes tail = brisk_test::input_like(content, 5000, 8);
  mixed.insert(mixed.end(), tail.begin(), tail.end());

  // Six literals that the skewed table codes in one byte, then content.
  Bytes few{'A', 'A', 'B', 'A', 'A', 'A'};
  few.insert(few.end(), content.begin() + 1000, content.begin() + 2500);

  std::vector<Setting> settings;
  for (const int level : {-5, -1}) settings.push_back({level, 0, false});
  for (int level = 1; level <= BRISK_maxCLevel(); ++level) settings.push_back({level, 0, false});
  for (int strategy = 1; strategy <= 9; ++strategy) {
    settings.push_back({6, strategy, false});
    settings.push_back({17, strategy, true});
  }
  const struct {
    const char* name;
    const Bytes* dict;
  } dicts[] = {{"raw", &content}, {"full, tables reused", &fitting}, {"full, tables rebuilt", &unfitting}};
  const char* paths[] = {"loaded", "prepared", "streamed"};
  for (const Setting& s : settings) {
    for (const auto& d : dicts) {
      for (int path = 0; path < 3; ++path) {
        for (const Bytes* src : {&like, static_cast<const Bytes*>(&mixed), static_cast<const Bytes*>(&few)}) {
          const std::string name = std::string(d.name) + " dictionary, level " + std::to_string(s.level) +
                                   (s.strategy != 0 ? ", strategy " + std::to_string(s.strategy) : "") +
                                   (s.small_blocks ? ", 2 KiB blocks" : "") + ", " + paths[path] +
                                   (src == &like ? ", like the content" : src == &mixed ? ", mixed" : ", few literals");
          const Bytes frame = compress(s, *d.dict, *src, path, name);
          decode_here(name, frame, *d.dict, *src);
          std::printf("{\"name\": \"%s\", \"frame\": \"%s\", \"content\": \"%s\", \"dict\": \"%s\"}\n",
                      name.c_str(), hex_of(frame).c_str(), hex_of(*src).c_str(), hex_of(*d.dict).c_str());
        }
      }
    }
  }
  return 0;
}
