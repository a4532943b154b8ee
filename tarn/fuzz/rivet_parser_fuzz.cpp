// Any cut of the input into reads hands on the same frames and the same
// close, in every parser mode; the allocating strategy matches the default
// one exactly, and the aligned one (which checks a frame's header before
// its body arrives) hands on a prefix of the same frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "RivetParserHarness.h"
#include "drosk/logging/LoggerRegistry.h"

using namespace tarn::rivet;
using namespace tarn::rivet::harness;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rivet parser fuzz: %s\n", what);
  std::abort();
}

bool isPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() > b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every bad frame logs a line; the fuzzer makes millions.
  drosk::LoggerRegistry::get().setLevel("", drosk::LogLevel::CRITICAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t seed = data[0] | 1u;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::size_t> random;
  for (std::size_t total = 0; total < bytes.size();) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    const std::size_t n = 1 + seed % 23;
    random.push_back(n);
    total += n;
  }
  const std::vector<std::vector<std::size_t>> splits = {{}, std::vector<std::size_t>(bytes.size(), 1), random};

  Outcome first[3];
  for (int m = 0; m < 3; ++m) {
    for (std::size_t s = 0; s < splits.size(); ++s) {
      const Outcome o = run(kModes[m], bytes, splits[s], true);
      if (s == 0) first[m] = o;
      else if (!(o == first[m])) fail("a split changed what a mode hands on");
    }
  }
  if (!(run("strategy", bytes, random, true, true) == first[0])) fail("whole buffers differ from reads");
  if (!(first[1] == first[0])) fail("allocating differs from the default strategy");
  if (!isPrefix(first[2].frames, first[0].frames)) fail("aligned frames are not a prefix of the default's");
  if (!first[2].closed && first[2].frames != first[0].frames) fail("aligned mode ended open with other frames");
  return 0;
}
