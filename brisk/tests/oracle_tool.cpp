// The C++ side of the oracle differential.
//   oracle_tool dump [seed folders...]  JSON lines of every frame the tests
//                                       build (golden table, writer output,
//                                       fuzz seeds), as the oracle reads them
//   oracle_tool decode                  reads "name framehex dicthex|-" lines
//                                       and prints "ok <hex>" or "err <code>";
//                                       one-shot, streamed in random chunks and
//                                       step-by-step decoding must agree
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>

#include "decode_helpers.h"
#include "golden_cases.h"

namespace {

using namespace brisk_test;

// Writes one frame as one line of JSON. A frame without a dictionary gets a bare null, while an
// empty dictionary would still be written as a quoted empty string.
void emit(const std::string& name, const Bytes& frame, const std::optional<Bytes>& dict) {
  std::cout << "{\"name\": \"" << name << "\", \"frame\": \"" << to_hex(frame) << "\", \"dict\": "
            << (dict ? "\"" + to_hex(*dict) + "\"" : std::string("null")) << ", \"max_window_log\": null}\n";
}

int dump(int argc, char** argv) {
  int n = 0;
  for (const GoldenCase& c : golden_cases()) {
    emit("golden " + std::to_string(n++), c.frame, c.dict);
  }
  // A fixed seed makes the same texts, and so the same writer inputs, on each run.
  std::mt19937 rng(99);
  for (std::size_t size : {0u, 1u, 100u, 3000u, 20000u}) {
    Bytes text_like;
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n"};
    // Whole words are appended until the size is reached or passed, so the resize below cuts the
    // last word to fit; size 0 skips the loop and gives an empty input.
    while (text_like.size() < size) {
      const char* w = words[rng() % 4];
      text_like.insert(text_like.end(), w, w + std::strlen(w));
    }
    text_like.resize(size);
    // Each text is written twice: "writer 3000/1000" has small blocks and a checksum, "writer
    // 3000/131072" has neither.
    for (std::size_t block : {std::size_t{1000}, std::size_t{131072}}) {
      emit("writer " + std::to_string(size) + "/" + std::to_string(block),
           compress(text_like.data(), text_like.size(), {.checksum = block == 1000, .block_size = block}),
           std::nullopt);
    }
  }
  // Folders start at index 2, after the program name and the mode; an argument that is not a
  // folder is skipped without a message.
  for (int i = 2; i < argc; ++i) {
    if (!std::filesystem::is_directory(argv[i])) continue;
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      std::ifstream in(entry.path(), std::ios::binary);
      const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      emit("seed " + entry.path().filename().string(), bytes, std::nullopt);
    }
  }
  return 0;
}

int decode() {
  // One generator serves all lines, so the draws for a frame depend on the lines before it.
  std::mt19937 rng(5);
  std::string line;
  int mismatches = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream fields(line);
    std::string name, frame_hex, dict_hex;
    fields >> name >> frame_hex >> dict_hex;
    // Fields are split at whitespace, so an empty frame has to be spelled "-".
    if (frame_hex == "-") frame_hex.clear();
    const Bytes frame = hex(frame_hex);
    std::optional<Bytes> dict;
    if (dict_hex != "-" && !dict_hex.empty()) dict = hex(dict_hex);
    const Outcome one = decode_one_shot(frame, dict);
    const Outcome streamed = decode_streaming(frame, dict, rng, 1 + rng() % 300);
    const Outcome steps = decode_bufferless(frame, dict);
    // Streaming alone honours its window limit.
    const bool window_refused = streamed.error == brisk::ErrorCode::frame_requires_too_much_memory;
    // The other two ways are compared only when one-shot decoding succeeds. A window refusal
    // excuses the streamed result alone; the step-by-step result must still match.
    if (one.ok && ((!(streamed == one) && !window_refused) || !(steps == one))) {
      std::cout << "mismatch " << name << " one-shot " << describe(one) << ", streamed " << describe(streamed)
                << ", steps " << describe(steps) << "\n";
      ++mismatches;
      continue;
    }
    if (one.ok) {
      // Empty content is printed as "-", the same spelling the input uses.
      std::cout << "ok " << (one.content.empty() ? "-" : to_hex(one.content)) << "\n";
    } else {
      std::cout << "err " << brisk::BRISK_getErrorString(one.error) << "\n";
    }
  }
  // Refused frames are ordinary answers; only a mismatch makes the exit code 1.
  return mismatches == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dump") return dump(argc, argv);
  if (mode == "decode") return decode();
  std::fprintf(stderr, "usage: oracle_tool dump [seed folders...] | decode\n");
  return 2;
}
