// A sequence of calls on one decoding context, chosen by the fuzzer's bytes
// (see tests/decoder_reuse_driver.h): dictionaries and prefixes, parameters,
// resets, and frames decoded in every way with faults put in. Every attempt
// must come out as it does on a fresh context given exactly what the
// caller gave for it, and the calls that need a begun frame must be
// refused without one.
#include <cstdio>
#include <string>

#include "decoder_reuse_driver.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brisk_test::DecoderReuseDriver driver;
  brisk_test::ByteChoices choices(data, size);
  for (int i = 0; i < 40 && !choices.exhausted(); ++i) {
    std::string why;
    if (!driver.step(choices, &why)) {
      std::fprintf(stderr, "call %d: %s\n", i, why.c_str());
      for (const std::string& line : driver.log()) std::fprintf(stderr, "  %s\n", line.c_str());
      brisk_fuzz::require(false);
    }
  }
  return 0;
}
