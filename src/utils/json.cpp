#include "utils/json.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "utils/text.h"

namespace qlix_lib::utils {

namespace {

// "qlix-number-" and 32 random hexadecimal digits drawn once per process, so
// no text read from a file can carry it.
const std::string& number_marker() {
  static const std::string marker = [] {
    std::random_device device;
    std::string text = "qlix-number-";
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      const unsigned word = device();
      for (int k = 0; k < 4; ++k) text += kHex[(word >> (4 * k)) & 0xF];
    }
    return text + ":";
  }();
  return marker;
}

// Writes each held number back as its text: the pretty output holds it as
// a quoted string that starts with the marker.
std::string restore_numbers(std::string dumped) {
  const std::string opening = "\"" + number_marker();
  std::string out;
  out.reserve(dumped.size());
  size_t from = 0;
  for (;;) {
    const size_t at = dumped.find(opening, from);
    const size_t close = at == std::string::npos ? at : dumped.find('"', at + opening.size());
    if (close == std::string::npos) break;
    out.append(dumped, from, at - from);
    out.append(dumped, at + opening.size(), close - at - opening.size());
    from = close + 1;
  }
  out.append(dumped, from, std::string::npos);
  return out;
}

// The reader's own description of a syntax error, without its prefix and the
// raw input it quotes.
std::string describe_parse_error(const std::string& what) {
  std::string text = what;
  if (size_t p = text.find("] "); text.starts_with("[json.exception.") && p != std::string::npos) text.erase(0, p + 2);
  if (text.starts_with("parse error")) {
    if (size_t p = text.find(": "); p != std::string::npos) text.erase(0, p + 2);
  }
  if (size_t p = text.find(" - "); text.starts_with("syntax error") && p != std::string::npos) text.erase(0, p + 3);
  if (size_t p = text.find("; last read: "); p != std::string::npos) {
    size_t e = text.rfind("; expected ");
    text.erase(p, e != std::string::npos && e > p ? e - p : std::string::npos);
  }
  if (text.ends_with("expected end of input")) return "trailing characters";
  return lossy_utf8(text);
}

// Builds the document like the library's own parser and refuses a member
// name that its object already has.
template <typename Json>
class StrictHandler {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  StrictHandler(std::string_view text, Json& root, const char** read,
                std::vector<DuplicateMember>* duplicates = nullptr, bool keep_numbers = false,
                const std::span<const ListedMembers>* listed = nullptr)
      : text_(text),
        root_(root),
        read_(read),
        duplicates_(duplicates),
        listed_(listed),
        track_paths_(duplicates != nullptr || listed != nullptr),
        keep_numbers_(keep_numbers) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put_number(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put_number(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put_number(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json(std::move(v))); }

  bool start_object(std::size_t) {
    if (!open_level()) return false;
    if (!put(Json(Json::value_t::object))) return false;
    stack_.push_back(last_);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) {
    if (!keys_.back().insert(name).second) {
      if (duplicates_ != nullptr) {
        // Noted; the later value replaces the earlier one.
        duplicates_->push_back({pointer_of_open_object(), lossy_utf8(name)});
      } else if (listed_ != nullptr && !is_listed(name)) {
        // A member the reader does not know: ignored, however often given.
      } else {
        size_t end = static_cast<size_t>(*read_ - text_.data());
        error_ = "duplicate field `" + lossy_utf8(name) + "`" + position_text(text_, end == 0 ? 0 : end - 1);
        return false;
      }
    }
    key_ = std::move(name);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    if (track_paths_) steps_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!open_level()) return false;
    if (!put(Json(Json::value_t::array))) return false;
    stack_.push_back(last_);
    keys_.emplace_back();  // unused; keeps the two stacks in step
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    keys_.pop_back();
    if (track_paths_) steps_.pop_back();
    return true;
  }

  bool parse_error(std::size_t read, const std::string&, const typename Json::exception& ex) {
    // `read` counts the offending byte (or the end of the text) as read.
    const size_t index = read == 0 ? 0 : read - 1;
    std::string what = ex.id == 406 ? "number out of range" : describe_parse_error(ex.what());
    error_ = what + position_text(text_, index);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Refuses a container beyond the nesting limit; with duplicates noted,
  // remembers how the container about to open is reached from its parent.
  bool open_level() {
    if (stack_.size() >= kMaxJsonDepth) {
      size_t end = static_cast<size_t>(*read_ - text_.data());
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels" +
               position_text(text_, end == 0 ? 0 : end - 1);
      return false;
    }
    if (!track_paths_) return true;
    if (stack_.empty()) {
      steps_.emplace_back();
    } else if (stack_.back()->is_array()) {
      steps_.push_back(std::to_string(stack_.back()->size()));
    } else {
      steps_.push_back(key_);
    }
    return true;
  }

  // The JSON pointer of the innermost open object, built only when a
  // duplicate is found (keeping whole pointers per level would cost the
  // square of the depth).
  std::string pointer_of_open_object() const {
    std::string pointer;
    for (size_t i = 1; i < steps_.size(); ++i) pointer += "/" + lossy_utf8(steps_[i]);
    return pointer;
  }

  // Whether `name` is a listed member of the innermost open object.
  bool is_listed(const string_t& name) const {
    for (const ListedMembers& entry : *listed_) {
      if (!path_matches(entry.object_path)) continue;
      for (std::string_view n : entry.names) {
        if (n == name) return true;
      }
    }
    return false;
  }

  // Whether the innermost open object lies at `pattern` ("*" matches any
  // one step).
  bool path_matches(std::string_view pattern) const {
    size_t level = 1;
    while (!pattern.empty()) {
      if (pattern.front() != '/' || level >= steps_.size()) return false;
      pattern.remove_prefix(1);
      const size_t end = std::min(pattern.find('/'), pattern.size());
      const std::string_view step = pattern.substr(0, end);
      if (step != "*" && step != std::string_view(steps_[level])) return false;
      pattern.remove_prefix(end);
      ++level;
    }
    return level == steps_.size();
  }

  // With numbers kept, a number that the document would print differently
  // from its text is held as its text behind the process's marker.
  bool put_number(Json&& value) {
    if (keep_numbers_) {
      std::string_view written = number_text();
      if (!written.empty() && value.dump() != written) return put(Json(number_marker() + std::string(written)));
    }
    return put(std::move(value));
  }

  // The number just read: the reader has consumed it and at most the one
  // byte after it, which cannot belong to a number.
  std::string_view number_text() const {
    auto part_of_number = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
    size_t end = static_cast<size_t>(*read_ - text_.data());
    if (end > 0 && !part_of_number(text_[end - 1])) --end;
    size_t begin = end;
    while (begin > 0 && part_of_number(text_[begin - 1])) --begin;
    return text_.substr(begin, end - begin);
  }

  bool put(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      last_ = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(value));
      last_ = &stack_.back()->back();
    } else {
      Json& slot = (*stack_.back())[key_];
      slot = std::move(value);
      last_ = &slot;
    }
    return true;
  }

  std::string_view text_;
  Json& root_;
  const char** read_;
  // The open arrays and objects, innermost last. A parent does not change
  // while a child is open, so the pointers stay valid.
  std::vector<Json*> stack_;
  std::vector<std::set<string_t>> keys_;
  Json* last_ = nullptr;
  string_t key_;
  std::string error_;
  std::vector<DuplicateMember>* duplicates_;  // null: a duplicate is an error
  // Set: a duplicate is an error only for the members listed here.
  const std::span<const ListedMembers>* listed_;
  // Whether `steps_` is kept (for noting duplicates or matching listed ones).
  bool track_paths_;
  // Per open container (with paths tracked): its member name or index
  // in its parent ("" for the top level).
  std::vector<string_t> steps_;
  bool keep_numbers_;
};

template <typename Json>
Expected<Json, JsonError> parse_strict(std::string_view text, std::vector<DuplicateMember>* duplicates = nullptr,
                                       bool keep_numbers = false,
                                       const std::span<const ListedMembers>* listed = nullptr) {
  Json root;
  const char* read = text.data();
  StrictHandler<Json> handler(text, root, &read, duplicates, keep_numbers, listed);
  CountingIterator first(text.data(), &read);
  CountingIterator last(text.data() + text.size(), &read);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return tl::unexpected(JsonError(lossy_utf8(e.what())));
  }
  if (!ok) return tl::unexpected(JsonError(handler.error().empty() ? "invalid JSON" : handler.error()));
  return root;
}

// Renders text as a quoted literal with escapes for quotes, backslashes and
// control characters.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (const char byte : lossy_utf8(value)) {
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string float_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "n": inf, nan
  return s;
}

}  // namespace

std::string position_text(std::string_view text, size_t index) {
  if (index > text.size()) index = text.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start + 1);
}

Expected<nlohmann::json, JsonError> parse_json_strict(std::string_view text) {
  return parse_strict<nlohmann::json>(text);
}

Expected<nlohmann::ordered_json, JsonError> parse_ordered_json_strict(std::string_view text) {
  return parse_strict<nlohmann::ordered_json>(text);
}

Expected<nlohmann::json, JsonError> parse_json_noting_duplicates(std::string_view text,
                                                                 std::vector<DuplicateMember>& duplicates) {
  duplicates.clear();
  return parse_strict<nlohmann::json>(text, &duplicates);
}

Expected<nlohmann::json, JsonError> parse_json_strict_listed(std::string_view text,
                                                             std::span<const ListedMembers> listed) {
  return parse_strict<nlohmann::json>(text, nullptr, false, &listed);
}

Expected<nlohmann::json, JsonError> parse_json_keeping_numbers(std::string_view text) {
  return parse_strict<nlohmann::json>(text, nullptr, true);
}

Expected<nlohmann::ordered_json, JsonError> parse_ordered_json_keeping_numbers(std::string_view text) {
  return parse_strict<nlohmann::ordered_json>(text, nullptr, true);
}

std::string to_pretty_keeping_numbers(const nlohmann::json& value) { return restore_numbers(to_pretty(value)); }

std::string to_pretty_keeping_numbers(const nlohmann::ordered_json& value) {
  return restore_numbers(to_pretty(value));
}

std::string json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "bytes";
    case nlohmann::json::value_t::discarded: break;
  }
  return "null";
}

std::string json_invalid_type(const nlohmann::json& value, std::string_view expected) {
  std::string what;
  switch (value.type()) {
    case nlohmann::json::value_t::string: what = "string " + quoted(value.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::number_integer: what = "integer " + std::to_string(value.get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: what = "integer " + std::to_string(value.get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: what = "floating point " + float_text(value.get<double>()); break;
    case nlohmann::json::value_t::boolean: what = value.get<bool>() ? "boolean true" : "boolean false"; break;
    default: what = json_type_name(value); break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

std::string to_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qlix_lib::utils
