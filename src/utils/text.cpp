/*
 * Decodes, splits, trims and quotes text, and makes random hex strings. Two overloads of decode_at
 * do the UTF-8 work: the two-argument one yields code points for split_whitespace, and the
 * three-argument one judges sequences for lossy_utf8, is_valid_utf8 and char_count. Both report a
 * length of at least one byte, which is what makes the calling loops end. has_line and
 * first_line_starting build on split_lines and trim. The views that trim and split_whitespace
 * return point into the caller's text, which must outlive them.
 */
#include "utils/text.h"

#include <cstdint>
#include <random>
#include <utility>

namespace qlix_lib::utils {

namespace {

// Decodes the code point at `text[i]` and its length in bytes; an invalid
// byte counts as one byte that is not white space.
std::pair<std::uint32_t, size_t> decode_at(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // Gives the six payload bits of the byte k places on, or -1 when the text ends first or the byte
  // is not a continuation byte, so one sign test covers both.
  auto cont = [&](size_t k) -> int {
    if (i + k >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) return {((b0 & 0x1Fu) << 6) | static_cast<std::uint32_t>(c1), 2};
  } else if ((b0 & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      // For example, E2 80 83 gives 2 << 12 | 0 << 6 | 3 = U+2003.
      return {((b0 & 0x0Fu) << 12) | (static_cast<std::uint32_t>(c1) << 6) | static_cast<std::uint32_t>(c2), 3};
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      return {((b0 & 0x07u) << 18) | (static_cast<std::uint32_t>(c1) << 12) | (static_cast<std::uint32_t>(c2) << 6) |
                  static_cast<std::uint32_t>(c3),
              4};
    }
  }
  // U+FFFD is not in the white space list, so the caller keeps the byte in its word; the length of
  // 1 makes decoding resume at the very next byte.
  return {0xFFFD, 1};
}

// The Unicode White_Space property.
bool is_unicode_space(std::uint32_t cp) {
  // Reaches beyond ASCII, so split_whitespace cuts at a no-break space (A0), which trim leaves in
  // place.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The length of the well-formed sequence that starts at `i`, or 0 when the
// bytes there are not one. `*consumed` is then the length of the maximal
// invalid subpart (at least 1): the lead byte and the continuation bytes that
// could still have been part of a valid sequence.
size_t decode_at(std::string_view s, size_t i, size_t* consumed) {
  // char may be signed; without the cast, bytes from 80 up could compare as negative and pass for
  // ASCII.
  const auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) {
    *consumed = 1;
    return 1;
  }
  size_t need;        // total length for this lead byte
  uint8_t lo = 0x80;  // allowed range of the second byte
  uint8_t hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *consumed = 1;  // continuation byte, C0, C1 or F5..FF
    return 0;
  }
  size_t n = 1;
  // Also stops at the end of the text, so a truncated sequence is reported as an invalid subpart
  // and not read past.
  for (; n < need && i + n < s.size(); ++n) {
    const auto c = static_cast<uint8_t>(s[i + n]);
    // Only the second byte has a narrowed range. With E0 80 the minimum is A0, so the loop stops
    // at n = 1 and the 80 is judged on its own next time.
    const uint8_t min = n == 1 ? lo : 0x80;
    const uint8_t max = n == 1 ? hi : 0xBF;
    if (c < min || c > max) break;
  }
  *consumed = n;
  // n has been stored either way, so callers can advance by it for good and bad bytes alike. E2 82
  // at the end of the text gives n = 2 of 3: the result is 0 and two bytes are consumed.
  return n == need ? need : 0;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // A first estimate only: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t consumed;
    if (decode_at(bytes, i, &consumed) != 0) {
      out.append(bytes.substr(i, consumed));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += consumed;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t consumed;
    if (decode_at(bytes, i, &consumed) == 0) return false;
    i += consumed;
  }
  return true;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // After a trailing line feed, start equals the size and the loop ends, so no empty last line is
  // added.
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    size_t end = lf;
    // The test against start matters when the text begins with a line feed: end is 0 there, and
    // end - 1 would wrap around.
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

std::string shell_quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    if (c == '\'') {
      // Closes the quoted word, adds an escaped quote and opens it again; the shell joins the
      // three parts into one word.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  // Text made of blanks alone must leave here, since substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

bool has_line(std::string_view text, std::string_view line) {
  for (const std::string& l : split_lines(text)) {
    // Only the text's lines are trimmed, so a `line` with blanks at its ends cannot match.
    if (trim(l) == line) return true;
  }
  return false;
}

std::optional<std::string> first_line_starting(std::string_view text, std::initializer_list<std::string_view> heads) {
  // Lines are the outer loop, so the earliest matching line wins whatever the order of the heads.
  for (const std::string& l : split_lines(text)) {
    const std::string_view t = trim(l);
    for (std::string_view head : heads) {
      // Must be a copy: t views a string in the temporary vector, which is gone once the function
      // returns.
      if (t.starts_with(head)) return std::string(t);
    }
  }
  return std::nullopt;
}

std::string first_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < count; ++n) {
    // Steps over the first byte whatever it is, then over the continuation bytes after it. For
    // "é!" and a count of 1 this takes C3 and A9 together.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t consumed;
    if (decode_at(text, i, &consumed) != 0) {
      i += consumed;
      ++count;
    } else {
      count += consumed;  // each invalid byte counts one
      i += consumed;
    }
  }
  return count;
}

bool append_utf8(std::string& out, char32_t cp) {
  // Tested before the first append, so a refusal leaves `out` unchanged.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9, for example: E9 >> 6 is 3, which gives C3, and the low six bits are 29, which give
    // A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return true;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open. Further white space leaves it so, which is why a run of
  // spaces yields no empty words.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_at(text, i);
    if (is_unicode_space(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A word that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string random_hex(size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  out.reserve(digits);
  while (out.size() < digits) {
    std::uint32_t bits = device();
    // One 32-bit draw serves eight digits, lowest four bits first. For 5 digits the inner loop
    // stops early and the remaining 12 bits are dropped.
    for (int j = 0; j < 8 && out.size() < digits; ++j, bits >>= 4) out.push_back(kHex[bits & 0xF]);
  }
  return out;
}

}  // namespace qlix_lib::utils
