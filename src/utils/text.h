// Text conventions shared by everything that reads device or child output
// and everything that writes a device shell line.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlix_lib::utils {

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD
// (maximal-subpart rule: one replacement per maximal invalid prefix).
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Splits at line feeds, removing one carriage return before each line feed.
// A final line without a line feed is kept; a trailing line feed does not
// produce an empty last line ("a\nb\n" gives {"a", "b"}; "" gives {}).
std::vector<std::string> split_lines(std::string_view text);

// Writes `value` as one word of the device shell: wrapped in single quotes,
// each single quote inside written as '\''.
std::string shell_quote(std::string_view value);

// `digits` lowercase hex digits from the system's random source: a name or
// token nobody can guess or meet by chance (32 digits are 128 bits).
std::string random_hex(size_t digits);

// Splits at runs of Unicode white space; leading and trailing white space
// give no words. `text` is UTF-8 (invalid bytes are kept inside words).
std::vector<std::string_view> split_whitespace(std::string_view text);

// Trims ASCII whitespace (space, tab, CR, LF, VT, FF) from both ends.
std::string_view trim(std::string_view text);

// True when one line of `text`, trimmed, is exactly `line`: a program's own
// status line ("Success"), which a path or a name it echoes elsewhere in
// its answer cannot stand in for.
bool has_line(std::string_view text, std::string_view line);

// The first line of `text`, trimmed, that begins with one of `heads`,
// or none.
std::optional<std::string> first_line_starting(std::string_view text, std::initializer_list<std::string_view> heads);

// The first `count` characters of valid UTF-8 text (a character's
// continuation bytes are never cut off).
std::string first_chars(std::string_view text, size_t count);

// An unsigned decimal with an optional leading "+": digits only otherwise,
// at least one, within the type's range. Anything else gives none.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}
inline std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
inline std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

// The number of Unicode scalar values in UTF-8 text (invalid bytes count one each).
size_t char_count(std::string_view text);

// Appends the UTF-8 form of one Unicode scalar value. A surrogate
// (U+D800–U+DFFF) or a value beyond U+10FFFF is not a character: nothing is
// appended and the result is false.
bool append_utf8(std::string& out, char32_t cp);

}  // namespace qlix_lib::utils
