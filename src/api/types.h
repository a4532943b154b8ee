// The error body of the platform graph API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qlix_lib::api::types {

// `error` of an error body; each member absent when missing or null.
struct ErrorDetails {
  std::optional<std::string> message;
  std::optional<std::string> type;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> error_subcode;
  // `message`, or "Unknown error" when it is absent.
  std::string display_message() const;
};

// `{"error": {…}}`; members of other names are ignored at both levels.
struct ErrorResponse {
  ErrorDetails error;
  // Nothing when `body` is not JSON, has no object `error`, or a member of
  // `error` has the wrong type.
  static std::optional<ErrorResponse> parse(std::string_view body);
};

}  // namespace qlix_lib::api::types
