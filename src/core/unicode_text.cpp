#include "core/unicode_text.h"

#include <locale.h>
#include <wctype.h>

#include "api/http.h"
#include "utils/text.h"

namespace qlix_lib::core::unicode_text {

namespace {

// The C library's Unicode tables, whatever the process locale is.
locale_t unicode_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l != static_cast<locale_t>(nullptr) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

// `append(out, cp)` writes the mapping of each character; invalid bytes pass
// through as they are.
template <typename Append>
std::string map_chars(std::string_view text, Append append) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.cp == 0xFFFD && d.len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += text[i];
    } else {
      append(out, d.cp);
    }
    i += d.len;
  }
  return out;
}

// Unicode's White_Space characters (the C library leaves out the no-break
// spaces U+00A0, U+2007 and U+202F).
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Decoded decode_at(std::string_view text, std::size_t at) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (at + len > text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if (!is_continuation(b(k))) return {0xFFFD, 1};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that
  // holds byte `max_bytes`, unless that character ends exactly there.
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  if (end < max_bytes) {
    const Decoded d = decode_at(text, end);
    if (d.cp != 0xFFFD || d.len != 1) {
      if (end + d.len <= max_bytes) end += d.len;
    } else {
      end = max_bytes;  // invalid bytes: any cut keeps them as they are
    }
  }
  return text.substr(0, end);
}

std::string to_upper(std::string_view text) {
  return map_chars(text, [](std::string& out, char32_t cp) {
    utils::append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), unicode_locale())));
  });
}

std::string to_lower(std::string_view text) {
  return map_chars(text, [](std::string& out, char32_t cp) {
    if (cp == 0x130) {
      // Capital I with dot above lower-cases to two characters: i and a
      // combining dot above.
      out += "i\xCC\x87";
      return;
    }
    utils::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), unicode_locale())));
  });
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!is_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const Decoded d = decode_at(text, start);
    if (start + d.len != end || !is_space(d.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_alnum(char32_t cp) { return iswalnum_l(static_cast<wint_t>(cp), unicode_locale()) != 0; }
bool is_upper(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return iswupper_l(static_cast<wint_t>(cp), unicode_locale()) != 0;
}
bool is_lower(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z';
  return iswlower_l(static_cast<wint_t>(cp), unicode_locale()) != 0;
}

std::string quote_peer_text(std::string_view text) {
  constexpr std::size_t kMax = 1024;
  std::string masked = api::http::mask_secrets(text);
  // Authorization values echoed back by a peer.
  for (std::string_view scheme : {"Bearer ", "OAuth "}) {
    for (std::size_t at = masked.find(scheme); at != std::string::npos; at = masked.find(scheme, at + 1)) {
      const std::size_t from = at + scheme.size();
      std::size_t to = from;
      while (to < masked.size() && masked[to] != ' ' && masked[to] != '"' && masked[to] != '\'' && masked[to] != '\n' &&
             masked[to] != ',') {
        ++to;
      }
      if (to > from) masked.replace(from, to - from, "***");
    }
  }
  if (masked.size() <= kMax) return masked;
  std::string out(cut_bytes(masked, kMax));
  out += "…";
  return out;
}

}  // namespace qlix_lib::core::unicode_text
