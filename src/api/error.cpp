#include "api/error.h"

#include <limits>

#include "api/types.h"

namespace qlix_lib::api {

namespace types {

std::string ErrorDetails::display_message() const { return message.value_or("Unknown error"); }

std::optional<ErrorResponse> ErrorResponse::parse(std::string_view body) {
  auto doc = utils::parse_json_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("error");
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  ErrorResponse r;
  auto text = [&](const char* name, std::optional<std::string>& out) {
    const auto m = it->find(name);
    if (m == it->end() || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
  };
  auto i32 = [&](const char* name, std::optional<std::int32_t>& out) {
    const auto m = it->find(name);
    if (m == it->end() || m->is_null()) return true;
    if (!m->is_number_integer()) return false;
    if (m->is_number_unsigned()) {
      const auto v = m->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
      out = static_cast<std::int32_t>(v);
      return true;
    }
    const auto v = m->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  };
  if (!text("message", r.error.message) || !text("type", r.error.type) || !i32("code", r.error.code) ||
      !i32("error_subcode", r.error.error_subcode)) {
    return std::nullopt;
  }
  return r;
}

}  // namespace types

namespace error {

std::string ApiError::message() const {
  switch (kind_) {
    case Kind::Http: return "HTTP request failed: " + detail_;
    case Kind::Unauthorized: return "Authentication failed: " + detail_;
    case Kind::Forbidden: return "Access denied: " + detail_;
    case Kind::NotFound: return "Resource not found: " + detail_;
    case Kind::RateLimited: return "Rate limited: retry after " + std::to_string(retry_after_) + " seconds";
    case Kind::ServerError: return "Server error: " + detail_;
    case Kind::InvalidResponse: return "Invalid API response: " + detail_;
    case Kind::Parse: return "Failed to parse response: " + detail_;
    case Kind::GraphQL: return "GraphQL error: " + detail_;
    case Kind::NoToken: return "No authentication token available";
  }
  return detail_;
}

ApiError error_for_status(long status, std::string_view body) {
  if (status == 429) return ApiError::rate_limited(60);
  if (const auto parsed = types::ErrorResponse::parse(body)) {
    std::string m = parsed->error.display_message();
    if (status == 401) return ApiError::unauthorized(std::move(m));
    if (status == 403) return ApiError::forbidden(std::move(m));
    if (status == 404) return ApiError::not_found(std::move(m));
    if (status >= 500 && status <= 599) return ApiError::server_error(std::move(m));
    return ApiError::invalid_response(std::move(m));
  }
  if (status == 401) return ApiError::unauthorized("Authentication failed");
  if (status == 403) return ApiError::forbidden("Access denied");
  if (status == 404) return ApiError::not_found("Resource");
  if (status >= 500 && status <= 599) return ApiError::server_error("Server returned " + http::status_text(status));
  return ApiError::invalid_response("Unexpected status: " + http::status_text(status));
}

}  // namespace error
}  // namespace qlix_lib::api
