// One context, kept for a long seeded sequence of calls (see
// reuse_driver.h), and one placed in caller memory for a shorter one; every
// frame is decoded here by the library's decoder and then written as a
// JSON line ({"name", "frame", "content", "dict"}, hex) for the independent
// oracle decoder.
//   brisk_context_reuse_tool [SOURCE_DIR] [SEED] [CALLS]
//   brisk_context_reuse_tool --fuzz-seeds DIR FIRST_SEED COUNT
// Exit status 1, with the calls that led there on standard error, when a
// frame does not decode to its input or a call fails.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compress_corpus.h"
#include "reuse_driver.h"

namespace {

using namespace brisk_test;

int run(DriverLimits lim, std::uint32_t seed, int calls, std::size_t* oracle_bytes) {
  ReuseDriver driver(lim);
  RandomChoices choices(seed);
  std::vector<MadeFrame> made;
  for (int i = 0; i < calls; ++i) {
    std::string why;
    made.clear();
    if (!driver.step(choices, &made, &why)) {
      std::fprintf(stderr, "seed %u%s, call %d: %s\nthe calls, last first:\n", seed,
                   lim.static_context ? " (context in caller memory)" : "", i, why.c_str());
      const auto& log = driver.log();
      for (std::size_t k = log.size(); k > 0 && log.size() - k < 40; --k)
        std::fprintf(stderr, "  %s\n", log[k - 1].c_str());
      return 1;
    }
    for (const MadeFrame& f : made) {
      const std::size_t cost = f.content.size() + f.dict.size();
      *oracle_bytes += cost;
      std::printf("{\"name\": \"seed %u call %d: %s\", \"frame\": \"%s\", \"content\": \"%s\", \"dict\": %s}\n", seed,
                  i, f.name.c_str(), hex_of(f.frame).c_str(), hex_of(f.content).c_str(),
                  f.dict.empty() ? "null" : ("\"" + hex_of(f.dict) + "\"").c_str());
    }
  }
  std::fprintf(stderr, "seed %u%s: %zu frames\n", seed, lim.static_context ? " (caller memory)" : "", driver.frames());
  return 0;
}

}  // namespace

// Seeds for the call-sequence fuzzer: COUNT seeded runs on the fuzzer's
// limits, each written to DIR as an input of the fuzzer's format, named
// "fails_N" when the run finds a fault (its report on standard error) and
// "seed_N" otherwise.
int make_seeds(const char* dir, std::uint32_t first, std::uint32_t count) {
  int faults = 0;
  for (std::uint32_t seed = first; seed < first + count; ++seed) {
    const bool is_static = seed % 5 == 0;
    ReuseDriver driver(fuzz_limits(is_static));
    RandomChoices random(seed);
    RecordingChoices choices(random);
    std::string why;
    bool ok = true;
    for (int i = 0; i < kFuzzCalls && ok; ++i) ok = driver.step(choices, nullptr, &why);
    const Bytes in = choices.input(is_static ? 5 : 1);
    if (in.empty()) continue;
    const std::string path = std::string(dir) + (ok ? "/seed_" : "/fails_") + std::to_string(seed);
    if (!ok) {
      ++faults;
      std::fprintf(stderr, "%s: %s\n", path.c_str(), why.c_str());
    }
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(in.data(), 1, in.size(), f);
      std::fclose(f);
    }
  }
  return faults == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc > 4 && std::string(argv[1]) == "--fuzz-seeds")
    return make_seeds(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                      static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  const std::uint32_t seed = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 20260;
  const int calls = argc > 3 ? std::atoi(argv[3]) : 600;
  std::size_t oracle_bytes = 0;
  DriverLimits lim;
  if (run(lim, seed, calls, &oracle_bytes) != 0) return 1;
  lim.static_context = true;
  lim.max_frame_size = 300000;
  if (run(lim, seed + 1, calls / 3, &oracle_bytes) != 0) return 1;
  return 0;
}
