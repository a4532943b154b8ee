#include "graphql/runtime.h"

#include <limits>

namespace graphql_runtime {

std::string ParsingError::debug() const {
  if (kind_ == Kind::ExpectedValue) return "ExpectedValue(\"" + path_ + "\")";
  return "UnableToDecode(\"" + path_ + "\", \"" + type_ + "\")";
}

Result<std::optional<std::string>> read_text(const nlohmann::json& object, const char* member,
                                             const std::string& path) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return tl::unexpected(ParsingError::unable_to_decode(path, "Option<String>"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<std::int32_t>> read_i32(const nlohmann::json& object, const char* member,
                                             const std::string& path) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::optional<std::int32_t>();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    const std::int64_t v = it->get<std::int64_t>();
    if (v >= kMin && v <= kMax) return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
  } else if (it->is_number_unsigned()) {
    const std::uint64_t v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(kMax)) return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
  }
  return tl::unexpected(ParsingError::unable_to_decode(path, "Option<i32>"));
}

}  // namespace graphql_runtime
