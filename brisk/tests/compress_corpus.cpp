/*
 * Builds the byte sequences that the encoder's tests and tools compress, and holds small helpers
 * for turning a source into a frame and bytes into hex. Each random shape seeds its own generator,
 * so there is no shared state and the order of calls does not matter. The random shapes that
 * append pieces run past the requested size and are then cut to it, which can leave the last word,
 * record or run incomplete. The named collection is put together from these generators plus a few
 * fixed inputs, while the local corpus is read from disk and changes with the source tree.
 */
#include "compress_corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace brisk_test {

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(size);
  // Keeps the low 8 bits of each 32-bit draw.
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::vector<std::uint8_t> text_like(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {
      "the", "frame", "block", "window", "offset", "match", "literal", "stream", "table", "state",
      "headset", "device", "packet", "payload", "session", "latency", "buffer", "queue", "reply",
      "request", "of", "and", "to", "in", "is", "a", "with", "for", "that", "on", "error", "value"};
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out;
  out.reserve(size + 16);
  // Zipf-like word choice: small indices are far more frequent.
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Cubing x favours the front of the 32 words: x = 0.5 gives 0.125 * 32 = 4, "offset", and any x
  // below about 0.315 gives "the". The engine's sequence is fixed by the C++ standard but the
  // distribution's algorithm is not, so the text for a seed can differ between standard libraries.
  while (out.size() < size) {
    const double x = u(rng);
    const auto i = static_cast<std::size_t>(x * x * x * std::size(kWords));
    // The clamp covers a draw that rounds up to 1.0, which would index one past the last word.
    const char* w = kWords[std::min(i, std::size(kWords) - 1)];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back(rng() % 11 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> records_like(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out;
  out.reserve(size + 32);
  std::uint32_t timestamp = 1000;
  while (out.size() < size) {
    // A record is 16 bytes: a timestamp of 4, an id of 4, a kind of 2 and six small values. The
    // timestamp grows by 0 to 15, so its upper bytes seldom change and neighbouring records look
    // alike. The integers are copied from memory and so have the byte order of the host.
    timestamp += rng() % 16;
    const std::uint32_t id = rng() % 64;
    const std::uint16_t kind = static_cast<std::uint16_t>(rng() % 4);
    const std::uint8_t* t = reinterpret_cast<const std::uint8_t*>(&timestamp);
    out.insert(out.end(), t, t + 4);
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&id), reinterpret_cast<const std::uint8_t*>(&id) + 4);
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&kind),
               reinterpret_cast<const std::uint8_t*>(&kind) + 2);
    for (int i = 0; i < 6; ++i) out.push_back(static_cast<std::uint8_t>(rng() % 3));
  }
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> runs_and_text(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out;
  const std::vector<std::uint8_t> text = text_like(4096, seed);
  while (out.size() < size) {
    if (rng() % 3 == 0) {
      out.insert(out.end(), 20 + rng() % 3000, static_cast<std::uint8_t>(rng()));
    } else {
      // The start is at most 2999 and the length at most 1000, so a piece ends by offset 3999,
      // inside the 4096 bytes of text.
      const std::size_t at = rng() % 3000;
      out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                 text.begin() + static_cast<std::ptrdiff_t>(at + 1 + rng() % 1000));
    }
  }
  out.resize(size);
  return out;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half of the byte comes first: 0x5A becomes "5a".
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::vector<std::uint8_t> compress_and_free(brisk::BRISK_Compressor* z, const std::vector<std::uint8_t>& src) {
  std::vector<std::uint8_t> out(brisk::BRISK_compressBound(src.size()));
  const std::size_t n = brisk::BRISK_compress2(z, out.data(), out.size(), src.data(), src.size());
  // Freed before the result is tested, so the failure path releases the context too.
  brisk::BRISK_freeCompressor(z);
  if (brisk::BRISK_isError(n)) return {};
  out.resize(n);
  return out;
}

std::vector<CorpusItem> generated_corpus(std::size_t scale) {
  std::vector<CorpusItem> items;
  // The first three items are fixed and ignore scale, so they keep the smallest inputs in the
  // corpus however large it is made.
  items.push_back({"empty", {}});
  items.push_back({"one byte", {0x5A}});
  items.push_back({"seven bytes", {1, 2, 3, 1, 2, 3, 1}});
  items.push_back({"run", std::vector<std::uint8_t>(scale, 0x78)});
  {
    std::vector<std::uint8_t> runs;
    std::mt19937 rng(7);
    while (runs.size() < scale) runs.insert(runs.end(), 1 + rng() % 300, static_cast<std::uint8_t>(rng() % 4));
    runs.resize(scale);
    items.push_back({"runs", runs});
  }
  {
    std::vector<std::uint8_t> periodic(scale);
    // The index stays within 0 to 4, so the literal's terminating zero is never used and the
    // pattern repeats after five bytes.
    for (std::size_t i = 0; i < scale; ++i) periodic[i] = static_cast<std::uint8_t>("abcab"[i % 5]);
    items.push_back({"short period", periodic});
  }
  items.push_back({"incompressible", random_bytes(scale, 11)});
  items.push_back({"text", text_like(scale, 3)});
  items.push_back({"records", records_like(scale, 5)});
  {
    // Text with incompressible stretches: blocks of both kinds in a frame.
    std::vector<std::uint8_t> mixed = text_like(scale / 2, 9);
    const auto noise = random_bytes(scale / 4, 13);
    // The noise goes into the middle of the text, which makes three stretches of scale / 4 each.
    // With scale 4000 that is 1000 bytes of text, 1000 of noise and 1000 of text.
    mixed.insert(mixed.begin() + static_cast<std::ptrdiff_t>(scale / 4), noise.begin(), noise.end());
    items.push_back({"mixed", mixed});
  }
  return items;
}

std::vector<std::uint8_t> local_corpus(const std::string& source_dir, std::size_t cap) {
  std::vector<std::uint8_t> out;
  std::vector<std::filesystem::path> files;
  for (const char* sub : {"brisk/src", "drosk/src", "brisk/include", "drosk/include"}) {
    const std::filesystem::path dir = std::filesystem::path(source_dir) / sub;
    // A missing directory is skipped; if none of the four exists the result is empty.
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  // Directory iteration has no specified order, so without the sort the bytes, and the files that
  // fit below the cap, could differ between machines.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Files are read whole, so the one that reaches the cap may pass it; reading stops there and
    // the excess is cut off below.
    if (out.size() >= cap) break;
  }
  if (out.size() > cap) out.resize(cap);
  return out;
}

}  // namespace brisk_test
