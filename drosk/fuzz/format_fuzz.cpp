// The format-string driver on arbitrary format strings: only the engine's
// documented exceptions may leave it, and nothing is read past the format
// string or the arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "drosk/Format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fmt(reinterpret_cast<const char*>(data), size);
  // Widths and precisions up to INT_MAX are legal and pad that far; keep
  // them below a million so a run stays within the fuzzer's memory limit.
  std::size_t digits = 0;
  for (char c : fmt) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 6) return 0;
  }
  const char* cstr = "abc";
  const std::string str = "text argument";
  try {
    (void)drosk::formatToString(fmt, 7, cstr, str, -42LL, 255u, 'x', 2.5, nullptr);
  } catch (const drosk::FormatSpecError&) {
  } catch (const drosk::CheckedCastError&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
