// Writes frames of the searching levels (4 to 22) as JSON lines ({"name",
// "frame", "content"}, hex) for the independent oracle decoder: one-shot and
// from pieces in separate buffers, over the generated shapes and a slice of
// the local corpus.
#include <cstdio>
#include <string>

#include "compress_corpus.h"
#include "strategies_helpers.h"

namespace {

std::string hex(const std::vector<std::uint8_t>& v) {
  static const char* const digits = "0123456789abcdef";
  std::string s;
  s.reserve(v.size() * 2);
  for (std::uint8_t b : v) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string source_dir = argc > 1 ? argv[1] : ".";
  auto items = brisk_test::generated_corpus(20000);
  items.push_back({"local corpus", brisk_test::local_corpus(source_dir, 150000)});
  for (const auto& item : items) {
    const std::string content = hex(item.data);
    for (int level = 4; level <= 22; ++level) {
      std::printf("{\"name\": \"%s at %d\", \"frame\": \"%s\", \"content\": \"%s\"}\n", item.name.c_str(), level,
                  hex(brisk_test::one_shot(item.data, level)).c_str(), content.c_str());
      std::printf("{\"name\": \"%s at %d in pieces\", \"frame\": \"%s\", \"content\": \"%s\"}\n", item.name.c_str(),
                  level, hex(brisk_test::in_separate_pieces(item.data, level, {5000, 17, 9000, 30000})).c_str(),
                  content.c_str());
    }
  }
  return 0;
}
