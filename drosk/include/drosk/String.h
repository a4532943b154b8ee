// Free string functions of the library: printf-style formatting, numbers
// with unit suffixes, hex dumps, errno texts, ASCII lower-casing, C-style
// escaping, trimming, margin stripping, splitting and joining, hex
// encoding, UTF-8 code points, and two byte helpers.
//
// All of them work on bytes and never consult the locale; "blank" means the
// six ASCII characters 0x09..0x0D and 0x20.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drosk/Range.h"

namespace drosk {

// Copies min(size - 1, strlen(src)) bytes and a NUL when size > 0; returns
// strlen(src).
std::size_t strlcpy(char* dest, const char* src, std::size_t size) noexcept;

}  // namespace drosk
