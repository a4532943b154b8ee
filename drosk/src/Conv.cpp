#include "drosk/Conv.h"

#include <double-conversion/double-conversion.h>
#include <fast_float/fast_float.h>

#include <cmath>

#include "drosk/Demangle.h"
#include "drosk/Diagnostics.h"

namespace drosk {

const std::array<CheckedCastMessage, 16> kCheckedCastMessages = {{
    {"Success", true},
    {"Empty input string", true},
    {"No digits found in input string", true},
    {"Integer overflow when parsing bool (must be 0 or 1)", true},
    {"Invalid value for bool", true},
    {"Non-digit character found", true},
    {"Invalid leading character", true},
    {"Overflow during conversion", true},
    {"Negative overflow during conversion", true},
    {"Unable to convert string to floating point value", true},
    {"Non-whitespace character found after end of conversion", true},
    {"Overflow during arithmetic conversion", false},
    {"Negative overflow during arithmetic conversion", false},
    {"Loss of precision during arithmetic conversion", false},
    {"Unexpected number of fields resulting from a split", true},
    {"Custom conversion failed", true},
}};

CheckedCastError makeCheckedCastError(CheckedCastCode code, StringPiece input) {
  const auto index = static_cast<std::size_t>(code);
  DROSK_SAFE_CHECK(index < kCheckedCastMessages.size(), "code=", index);
  const CheckedCastMessage& m = kCheckedCastMessages[index];
  if (code == CheckedCastCode::EMPTY_INPUT && input.empty()) return CheckedCastError(code, m.text);
  std::string text = m.text;
  text += ": ";
  if (m.quoted) text += '"';
  text.append(input.data(), input.size());
  if (m.quoted) text += '"';
  return CheckedCastError(code, text);
}

namespace detail {

const unsigned long long int_to_text_powers<10, unsigned long long>::data[20] = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
    100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL,
    10000000000000ULL, 100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
    100000000000000000ULL, 1000000000000000000ULL, 10000000000000000000ULL};

namespace {

struct PairTable {
  char data[200];
  constexpr PairTable() : data() {
    for (int i = 0; i < 100; ++i) {
      data[2 * i] = char('0' + i / 10);
      data[2 * i + 1] = char('0' + i % 10);
    }
  }
};
constexpr PairTable kPairs;

struct ShiftTable {
  std::uint16_t data[256];
  constexpr explicit ShiftTable(std::uint16_t scale) : data() {
    for (int i = 0; i < 256; ++i)
      data[i] = (i >= '0' && i <= '9') ? std::uint16_t((i - '0') * scale) : std::uint16_t(10000);
  }
};
constexpr ShiftTable kShift1000(1000), kShift100(100), kShift10(10), kShift1(1);

}  // namespace

const char int_to_text_table[200] = {
#define DROSK_PAIR(i) kPairs.data[2 * (i)], kPairs.data[2 * (i) + 1]
#define DROSK_PAIR10(t)                                                                      \
  DROSK_PAIR(t * 10 + 0), DROSK_PAIR(t * 10 + 1), DROSK_PAIR(t * 10 + 2), DROSK_PAIR(t * 10 + 3), \
      DROSK_PAIR(t * 10 + 4), DROSK_PAIR(t * 10 + 5), DROSK_PAIR(t * 10 + 6),                 \
      DROSK_PAIR(t * 10 + 7), DROSK_PAIR(t * 10 + 8), DROSK_PAIR(t * 10 + 9)
    DROSK_PAIR10(0), DROSK_PAIR10(1), DROSK_PAIR10(2), DROSK_PAIR10(3), DROSK_PAIR10(4),
    DROSK_PAIR10(5), DROSK_PAIR10(6), DROSK_PAIR10(7), DROSK_PAIR10(8), DROSK_PAIR10(9)
#undef DROSK_PAIR10
#undef DROSK_PAIR
};

#define DROSK_SHIFT_TABLE(name, table)                                                    \
  const std::uint16_t name[256] = {                                                      \
      DROSK_ROW(table, 0), DROSK_ROW(table, 16), DROSK_ROW(table, 32), DROSK_ROW(table, 48), \
      DROSK_ROW(table, 64), DROSK_ROW(table, 80), DROSK_ROW(table, 96), DROSK_ROW(table, 112), \
      DROSK_ROW(table, 128), DROSK_ROW(table, 144), DROSK_ROW(table, 160),                \
      DROSK_ROW(table, 176), DROSK_ROW(table, 192), DROSK_ROW(table, 208),                \
      DROSK_ROW(table, 224), DROSK_ROW(table, 240)};
#define DROSK_ROW(t, b)                                                                        \
  t.data[b + 0], t.data[b + 1], t.data[b + 2], t.data[b + 3], t.data[b + 4], t.data[b + 5],   \
      t.data[b + 6], t.data[b + 7], t.data[b + 8], t.data[b + 9], t.data[b + 10], t.data[b + 11], \
      t.data[b + 12], t.data[b + 13], t.data[b + 14], t.data[b + 15]
DROSK_SHIFT_TABLE(shift1000, kShift1000)
DROSK_SHIFT_TABLE(shift100, kShift100)
DROSK_SHIFT_TABLE(shift10, kShift10)
DROSK_SHIFT_TABLE(shift1, kShift1)
#undef DROSK_ROW
#undef DROSK_SHIFT_TABLE

namespace {

template <class T>
Expected<T, CheckedCastCode> textToFloating(StringPiece* src) noexcept {
  const char* b = src->begin();
  const char* e = src->end();
  while (b != e && isBlank(*b)) ++b;
  if (b == e) return makeUnexpected(CheckedCastCode::EMPTY_INPUT);
  // One leading '+' is accepted (for numbers and for nan/inf words alike).
  const char* start = b;
  if (*start == '+' && start + 1 != e && start[1] != '+' && start[1] != '-') ++start;
  T value;
  const auto r = fast_float::from_chars_advanced(
      start, e, value, fast_float::parse_options(fast_float::chars_format::general, '.'));
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)
    return makeUnexpected(CheckedCastCode::FLOAT_PARSE_FAILED);
  src->reset(r.ptr, e);
  return value;
}

bool matchWord(const char* b, const char* e, const char* word) noexcept {
  const std::size_t n = std::strlen(word);
  if (std::size_t(e - b) < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if ((b[i] | 0x20) != word[i]) return false;
  return true;
}

}  // namespace

Expected<float, CheckedCastCode> text_to_float(StringPiece* src) noexcept {
  return textToFloating<float>(src);
}
Expected<double, CheckedCastCode> text_to_double(StringPiece* src) noexcept {
  return textToFloating<double>(src);
}

Expected<bool, CheckedCastCode> text_to_bool(StringPiece* src) noexcept {
  const char* b = src->begin();
  const char* e = src->end();
  while (b != e && isBlank(*b)) ++b;
  if (b == e) return makeUnexpected(CheckedCastCode::EMPTY_INPUT);
  bool value;
  const char* next;
  if (*b == '0' || *b == '1') {
    const char* p = b;
    bool sawOne = false;
    for (; p != e && *p >= '0' && *p <= '9'; ++p) {
      if (sawOne || (*p != '0' && *p != '1')) return makeUnexpected(CheckedCastCode::BOOL_OVERFLOW);
      sawOne = *p == '1';
    }
    value = sawOne;
    next = p;
  } else {
    switch (*b | 0x20) {
      case 't': value = true; next = b + (matchWord(b, e, "true") ? 4 : 1); break;
      case 'y': value = true; next = b + (matchWord(b, e, "yes") ? 3 : 1); break;
      case 'f': value = false; next = b + (matchWord(b, e, "false") ? 5 : 1); break;
      case 'n': value = false; next = b + (matchWord(b, e, "no") ? 2 : 1); break;
      case 'o':
        if (matchWord(b, e, "on")) {
          value = true;
          next = b + 2;
        } else if (matchWord(b, e, "off")) {
          value = false;
          next = b + 3;
        } else {
          return makeUnexpected(CheckedCastCode::BOOL_INVALID);
        }
        break;
      default: return makeUnexpected(CheckedCastCode::BOOL_INVALID);
    }
  }
  src->reset(next, e);
  return value;
}

const char* arithTypeName(const std::type_info& t) {
  if (t == typeid(long long)) return "long long";
  if (t == typeid(double)) return "double";
  if (t == typeid(float)) return "float";
  if (t == typeid(int)) return "int";
  if (t == typeid(long)) return "long";
  if (t == typeid(unsigned)) return "unsigned int";
  if (t == typeid(unsigned long)) return "unsigned long";
  if (t == typeid(unsigned long long)) return "unsigned long long";
  if (t == typeid(short)) return "short";
  if (t == typeid(unsigned short)) return "unsigned short";
  return t.name();
}

void throwArithPrecisionLoss(const char* target, double v) {
  std::string text = to<std::string>("(", target, ") ", v);
  raise_exception(makeCheckedCastError(CheckedCastCode::ARITH_PRECISION_LOSS, text));
}
void throwArithPrecisionLoss(const char* target, long long v) {
  std::string text = to<std::string>("(", target, ") ", v);
  raise_exception(makeCheckedCastError(CheckedCastCode::ARITH_PRECISION_LOSS, text));
}

std::size_t formatDouble(double v, DoubleFormatMode mode, int numDigits, DoubleFormatFlags flags,
                         char (&buf)[256]) {
  using double_conversion::DoubleToStringConverter;
  using double_conversion::StringBuilder;
  const DoubleToStringConverter conv(flags, "Infinity", "NaN", 'E', -6, 21, 6, 1, 0);
  StringBuilder builder(buf, sizeof buf);
  bool ok;
  switch (mode) {
    case DoubleFormatMode::SHORTEST: ok = conv.ToShortest(v, &builder); break;
    case DoubleFormatMode::SHORTEST_SINGLE:
      ok = conv.ToShortestSingle(static_cast<float>(v), &builder);
      break;
    case DoubleFormatMode::FIXED: ok = conv.ToFixed(v, numDigits, &builder); break;
    default: ok = conv.ToPrecision(v, numDigits, &builder); break;
  }
  if (!ok) {
    builder.Reset();
    return 0;
  }
  const int n = builder.position();
  builder.Finalize();
  return std::size_t(n);
}

}  // namespace detail

double to_double_advancing(StringPiece* src) {
  const StringPiece before = *src;
  auto r = detail::text_to_double(src);
  if (!r) raise_exception(makeCheckedCastError(r.error(), before));
  return *r;
}

}  // namespace drosk
