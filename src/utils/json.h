// The one strict JSON reader of the program.
//
// nlohmann-json parses; this layer adds what its default parser lets through:
// a member given twice in one object is an error, and the error texts carry
// the line and column. Typed field access reports type errors in one wording
// ("invalid type: string \"x\", expected a boolean at line L column C" where a
// position is known).
#pragma once

#include <cstddef>
#include <iterator>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace qlix_lib::utils {

// An input iterator over text for the JSON reader that records in `*read`
// how far the reader has got, so that events it reports without a position
// (a member name) still get one.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** read) : p_(p), read_(read) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *read_ = p_;
    return *this;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  const char** read_;
};

// " at line L column C" for the byte at `index` (0-based; the end of the text
// is allowed), both counted from 1, columns in bytes.
std::string position_text(std::string_view text, size_t index);

class JsonError {
 public:
  explicit JsonError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// Arrays and objects nest at most this deep; deeper input is a parse error
// ("nesting deeper than 512 levels at line L column C"), so memory stays
// linear in the input.
inline constexpr size_t kMaxJsonDepth = 512;

// Parses one JSON document; whitespace may surround it, anything else after
// it is an error; a duplicate member anywhere is an error ("duplicate field
// `name` at line L column C", at the name's closing quote). Every error text
// ends in " at line L column C" (both from 1, columns in bytes): "trailing
// characters", "number out of range", or the parser's own description such
// as "unexpected end of input; expected ']'". Pure; safe on any input.
[[nodiscard]] Expected<nlohmann::json, JsonError> parse_json_strict(std::string_view text);

// The same, keeping members in document order.
[[nodiscard]] Expected<nlohmann::ordered_json, JsonError> parse_ordered_json_strict(std::string_view text);

// A member name given more than once in one object, and the JSON pointer of
// that object ("" for the top level, "/params/arguments" and so on).
struct DuplicateMember {
  std::string object_path;
  std::string name;
};

// Like `parse_json_strict`, but a repeated member is noted in `duplicates`
// (which is cleared first) instead of failing, and its last value is kept:
// for readers that judge a duplicate only where they know the member (the
// agent server reads a tool's arguments this way).
[[nodiscard]] Expected<nlohmann::json, JsonError> parse_json_noting_duplicates(
    std::string_view text, std::vector<DuplicateMember>& duplicates);

// The members a reader knows in the objects at one place of a document:
// `object_path` is a JSON pointer in which "*" stands for any one step (an
// array index, say), so "/results/*" names every object of the "results"
// array; "" is the top level.
struct ListedMembers {
  std::string_view object_path;
  std::initializer_list<std::string_view> names;
};

// Like `parse_json_strict`, for answers whose records list some members and
// ignore the others: a member given twice fails ("duplicate field `name` at
// line L column C") only where `listed` names it; any other repeated member
// is ignored with its values (the later one is kept).
[[nodiscard]] Expected<nlohmann::json, JsonError> parse_json_strict_listed(std::string_view text,
                                                                           std::span<const ListedMembers> listed);

// For files that belong to other programs, or hold members this program
// does not know: each number is written back as its owner wrote it. A
// number that the document would print differently from its text (an
// integer beyond 64 bits, -0, 1e3, 1.50) is held as a string made of a
// marker drawn once per process and the number's text; the writers below
// turn such a string back into the bare number. Code that reads the
// document sees such a number as a string.
[[nodiscard]] Expected<nlohmann::json, JsonError> parse_json_keeping_numbers(std::string_view text);
[[nodiscard]] Expected<nlohmann::ordered_json, JsonError> parse_ordered_json_keeping_numbers(std::string_view text);
std::string to_pretty_keeping_numbers(const nlohmann::json& value);
std::string to_pretty_keeping_numbers(const nlohmann::ordered_json& value);

// The JSON type name used in error texts: "null", "boolean", "integer",
// "number", "string", "sequence" (array), "map" (object), "bytes" (binary,
// which the text reader never produces).
std::string json_type_name(const nlohmann::json& value);

// "invalid type: {what}, expected {expected}", where what names the value:
// `string "x"`, `integer 5`, `floating point 1.5`, `boolean true`, `null`,
// `sequence`, `map`.
std::string json_invalid_type(const nlohmann::json& value, std::string_view expected);

// Pretty output with two-space indentation (no final line feed). Invalid
// UTF-8 in strings is written as U+FFFD instead of failing.
std::string to_pretty(const nlohmann::json& value);
std::string to_pretty(const nlohmann::ordered_json& value);

}  // namespace qlix_lib::utils
