// Unicode text helpers of the documentation, API-reference and asset
// modules: byte cuts that never split a character, whole-string case
// mapping, the character classes of the reference tokenizer, and the short
// form of a peer's text that error messages may quote.
//
// Case mapping and character classes come from the C library's Unicode
// tables (the built-in C.UTF-8 locale), never from the process locale.
// Bytes that are not valid UTF-8 pass through unchanged. Pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qlix_lib::core::unicode_text {

// `text` when it has at most `max_bytes` bytes; otherwise its longest prefix
// of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t max_bytes);

// Unicode upper- and lower-casing of every character; lower-casing gives
// capital I with dot above its two-character form (i and a combining dot
// above), so it never turns into a plain i.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// Removes Unicode white space (no-break spaces included) from both ends.
std::string_view trim(std::string_view text);

// One decoded character: its code point (U+FFFD for an invalid byte) and
// its length in bytes (1 for an invalid byte).
struct Decoded {
  char32_t cp;
  std::size_t len;
};
Decoded decode_at(std::string_view text, std::size_t at);

// Character classes: alphabetic or numeric; upper case; lower case.
bool is_alnum(char32_t cp);
bool is_upper(char32_t cp);
bool is_lower(char32_t cp);

// A peer's text as an error message may quote it: at most 1 KiB (cut on a
// character boundary, "…" added when cut) with the values of secret-looking
// members and bearer tokens masked.
std::string quote_peer_text(std::string_view text);

}  // namespace qlix_lib::core::unicode_text
