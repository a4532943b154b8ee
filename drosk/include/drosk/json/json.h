// JSON text for dynamic values: the writer (serialize, toJson,
// toPrettyJson), the reader (parseJson and its JSON5 and metadata forms)
// and a comment stripper. One options record serves both.
//
// Reader: standard JSON with a few leniencies (leading zeros, Infinity and
// NaN, raw control bytes inside strings, integer overflow as an error),
// extensions chosen by the options. A NUL byte anywhere outside a string is
// an error, not the end of the document. Of repeated object keys the last
// wins, or the parse fails under reject_duplicate_keys. Nesting deeper than
// depth_limit fails, and the writer refuses such values too, so neither
// recurses without bound. Errors: json::parse_error "json parse error on
// line N near `snippet': message", the snippet at most 16 bytes with
// non-printable bytes escaped; the number conversions' own errors pass
// through.
//
// Writer: json::print_error for NaN/infinity (unless permitted), non-string
// keys (unless permitted), mixed integer and string keys and too deep
// values; UTF-8 errors from the decoder when asked to check.
//
// No shared state: any number of threads may parse and print at once.
#pragma once

#include "drosk/Conv.h"
#include "drosk/Function.h"
#include "drosk/json/dynamic.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace drosk {
namespace json {

struct serialization_opts {
  bool permit_non_string_keys = false;
  bool int_keys_as_strings = false;
  bool js_safe_integers = false;
  bool pretty = false;
  std::uint32_t indent_width = 2;
  bool escape_non_ascii = false;
  bool check_utf8 = false;
  bool reject_duplicate_keys = false;
  bool trailing_commas = false;
  bool sorted_keys = false;
  Function<bool(const dynamic&, const dynamic&) const> key_order;
  bool replace_invalid_utf8 = false;
  bool permit_nan_inf = false;
  DoubleFormatMode float_mode = DoubleFormatMode::SHORTEST;
  std::uint32_t float_digits = 0;
  DoubleFormatFlags float_flags = 0;
  bool big_ints_as_double = false;
  bool numbers_as_text = false;
  std::uint32_t depth_limit = 100;
  std::uint64_t extra_escapes[2] = {0, 0};
  bool json5 = false;
};

class print_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class parse_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct parse_metadata {
  std::uint32_t key_line = 0;
  std::uint32_t value_line = 0;
};
using MetadataMap = std::unordered_map<const dynamic*, parse_metadata>;

std::string serialize(const dynamic& d, const serialization_opts& opts);
// Appends `input` to `out` as a quoted, escaped JSON string.
void escapeString(StringPiece input, std::string& out, const serialization_opts& opts);
// The extra_escapes set of the characters of `chars` with codes 32..127.
void buildExtraAsciiToEscapeBitmap(StringPiece chars, std::uint64_t (&out)[2]);
// Removes // and /* */ comments outside strings, keeping their line feeds.
std::string stripComments(StringPiece jsonC);

}  // namespace json

std::string toJson(const dynamic& d);
// Pretty, with sorted keys.
std::string toPrettyJson(const dynamic& d);

dynamic parseJson(StringPiece text);
dynamic parseJson(StringPiece text, const json::serialization_opts& opts);
dynamic parseJson5(StringPiece text);
dynamic parseJsonWithMetadata(StringPiece text, json::MetadataMap* map);
dynamic parseJsonWithMetadata(StringPiece text, const json::serialization_opts& opts,
                              json::MetadataMap* map);

}  // namespace drosk
