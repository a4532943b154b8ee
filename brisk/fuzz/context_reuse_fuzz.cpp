// A sequence of calls on one compression context, chosen by the fuzzer's
// bytes (see tests/reuse_driver.h): levels and parameters, resets,
// dictionaries of every kind and every way a frame can start, sizes, workers
// on and off, the context on the heap or in caller memory. Every frame is
// decoded with the dictionary it was made with and must give its input; a
// call that must succeed and fails is a fault too.
#include <cstdio>
#include <string>

#include "fuzz_common.h"
#include "reuse_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  brisk_test::DriverLimits lim;
  lim.static_context = data[0] % 5 == 0;
  lim.max_frame_size = 40000;
  lim.max_workers = 2;
  lim.static_size = std::size_t{12} << 20;
  brisk_test::ReuseDriver driver(lim);
  brisk_test::ByteChoices choices(data + 1, size - 1);
  for (int i = 0; i < 32 && !choices.exhausted(); ++i) {
    std::string why;
    if (!driver.step(choices, nullptr, &why)) {
      std::fprintf(stderr, "call %d: %s\n", i, why.c_str());
      for (const std::string& line : driver.log()) std::fprintf(stderr, "  %s\n", line.c_str());
      brisk_fuzz::require(false);
    }
  }
  return 0;
}
