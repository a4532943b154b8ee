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
