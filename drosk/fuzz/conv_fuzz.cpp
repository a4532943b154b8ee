// Text-to-number parsing on arbitrary bytes: never reads past the input,
// never throws from the primitives, and agrees with std::from_chars on
// plain decimal integers and floating texts.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drosk/Conv.h"

namespace {

template <class T>
void checkInteger(const char* b, const char* e) {
  drosk::StringPiece piece(b, e);
  auto r = drosk::detail::text_to_integral<T>(&piece);
  // Compare with from_chars on the same text after the blanks we skip; it
  // takes no '+' and no blanks.
  const char* p = b;
  while (p != e && drosk::detail::isBlank(*p)) ++p;
  if (p != e && *p == '+') return;
  T expected{};
  const auto fc = std::from_chars(p, e, expected);
  if (fc.ec == std::errc() && fc.ptr != p) {
    if (!r.hasValue() || *r != expected || piece.begin() != fc.ptr) std::abort();
  } else if (r.hasValue()) {
    std::abort();
  }
}

template <class T>
void checkFloating(const char* b, const char* e) {
  drosk::StringPiece piece(b, e);
  auto r = drosk::detail::text_to_floating<T>(&piece);
  if (r.hasValue() && (piece.begin() < b || piece.end() != e)) std::abort();
  const char* p = b;
  while (p != e && drosk::detail::isBlank(*p)) ++p;
  if (p != e && (*p == '+' || *p == 'n' || *p == 'N' || *p == 'i' || *p == 'I' || *p == '-'))
    return;  // signs and words: covered by the unit tests
  T expected{};
  const auto fc = std::from_chars(p, e, expected);
  if (fc.ec == std::errc() && fc.ptr != p) {
    if (!r.hasValue()) std::abort();
    if (std::memcmp(&*r, &expected, sizeof(T)) != 0) std::abort();
    if (piece.begin() != fc.ptr) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy, so any over-read is caught.
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* b = text.data();
  const char* e = b + size;
  checkInteger<int>(b, e);
  checkInteger<unsigned>(b, e);
  checkInteger<long long>(b, e);
  checkInteger<unsigned long long>(b, e);
  checkInteger<signed char>(b, e);
  checkInteger<unsigned short>(b, e);
  checkFloating<double>(b, e);
  checkFloating<float>(b, e);
  drosk::StringPiece piece(b, e);
  (void)drosk::detail::text_to_bool(&piece);
  (void)drosk::tryTo<__int128>(drosk::StringPiece(b, e));
  try {
    (void)drosk::to<double>(drosk::StringPiece(b, e));
  } catch (const drosk::CheckedCastError&) {
  }
  return 0;
}
