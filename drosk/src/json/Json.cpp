/*
 * Turns dynamic values into JSON text and JSON text back into dynamic values, with
 * serialization_opts steering both directions. Writing goes through serialize: one Printer walks
 * the value recursively, appends to a single string and carries a chain of Context records that
 * becomes text only when an error is raised. Reading goes through parseJsonImpl: one Input holds
 * the cursor, line count and nesting level that the mutually recursive parse functions share.
 * Errors leave as exceptions from either side, so a caller gets a whole result or none.
 * stripComments is a separate text-to-text filter that neither side calls.
 */
#include "drosk/json/json.h"

#include "drosk/Conv.h"
#include "drosk/String.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>
#include "drosk/system/MakeAtLoad.h"

namespace drosk {
namespace json {

namespace {

// ---- writer ----

const char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
  const char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF],
                       kHex[v & 0xF]};
  out.append(buf, 6);
}

// The bitmap covers ASCII with two 64-bit words, so the range test also keeps c / 64 at 0 or 1.
// '<' is 60, which is word 0, bit 60; 'a' is 97, which is word 1, bit 33.
bool inExtra(const serialization_opts& o, unsigned char c) {
  if (c < 32 || c > 127) return false;
  return (o.extra_escapes[c / 64] >> (c % 64)) & 1;
}

bool needsHandling(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// Alternates between copying a run of plain bytes in one append and handling the single byte that
// stopped the run. Extra is a template parameter so that the common case, with no extra escapes,
// does not test the bitmap for each byte.
template <bool Extra>
void escapeStringImpl(StringPiece input, std::string& out, const serialization_opts& opts) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(input.begin());
  const auto* e = reinterpret_cast<const unsigned char*>(input.end());
  const unsigned char* q = p;  // validated up to here
  // With escape_non_ascii set, the escaping branch below decodes the non-ASCII sequences itself,
  // so a separate validation pass would decode them twice.
  const bool validate = (opts.check_utf8 || opts.replace_invalid_utf8) && !opts.escape_non_ascii;
  while (p < e) {
    const unsigned char* run = p;
    while (run < e && !needsHandling(*run) && !(Extra && inExtra(opts, *run))) ++run;
    if (run != p) {
      out.append(reinterpret_cast<const char*>(p), std::size_t(run - p));
      p = run;
      if (q < p) q = p;
      if (p == e) break;
    }
    const unsigned char c = *p;
    // Decoding moves q past the whole sequence while p stays on its first byte. The continuation
    // bytes then find q ahead of p and are copied without being decoded again.
    if (validate && q == p && c >= 0x80) {
      const char32_t cp = utf8ToCodePoint(q, e, opts.replace_invalid_utf8);
      // The three bytes are the UTF-8 form of U+FFFD. A U+FFFD that was already in the input also
      // comes this way and yields the same output.
      if (cp == 0xFFFD && opts.replace_invalid_utf8) {
        out.append("\xEF\xBF\xBD");
        p = q;
        continue;
      }
    }
    if ((opts.escape_non_ascii && c >= 0x80) || (Extra && inExtra(opts, c))) {
      const unsigned char* s = p;
      const char32_t cp = utf8ToCodePoint(s, e, opts.replace_invalid_utf8);
      // Code points above 0xFFFF need a surrogate pair. For U+1F600, 0xF600 >> 10 is 0x3D, giving
      // d83d, and the low ten bits are 0x200, giving de00. The low half needs no subtraction
      // because 0x10000 has its low ten bits clear.
      if (cp > 0xFFFF) {
        appendU(out, 0xD800 + ((cp - 0x10000) >> 10));
        appendU(out, 0xDC00 + (cp & 0x3FF));
      } else {
        appendU(out, cp);
      }
      p = s;
      if (q < p) q = p;
      continue;
    }
    switch (c) {
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20) {
          appendU(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++p;
  }
  out.push_back('"');
}

struct Printer {
  // Where a value sits, for error messages.
  struct Context {
    // Each Context lives in the stack frame of the container being printed and points outwards to
    // its parent, so the chain costs no allocation and is valid only while those frames are
    // active.
    const Context* parent;
    const dynamic& name;  // the member key, or the element index
    bool isKey;
  };

  std::string& out;
  // Null means compact output. Otherwise it points to the current indentation level, which the
  // container printers raise and lower in pairs.
  unsigned* indent;
  const serialization_opts& opts;
  unsigned depth = 0;

  // Used while an error message is being built, so it must not throw a print error of its own. It
  // relaxes the key and NaN rules, and anything still thrown turns into the fallback text.
  static std::string toStringOr(const dynamic& v, const char* fallback) {
    try {
      std::string s;
      unsigned level = 0;
      serialization_opts o;
      o.permit_non_string_keys = true;
      o.permit_nan_inf = true;
      Printer p{s, &level, o};
      p.print(v, nullptr);
      return s;
    } catch (...) {
      return fallback;
    }
  }
  // The chain runs from the innermost value outwards, so it is collected first and then walked in
  // reverse. Names go through the printer, so string keys keep their quotes: the NaN in
  // {"a":[NaN]} is located at "a"->0.
  static std::string locationDescription(const Context* c) {
    std::vector<const Context*> chain;
    for (; c; c = c->parent) chain.push_back(c);
    std::string s;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!s.empty()) s += "->";
      s += toStringOr((*it)->name, "<unprintable>");
    }
    return s;
  }
  static std::string contextDescription(const Context* c) {
    if (!c) return "<undefined location>";
    return std::string(c->isKey ? "key" : "value") + " at " + locationDescription(c);
  }

  void newline() {
    if (indent) {
      out.push_back('\n');
      out.append(std::size_t(*indent) * opts.indent_width, ' ');
    }
  }

  void print(const dynamic& v, const Context* ctx) {
    switch (v.type()) {
      case dynamic::NULL_VALUE: out.append("null"); return;
      case dynamic::BOOLEAN: out.append(v.getBool() ? "true" : "false"); return;
      case dynamic::INT64: {
        std::int64_t i = v.getInt();
        if (opts.js_safe_integers) i = static_cast<std::int64_t>(to<double>(static_cast<long long>(i)));
        out.append(std::to_string(i));
        return;
      }
      case dynamic::DOUBLE: {
        const double d = v.getDouble();
        // Either option lets NaN and infinities through. Without them the walk stops here, because
        // standard JSON has no spelling for these values.
        if (!opts.permit_nan_inf && !opts.json5) {
          if (std::isnan(d)) {
            throw print_error("drosk::toJson: JSON object value was a NaN when serializing " +
                              contextDescription(ctx));
          }
          if (std::isinf(d)) {
            throw print_error("drosk::toJson: JSON object value was an INF when serializing " +
                              contextDescription(ctx));
          }
        }
        toAppend(d, &out, opts.float_mode, static_cast<int>(opts.float_digits), opts.float_flags);
        return;
      }
      case dynamic::STRING: escapeString(v.getString(), out, opts); return;
      case dynamic::ARRAY: printArray(v, ctx); return;
      case dynamic::OBJECT: printObject(v, ctx); return;
    }
  }

  // Containers deeper than the depth limit are refused rather than
  // recursed into, so no value can exhaust the stack.
  void enter(const Context* ctx) {
    // Only non-empty containers reach this point, as empty ones return earlier. With a limit of 1,
    // [[]] is accepted, while [[1]] fails on entering the inner array at depth 2. The count is not
    // restored on a throw, since the whole print is abandoned.
    if (++depth > opts.depth_limit) {
      throw print_error("drosk::toJson: nesting deeper than the depth limit when serializing " +
                        contextDescription(ctx));
    }
  }

  void printArray(const dynamic& v, const Context* ctx) {
    const auto& a = v.getArray();
    if (a.empty()) {
      out.append("[]");
      return;
    }
    enter(ctx);
    out.push_back('[');
    // The level goes up before the first line break and comes down before the one preceding the
    // closing bracket, so elements are indented one step and the bracket lines up with its
    // container.
    if (indent) ++*indent;
    newline();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) {
        out.push_back(',');
        newline();
      }
      // The index needs a named local because Context keeps a reference to it, and that reference
      // must hold for the whole nested print call.
      const dynamic index(static_cast<std::int64_t>(i));
      const Context c{ctx, index, false};
      print(a[i], &c);
    }
    if (indent) --*indent;
    newline();
    out.push_back(']');
    --depth;
  }

  void printObject(const dynamic& v, const Context* ctx) {
    const auto& obj = v.getObject();
    if (obj.empty()) {
      out.append("{}");
      return;
    }
    enter(ctx);
    out.push_back('{');
    if (indent) ++*indent;
    newline();
    bool first = true;
    const auto member = [&](const std::pair<const dynamic, dynamic>& kv) {
      if (!first) {
        out.push_back(',');
        newline();
      }
      first = false;
      printKV(obj, kv, ctx);
    };
    // Sorting works on pointers, which leaves the object untouched and avoids copying members.
    // key_order wins when both options are set, and std::sort requires it to be a strict weak
    // ordering. With neither option, members appear in the object's own iteration order.
    if (opts.key_order || opts.sorted_keys) {
      std::vector<const std::pair<const dynamic, dynamic>*> refs;
      refs.reserve(obj.size());
      for (const auto& kv : obj) refs.push_back(&kv);
      if (opts.key_order) {
        std::sort(refs.begin(), refs.end(),
                  [&](auto* a, auto* b) { return opts.key_order(a->first, b->first); });
      } else {
        std::sort(refs.begin(), refs.end(), [](auto* a, auto* b) { return a->first < b->first; });
      }
      for (auto* kv : refs) member(*kv);
    } else {
      for (const auto& kv : obj) member(kv);
    }
    if (indent) --*indent;
    newline();
    out.push_back('}');
    --depth;
  }

  void printKV(const dynamic::ObjectImpl& obj, const std::pair<const dynamic, dynamic>& kv,
               const Context* ctx) {
    const dynamic& key = kv.first;
    const Context keyCtx{ctx, key, true};
    if (key.isInt() && opts.int_keys_as_strings) {
      const std::string text = std::to_string(key.getInt());
      // Once integer keys are written as strings, 1 and "1" would give the same member name twice.
      // The integer key looks for its string twin, so the clash is found whichever of the two is
      // printed first.
      if (obj.find(StringPiece(text)) != obj.end()) {
        throw print_error(
            "drosk::toJson: Source object has integer and string keys representing the same "
            "value: " + text);
      }
      escapeString(text, out, opts);
    } else if (!key.isString() && !opts.permit_non_string_keys) {
      throw print_error("drosk::toJson: JSON object key " + toStringOr(key, "<unprintable key>") +
                        " was not a string " + (opts.int_keys_as_strings ? "or integer " : "") +
                        "when serializing key at " + locationDescription(&keyCtx));
    } else {
      // Handles string keys, and with permit_non_string_keys any other type, which is printed as
      // an ordinary value. The integer 1 then appears unquoted, as 1:, which is not standard JSON.
      print(key, &keyCtx);
    }
    out.append(indent ? ": " : ":");
    const Context valueCtx{ctx, key, false};
    print(kv.second, &valueCtx);
  }
};

}  // namespace

void escapeString(StringPiece input, std::string& out, const serialization_opts& opts) {
  if (opts.extra_escapes[0] || opts.extra_escapes[1]) escapeStringImpl<true>(input, out, opts);
  else escapeStringImpl<false>(input, out, opts);
}

// Overwrites both words, so bits from an earlier call do not survive. Characters outside 32 to 127
// are ignored; control characters are escaped by the writer regardless.
void buildExtraAsciiToEscapeBitmap(StringPiece chars, std::uint64_t (&out)[2]) {
  out[0] = out[1] = 0;
  for (char ch : chars) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c <= 127) out[c / 64] |= std::uint64_t{1} << (c % 64);
  }
}

std::string serialize(const dynamic& d, const serialization_opts& opts) {
  std::string out;
  unsigned level = 0;
  // The null pointer is what switches pretty printing off; level is then unused. If print throws,
  // the partly filled string is discarded with this frame.
  Printer p{out, opts.pretty ? &level : nullptr, opts};
  p.print(d, nullptr);
  return out;
}

// ---- reader ----

namespace {

class Input {
 public:
  // Keeps pointers into the text and a reference to the options without copying either, so both
  // must outlive the parse.
  Input(StringPiece text, const serialization_opts& opts, MetadataMap* map)
      : p_(text.begin()), e_(text.end()), opts_(opts), map_(map) {}

  // Bytes from 0x80 up come back negative, so they fall outside the ASCII range tests made by
  // callers. Byte 0xFF also yields -1, the end marker, so only atEnd tells the real end apart.
  int current() const { return p_ < e_ ? static_cast<signed char>(*p_) : -1; }
  bool atEnd() const { return p_ >= e_; }
  const char* pos() const { return p_; }
  const char* end() const { return e_; }
  // Does no bounds check: the caller must already know that n more bytes exist.
  void advance(std::size_t n = 1) { p_ += n; }
  std::uint32_t line() const { return line_; }
  const serialization_opts& opts() const { return opts_; }
  MetadataMap* map() const { return map_; }

  // Compares raw bytes and leaves the cursor alone on a mismatch, so alternatives can be tried one
  // after another. It does not look at what follows: "nullx" matches "null" and the x is left for
  // the caller to reject.
  bool consume(StringPiece s) {
    if (std::size_t(e_ - p_) >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0) {
      p_ += s.size();
      return true;
    }
    return false;
  }

  void skipWhitespace() {
    for (;;) {
      while (p_ < e_) {
        const char c = *p_;
        if (c == '\n') ++line_;
        else if (!(c == ' ' || c == '\t' || c == '\r' || (opts_.json5 && (c == '\v' || c == '\f'))))
          break;
        ++p_;
      }
      // A slash ends the skipping unless json5 is on. After a comment the outer loop runs again,
      // so any mix of whitespace and comments is passed over in one call.
      if (!opts_.json5 || e_ - p_ < 2 || p_[0] != '/') return;
      if (p_[1] == '/') {
        p_ += 2;
        while (p_ < e_ && *p_ != '\n' && *p_ != '\r') ++p_;
        // Takes one terminator byte. For \r\n that is the \r, and the \n is then counted by the
        // whitespace loop, so the pair adds one line.
        if (p_ < e_) {
          if (*p_ == '\n') ++line_;
          ++p_;
        }
      } else if (p_[1] == '*') {
        p_ += 2;
        for (;;) {
          if (e_ - p_ < 2) error("unterminated block comment");
          if (p_[0] == '*' && p_[1] == '/') {
            p_ += 2;
            break;
          }
          if (*p_ == '\n') ++line_;
          ++p_;
        }
      } else {
        return;
      }
    }
  }

  void expect(char c) {
    if (current() != c) error(std::string("expected '") + c + "'");
    ++p_;
  }

  StringPiece skipDigits() {
    const char* b = p_;
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return StringPiece(b, p_);
  }

  void countLine() { ++line_; }

  // Line numbers start at 0. The excerpt begins at the cursor, so callers report before moving
  // past the offending byte, and it is left out at the end of the input.
  [[noreturn]] void error(const std::string& message) const {
    std::string text = "json parse error on line " + std::to_string(line_);
    if (p_ < e_) {
      // At most 16 bytes of the input, non-printable bytes escaped, so the
      // message is safe to show in a terminal or a log.
      text += " near `";
      const char* stop = p_ + std::min<std::ptrdiff_t>(16, e_ - p_);
      for (const char* s = p_; s < stop; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
          text.push_back(static_cast<char>(c));
        } else if (c == '\\') {
          text += "\\\\";
        } else {
          text += "\\x";
          text.push_back(kHex[c >> 4]);
          text.push_back(kHex[c & 0xF]);
        }
      }
      text += '\'';
    }
    text += ": " + message;
    throw parse_error(text);
  }

  // Number of parseValue calls currently active, changed only by LevelGuard.
  std::uint32_t level = 0;

 private:
  const char* p_;
  const char* e_;
  const serialization_opts& opts_;
  MetadataMap* map_;
  std::uint32_t line_ = 0;
};

dynamic parseValue(Input& in);

// The limit is tested before the increment, so a refused constructor, whose destructor will not
// run, leaves the level balanced. Scalars and object keys count too: with a limit of 1, [[]]
// parses, but in [[1]] the number sits at level 2 and is refused.
struct LevelGuard {
  Input& in;
  explicit LevelGuard(Input& i) : in(i) {
    if (in.level > in.opts().depth_limit) in.error("recursion limit exceeded");
    ++in.level;
  }
  ~LevelGuard() { --in.level; }
};

// Returns 16 for anything that is not a hex digit, including negative values from Input::current,
// so callers can test the result against a single bound.
unsigned hexValue(int c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  return 16;
}

unsigned readHex4(Input& in) {
  if (in.end() - in.pos() < 4) in.error("expected 4 hex digits");
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned h = hexValue(in.current());
    if (h > 15) in.error("invalid hex digit");
    v = v * 16 + h;
    in.advance();
  }
  return v;
}

// Starts just after the u. A high surrogate must be followed at once by an escaped low one: d83d
// and de00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone half of either kind is an error.
void decodeUnicodeEscape(Input& in, std::string& out) {
  unsigned cp = readHex4(in);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (!in.consume("\\u")) in.error("expected another unicode escape for second half of surrogate pair");
    const unsigned low = readHex4(in);
    if (low < 0xDC00 || low > 0xDFFF) in.error("second character in surrogate pair is invalid");
    cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    in.error("invalid unicode code point (in range [0xdc00,0xdfff])");
  }
  appendCodePointToUtf8(static_cast<char32_t>(cp), out);
}

std::string parseString(Input& in, char quote) {
  in.advance();  // the opening quote
  std::string out;
  const bool json5 = in.opts().json5;
  for (;;) {
    const char* b = in.pos();
    const char* p = b;
    // Without json5, raw line breaks are accepted inside strings and have to be counted here,
    // since skipWhitespace does not see them. With json5 they stop the run and are rejected below.
    while (p < in.end() && *p != quote && *p != '\\' && !(json5 && (*p == '\n' || *p == '\r'))) {
      if (*p == '\n') in.countLine();
      ++p;
    }
    out.append(b, std::size_t(p - b));
    in.advance(std::size_t(p - b));
    if (in.atEnd()) in.error("unterminated string");
    const char c = *in.pos();
    if (c == quote) {
      in.advance();
      return out;
    }
    if (c == '\n' || c == '\r') in.error("unescaped newline in string");
    in.advance();  // the backslash
    if (json5) {
      // The two-byte form must be tried first; otherwise \r alone would match and the remaining \n
      // would be rejected as an unescaped newline. The line break itself is kept in the value.
      if (in.consume("\r\n")) {
        out += "\r\n";
        continue;
      }
      if (in.consume("\r")) {
        out += '\r';
        continue;
      }
      if (in.consume("\n")) {
        out += '\n';
        continue;
      }
      if (in.consume("'")) {
        out += '\'';
        continue;
      }
    }
    const int e = in.current();
    switch (e) {
      case '"': case '/': case '\\': out.push_back(static_cast<char>(e)); in.advance(); break;
      case 'b': out.push_back('\b'); in.advance(); break;
      case 'f': out.push_back('\f'); in.advance(); break;
      case 'n': out.push_back('\n'); in.advance(); break;
      case 'r': out.push_back('\r'); in.advance(); break;
      case 't': out.push_back('\t'); in.advance(); break;
      case 'u': in.advance(); decodeUnicodeEscape(in, out); break;
      default: in.error("unknown escape " + std::to_string(e) + " in string");
    }
  }
}

// Starts on a sign, a digit or, in json5, a dot. It first finds where the literal ends, then picks
// hex, floating point or integer. With numbers_as_text the literal's own text is returned as a
// string before any conversion.
dynamic parseNumber(Input& in) {
  const serialization_opts& o = in.opts();
  if (in.current() == '-' && in.consume("-Infinity")) {
    if (o.numbers_as_text) return dynamic("-Infinity");
    return dynamic(-std::numeric_limits<double>::infinity());
  }
  const char* start = in.pos();
  const char sign = (*start == '-' || *start == '+') ? *start : 0;
  if (sign) in.advance();
  in.skipDigits();
  const StringPiece integral(start, in.pos());
  // integral includes the sign, so a size of 1 means no digits followed it. Json5 still allows
  // forms such as -.5.
  if (sign && integral.size() <= 1 && !(o.json5 && in.current() == '.')) {
    in.error(sign == '+' ? "expected digits after `+`" : "expected digits after `-`");
  }
  const StringPiece digits(start + (sign ? 1 : 0), in.pos());
  if (o.json5 && digits.size() == 1 && digits[0] == '0' &&
      (in.current() == 'x' || in.current() == 'X')) {
    in.advance();
    const char* hb = in.pos();
    while (hexValue(in.current()) < 16) in.advance();
    if (in.pos() == hb) in.error("expected hex digits after '0x'");
    if (o.numbers_as_text) return dynamic(StringPiece(start, in.pos()));
    const char* p = hb;
    while (p < in.pos() && *p == '0') ++p;
    std::uint64_t v = 0;
    bool overflow = false;
    for (const char* q = p; q < in.pos(); ++q) {
      // A non-zero top hex digit would be shifted out by the next step, so it is tested before
      // multiplying. Sixteen significant digits fit; a seventeenth sets the flag.
      if (v >> 60) overflow = true;
      v = v * 16 + hexValue(*q);
    }
    const bool negative = sign == '-';
    // The magnitude 2^63 exists only as a negative int64, and negating a positive int64 cannot
    // produce it, so this one value is handled separately.
    if (!overflow && negative && v == (std::uint64_t{1} << 63)) return dynamic(INT64_MIN);
    if (!overflow && v < (std::uint64_t{1} << 63)) {
      const auto i = static_cast<std::int64_t>(v);
      return dynamic(negative ? -i : i);
    }
    if (o.big_ints_as_double) {
      double d = 0;
      for (const char* q = hb; q < in.pos(); ++q) d = d * 16 + hexValue(*q);
      // The comparison fails once d has reached infinity, so a literal too large even for a double
      // ends in the error below.
      if (d <= std::numeric_limits<double>::max()) return dynamic(negative ? -d : d);
    }
    in.error("hex literal out of range");
  }
  if (o.json5 && digits.size() > 1 && digits[0] == '0') {
    in.error("leading zeros in numbers are not allowed");
  }
  const int c = in.current();
  if (c == '.' || c == 'e' || c == 'E') {
    if (c == '.') {
      in.advance();
      in.skipDigits();
    }
    if (in.current() == 'e' || in.current() == 'E') {
      in.advance();
      if (in.current() == '+' || in.current() == '-') in.advance();
      in.skipDigits();
    }
    const StringPiece text(start, in.pos());
    if (o.numbers_as_text) return dynamic(text);
    return dynamic(to<double>(text));
  }
  if (o.numbers_as_text) return dynamic(integral);
  // Decides by text whether the integer fits in an int64. Comparing strings matches numeric order
  // only at equal length, hence the size test first. 9223372036854775808 has 19 characters and
  // sorts above the maximum, so it becomes a double.
  if (o.big_ints_as_double) {
    const std::size_t limit = sign == '-' ? 20 : 19;
    const std::string_view maxText = sign == '-' ? "-9223372036854775808" : "9223372036854775807";
    const std::string_view t(integral.data(), integral.size());
    if (t.size() > limit || (t.size() == limit && t > maxText)) return dynamic(to<double>(integral));
  }
  return dynamic(to<std::int64_t>(integral));
}

// Does nothing when no metadata was requested. try_emplace keeps the first entry if the same
// address is recorded again.
void record(Input& in, const dynamic* v, parse_metadata m) {
  if (in.map()) in.map()->try_emplace(v, m);
}

dynamic parseArray(Input& in) {
  in.advance();
  dynamic::Array out;
  std::vector<std::uint32_t> lines;
  in.skipWhitespace();
  if (in.current() == ']') {
    in.advance();
    return dynamic(std::move(out));
  }
  const bool lenient = in.opts().json5 || in.opts().trailing_commas;
  for (;;) {
    // The array is known not to be empty at the start, so this matches only after a comma: [1,] is
    // accepted when lenient. Otherwise parseValue sees the bracket and reports an error.
    if (lenient && in.current() == ']') break;
    out.push_back(parseValue(in));
    if (in.map()) lines.push_back(in.line());
    in.skipWhitespace();
    if (in.current() != ',') break;
    in.advance();
    in.skipWhitespace();
  }
  in.expect(']');
  dynamic result(std::move(out));
  // Metadata is keyed by element address, and a growing array may move its elements. Lines are
  // therefore gathered during the loop and matched to addresses by index once the array is
  // complete.
  if (in.map()) {
    const auto& a = result.getArray();
    for (std::size_t i = 0; i < a.size(); ++i) record(in, &a[i], {0, lines[i]});
  }
  return result;
}

bool identStart(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

dynamic parseObject(Input& in) {
  in.advance();
  dynamic result = dynamic::object();
  const serialization_opts& o = in.opts();
  in.skipWhitespace();
  if (in.current() == '}') {
    in.advance();
    return result;
  }
  const bool lenient = o.json5 || o.trailing_commas;
  for (;;) {
    dynamic key;
    // Tested before parseValue, so in json5 an unquoted true, null or NaN used as a key becomes a
    // string.
    if (o.json5 && identStart(in.current())) {
      const char* b = in.pos();
      while (identStart(in.current()) || (in.current() >= '0' && in.current() <= '9')) in.advance();
      key = dynamic(StringPiece(b, in.pos()));
    } else {
      key = parseValue(in);  // a key is a value inside its object
    }
    if (key.isInt() && o.int_keys_as_strings) {
      key = dynamic(std::to_string(key.getInt()));
    } else if (!key.isString() && !o.permit_non_string_keys) {
      in.error(o.int_keys_as_strings ? "expected string or integer for object key"
                                     : "expected string for object key");
    }
    const std::uint32_t keyLine = in.line();
    in.skipWhitespace();
    in.expect(':');
    in.skipWhitespace();
    const std::uint32_t valueLine = in.line();
    dynamic value = parseValue(in);
    // int_keys_as_strings implies the duplicate check because 1 and "1" have become the same key
    // by now. Without either option the last value wins: {"a":1,"a":2} gives 2. The lookup has to
    // come before result[key], after which the key is present.
    const bool strict = o.reject_duplicate_keys || o.int_keys_as_strings;
    if (result.get_ptrImpl(key) != nullptr && strict) in.error("duplicate key inserted");
    dynamic& slot = result[key];
    slot = std::move(value);
    // Records the address of the stored value; the local one has just been moved from.
    record(in, &slot, {keyLine, valueLine});
    in.skipWhitespace();
    if (in.current() != ',') break;
    in.advance();
    in.skipWhitespace();
    if (lenient && in.current() == '}') break;
  }
  in.expect('}');
  return result;
}

// Skips leading whitespace itself and picks the parser from the first character. Infinity,
// -Infinity and NaN are accepted in every mode, while +Infinity, single quotes and a leading dot
// need json5.
dynamic parseValue(Input& in) {
  LevelGuard guard(in);
  in.skipWhitespace();
  const serialization_opts& o = in.opts();
  const int c = in.current();
  if (c == '"') return dynamic(parseString(in, '"'));
  if (c == '{') return parseObject(in);
  if (c == '[') return parseArray(in);
  if (c == '\'' && o.json5) return dynamic(parseString(in, '\''));
  if (c == '-' || (c >= '0' && c <= '9')) return parseNumber(in);
  if (o.json5 && c == '+') {
    if (in.consume("+Infinity")) {
      if (o.numbers_as_text) return dynamic("+Infinity");
      return dynamic(std::numeric_limits<double>::infinity());
    }
    return parseNumber(in);
  }
  if (o.json5 && c == '.') return parseNumber(in);
  if (in.consume("true")) return dynamic(true);
  if (in.consume("false")) return dynamic(false);
  if (in.consume("null")) return dynamic(nullptr);
  if (in.consume("Infinity")) {
    if (o.numbers_as_text) return dynamic("Infinity");
    return dynamic(std::numeric_limits<double>::infinity());
  }
  if (in.consume("NaN")) {
    if (o.numbers_as_text) return dynamic("NaN");
    return dynamic(std::numeric_limits<double>::quiet_NaN());
  }
  in.error("expected json value");
}

dynamic parseJsonImpl(StringPiece text, const serialization_opts& opts, MetadataMap* map) {
  Input in(text, opts, map);
  dynamic result = parseValue(in);
  record(in, &result, {0, 0});
  in.skipWhitespace();
  // Anything left, a NUL byte included, is an error.
  if (!in.atEnd()) in.error("parsing didn't consume all input");
  return result;
}

// The function-local static is initialized on first use, so a parse that runs during the setup of
// other static objects still finds it ready. Its long life also suits Input, which keeps only a
// reference.
const serialization_opts& defaultOpts() {
  static const serialization_opts o = serialization_opts();
  return o;
}
DROSK_MAKE_AT_LOAD(defaultOpts());

}  // namespace

// Copies the text through a four-state scanner that drops comments but keeps their \n characters,
// so line numbers in a later parse error still match the source. Comment marks inside
// double-quoted strings are left alone.
std::string stripComments(StringPiece jsonC) {
  std::string out;
  out.reserve(jsonC.size());
  enum { Normal, String, Block, Line } state = Normal;
  const char* p = jsonC.begin();
  const char* e = jsonC.end();
  while (p < e) {
    const char c = *p;
    switch (state) {
      case Normal:
        if (e - p >= 2 && c == '/' && p[1] == '*') {
          state = Block;
          p += 2;
          continue;
        }
        if (e - p >= 2 && c == '/' && p[1] == '/') {
          state = Line;
          p += 2;
          continue;
        }
        out.push_back(c);
        if (c == '"') state = String;
        break;
      case String:
        // The escaped byte is copied together with its backslash, so \" does not end the string.
        // The check keeps p[1] within the text.
        if (c == '\\') {
          if (p + 1 >= e) throw std::logic_error("Invalid JSONC: string is not terminated");
          out.push_back(c);
          out.push_back(p[1]);
          p += 2;
          continue;
        }
        out.push_back(c);
        if (c == '"') state = Normal;
        break;
      case Block:
        if (c == '\n') {
          out.push_back(c);
        } else if (e - p >= 2 && c == '*' && p[1] == '/') {
          state = Normal;
          p += 2;
          continue;
        }
        break;
      case Line:
        if (c == '\n') {
          out.push_back(c);
          state = Normal;
        }
        break;
    }
    ++p;
  }
  return out;
}

}  // namespace json

std::string toJson(const dynamic& d) { return json::serialize(d, json::serialization_opts()); }

// Sorting the keys makes the output independent of the object's iteration order.
std::string toPrettyJson(const dynamic& d) {
  json::serialization_opts o;
  o.pretty = true;
  o.sorted_keys = true;
  return json::serialize(d, o);
}

dynamic parseJson(StringPiece text) { return json::parseJsonImpl(text, json::defaultOpts(), nullptr); }
dynamic parseJson(StringPiece text, const json::serialization_opts& opts) {
  return json::parseJsonImpl(text, opts, nullptr);
}
dynamic parseJson5(StringPiece text) {
  json::serialization_opts o;
  o.json5 = true;
  return json::parseJsonImpl(text, o, nullptr);
}
dynamic parseJsonWithMetadata(StringPiece text, json::MetadataMap* map) {
  return json::parseJsonImpl(text, json::defaultOpts(), map);
}
dynamic parseJsonWithMetadata(StringPiece text, const json::serialization_opts& opts,
                              json::MetadataMap* map) {
  return json::parseJsonImpl(text, opts, map);
}

// Meant for display: non-string keys and NaN are let through, so the text may not be valid JSON.
// The depth limit still applies and can throw, but serialization finishes before anything reaches
// the stream.
void dynamic::print_as_pseudo_json(std::ostream& out) const {
  json::serialization_opts o;
  o.permit_non_string_keys = true;
  o.permit_nan_inf = true;
  out << json::serialize(*this, o);
}

// Has the name and signature that GoogleTest looks up to show a value in failure messages. Sorted,
// indented output makes two printed values easy to compare.
void PrintTo(const dynamic& d, std::ostream* out) {
  json::serialization_opts o;
  o.permit_non_string_keys = true;
  o.pretty = true;
  o.sorted_keys = true;
  o.permit_nan_inf = true;
  *out << json::serialize(d, o);
}

std::ostream& operator<<(std::ostream& out, const dynamic& d) {
  d.print_as_pseudo_json(out);
  return out;
}

}  // namespace drosk
