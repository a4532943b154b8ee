// The model runtime of the graph-API answers: the error every model build
// reports, and the member readers the models are made of.
//
// A model is built from a JSON object by its static `make`; members not
// listed in the model are ignored and the first error ends the build. Paths
// in errors are dotted: the operation's snake-case name, then the member
// names from the top of `data` down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace graphql_runtime {

class ParsingError {
 public:
  enum class Kind {
    ExpectedValue,   // a required member is missing, or an element of a required list is null
    UnableToDecode,  // a member has a JSON type (or a value) that does not fit the model
  };
  static ParsingError expected_value(std::string path) { return ParsingError(Kind::ExpectedValue, std::move(path), {}); }
  static ParsingError unable_to_decode(std::string path, std::string type) {
    return ParsingError(Kind::UnableToDecode, std::move(path), std::move(type));
  }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // The type text of UnableToDecode ("Option<String>", a model's name, ...).
  const std::string& expected_type() const { return type_; }
  // `ExpectedValue("path")` or `UnableToDecode("path", "type")`.
  std::string debug() const;
  std::string message() const { return debug(); }
  bool operator==(const ParsingError&) const = default;

 private:
  ParsingError(Kind kind, std::string path, std::string type)
      : kind_(kind), path_(std::move(path)), type_(std::move(type)) {}
  Kind kind_;
  std::string path_;
  std::string type_;
};

template <typename T>
using Result = tl::expected<T, ParsingError>;

// Member readers. `object` is the JSON object holding the member; `path` is
// the member's full path.

// Text member: missing or null gives nothing; a string its text; anything
// else UnableToDecode with "Option<String>".
Result<std::optional<std::string>> read_text(const nlohmann::json& object, const char* member, const std::string& path);

// 32-bit integer member: missing or null gives nothing; an integer within
// the signed 32-bit range its value; anything else (a fraction, a value out
// of range, a string) UnableToDecode with "Option<i32>". A value out of range
// is refused rather than cut to its low bits.
Result<std::optional<std::int32_t>> read_i32(const nlohmann::json& object, const char* member,
                                             const std::string& path);

// Model member: missing gives nothing; an object is built by `M::make`
// (whose error is returned unchanged); anything else, null included,
// UnableToDecode with `type`.
template <typename M>
Result<std::optional<M>> read_model(const nlohmann::json& object, const char* member, const std::string& path,
                                    const char* type) {
  const auto it = object.find(member);
  if (it == object.end()) return std::optional<M>();
  if (!it->is_object()) return tl::unexpected(ParsingError::unable_to_decode(path, type));
  auto built = M::make(*it);
  if (!built) return tl::unexpected(built.error());
  return std::optional<M>(std::move(*built));
}

// Required list of models: missing gives ExpectedValue; not an array (null
// included) UnableToDecode with `list_type`; a null element ExpectedValue
// with the list's path; an element that is not an object UnableToDecode with
// the list's path and `element_type`.
template <typename M>
Result<std::vector<M>> read_model_list(const nlohmann::json& object, const char* member, const std::string& path,
                                       const char* list_type, const char* element_type) {
  const auto it = object.find(member);
  if (it == object.end()) return tl::unexpected(ParsingError::expected_value(path));
  if (!it->is_array()) return tl::unexpected(ParsingError::unable_to_decode(path, list_type));
  std::vector<M> out;
  out.reserve(it->size());
  for (const nlohmann::json& element : *it) {
    if (element.is_null()) return tl::unexpected(ParsingError::expected_value(path));
    if (!element.is_object()) return tl::unexpected(ParsingError::unable_to_decode(path, element_type));
    auto built = M::make(element);
    if (!built) return tl::unexpected(built.error());
    out.push_back(std::move(*built));
  }
  return out;
}

}  // namespace graphql_runtime
