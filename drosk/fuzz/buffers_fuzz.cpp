// A queue, its appenders and cursors driven by the input bytes, checked
// against a string holding the same bytes after every operation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "../tests/BufferModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drosk::testing::BufferModel model;
  std::size_t at = 0;
  auto next = [&]() -> std::uint32_t {
    std::uint32_t v = 0;
    for (int i = 0; i < 2; ++i) v = (v << 8) | (at < size ? data[at++] : 0);
    return v;
  };
  try {
    while (at < size) model.step(next);
  } catch (const std::logic_error&) {
    std::abort();  // the queue and the model disagree
  }
  return 0;
}
