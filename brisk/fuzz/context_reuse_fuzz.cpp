// A sequence of calls on one compression context, chosen by the fuzzer's
// bytes (see tests/reuse_driver.h): levels and parameters, resets,
// dictionaries of every kind and every way a frame can start or end, sizes,
// destinations, pledges, workers on and off, the context on the heap or in
// caller memory. Every frame is decoded with the dictionary it was made
// with and must give its input; a call that must succeed and fails, or a
// frame made for a wrong pledge, is a fault too.
//
// Input: byte 0 places the context (caller memory when it is a multiple of
// 5), byte 1 is the length L of the extra choices, the next L bytes are
// those choices (destinations, pledges, frames left, the sequence calls),
// the rest the driver's choices. Bytes 1 and 2 both 0xFF mark an input of
// the first seeds' format: no extra choices, and the larger frames,
// dictionaries and arena and the longer sequences of calls they were found
// with (those seeds replay as a test of their own, see CMakeLists.txt).
#include <algorithm>
#include <cstdio>
#include <string>

#include "fuzz_common.h"
#include "reuse_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool static_context = data[0] % 5 == 0;
  // Small frames, dictionaries and arena, and few calls: an input runs in
  // milliseconds under the sanitizers.
  brisk_test::DriverLimits lim = brisk_test::fuzz_limits(static_context);
  std::size_t extra = std::min<std::size_t>(data[1], size - 2);
  std::size_t skip = 2;
  int calls = brisk_test::kFuzzCalls;
  if (data[1] == 0xFF && data[2] == 0xFF) {
    lim = brisk_test::DriverLimits{};
    lim.static_context = static_context;
    lim.max_workers = 2;
    lim.max_frame_size = 40000;
    lim.static_size = std::size_t{12} << 20;
    extra = 0;
    skip = 3;
    calls = 32;
  }
  brisk_test::ReuseDriver driver(lim);
  brisk_test::ByteChoices choices(data + skip + extra, size - skip - extra, data + skip, extra);
  for (int i = 0; i < calls && !choices.exhausted(); ++i) {
    std::string why;
    if (!driver.step(choices, nullptr, &why)) {
      std::fprintf(stderr, "call %d: %s\n", i, why.c_str());
      for (const std::string& line : driver.log()) std::fprintf(stderr, "  %s\n", line.c_str());
      brisk_fuzz::require(false);
    }
  }
  return 0;
}
