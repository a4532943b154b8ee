// Writes superblock frames as JSON lines ({"name", "frame", "content",
// "dict"}, hex) for the independent oracle decoder: every level from 1 to
// 22 at each compressed-size target over each kind of data, frames with a
// raw and a full dictionary, and streams with flushes.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "dict_fixtures.h"

namespace {

using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& v) {
  static const char* const digits = "0123456789abcdef";
  std::string s;
  s.reserve(v.size() * 2);
  for (std::uint8_t b : v) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

Bytes runs_data(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  const Bytes text = brisk_test::text_like(4096, seed);
  while (out.size() < size) {
    if (rng() % 3 == 0) {
      out.insert(out.end(), 20 + rng() % 3000, static_cast<std::uint8_t>(rng()));
    } else {
      const std::size_t at = rng() % 3000;
      out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                 text.begin() + static_cast<std::ptrdiff_t>(at + 1 + rng() % 1000));
    }
  }
  out.resize(size);
  return out;
}

BRISK_Compressor* make(int level, int target) {
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::target_cblock_size, target);
  return z;
}

void emit(const std::string& name, const Bytes& frame, const Bytes& content, const Bytes* dict = nullptr) {
  if (dict != nullptr) {
    std::printf("{\"name\": \"%s\", \"frame\": \"%s\", \"content\": \"%s\", \"dict\": \"%s\"}\n", name.c_str(),
                hex(frame).c_str(), hex(content).c_str(), hex(*dict).c_str());
  } else {
    std::printf("{\"name\": \"%s\", \"frame\": \"%s\", \"content\": \"%s\"}\n", name.c_str(), hex(frame).c_str(),
                hex(content).c_str());
  }
}

Bytes one_shot(const Bytes& src, int level, int target, const Bytes* dict) {
  BRISK_Compressor* z = make(level, target);
  if (dict != nullptr) BRISK_Compressor_loadDictionary(z, dict->data(), dict->size());
  Bytes out(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compress2(z, out.data(), out.size(), src.data(), src.size());
  BRISK_freeCompressor(z);
  if (BRISK_isError(n)) {
    std::fprintf(stderr, "compression failed: %s\n", BRISK_getErrorName(n));
    std::exit(2);
  }
  out.resize(n);
  return out;
}

Bytes streamed(const Bytes& src, int level, int target, std::mt19937& rng) {
  BRISK_Compressor* z = make(level, target);
  Bytes out(BRISK_compressBound(src.size()) + 65536);
  OutBuffer ob{out.data(), 0, 0};
  std::size_t pos = 0;
  while (true) {
    const std::size_t n = std::min<std::size_t>(src.size() - pos, rng() % 40000);
    const bool last = pos + n == src.size();
    const StreamDirective d = last ? StreamDirective::end
                              : rng() % 3 == 0 ? StreamDirective::flush
                                               : StreamDirective::continue_frame;
    InBuffer ib{src.data() + pos, n, 0};
    std::size_t r = 0;
    do {
      ob.size = std::min(out.size(), ob.pos + 1 + rng() % 30000);
      r = BRISK_streamCompressStep(z, &ob, &ib, d);
      if (BRISK_isError(r)) {
        std::fprintf(stderr, "stream error %s\n", BRISK_getErrorName(r));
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
  const std::vector<Kind> kinds = {
      {"text", brisk_test::text_like(kSmall, 1), brisk_test::text_like(kLarge, 2)},
      {"records", brisk_test::records_like(kSmall, 3), brisk_test::records_like(kLarge, 4)},
      {"noise", brisk_test::random_bytes(kSmall, 5), brisk_test::random_bytes(kLarge, 6)},
      {"runs", runs_data(kSmall, 7), runs_data(kLarge, 8)}};
  const int targets[] = {1340, 4096, 16384};
  for (int t = 0; t < 3; ++t) {
    for (int level = 1; level <= 22; ++level) {
      for (const Kind& k : kinds) {
        emit(std::string(k.name) + " at " + std::to_string(level) + " target " + std::to_string(targets[t]),
             one_shot(k.small, level, targets[t], nullptr), k.small);
      }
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
  for (int level : {1, 5, 12, 19, 22}) {
    emit("streamed text at " + std::to_string(level), streamed(kinds[0].large, level, 1340, rng), kinds[0].large);
    emit("streamed runs at " + std::to_string(level), streamed(kinds[3].large, level, 4096, rng), kinds[3].large);
  }
  return 0;
}
