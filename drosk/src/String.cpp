#include "drosk/String.h"

#include <algorithm>
#include <cstring>

namespace drosk {

std::size_t strlcpy(char* dest, const char* src, std::size_t size) noexcept {
  const std::size_t len = std::strlen(src);
  if (size) {
    const std::size_t n = std::min(size - 1, len);
    std::memcpy(dest, src, n);
    dest[n] = '\0';
  }
  return len;
}

}  // namespace drosk
