// The error of an `ApiClient` call, with the text the user sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "api/http.h"
#include "utils/error.h"
#include "utils/json.h"

namespace qlix_lib::api::error {

class ApiError {
 public:
  enum class Kind {
    Http,             // "HTTP request failed: {}"
    Unauthorized,     // "Authentication failed: {}"
    Forbidden,        // "Access denied: {}"
    NotFound,         // "Resource not found: {}"
    RateLimited,      // "Rate limited: retry after {} seconds"
    ServerError,      // "Server error: {}"
    InvalidResponse,  // "Invalid API response: {}"
    Parse,            // "Failed to parse response: {}"
    GraphQL,          // "GraphQL error: {}"
    NoToken,          // "No authentication token available"
  };

  static ApiError http(http::HttpError e) { return ApiError(Kind::Http, e.message(), 0, e); }
  static ApiError unauthorized(std::string m) { return ApiError(Kind::Unauthorized, std::move(m)); }
  static ApiError forbidden(std::string m) { return ApiError(Kind::Forbidden, std::move(m)); }
  static ApiError not_found(std::string m) { return ApiError(Kind::NotFound, std::move(m)); }
  static ApiError rate_limited(std::uint64_t secs) { return ApiError(Kind::RateLimited, {}, secs); }
  static ApiError server_error(std::string m) { return ApiError(Kind::ServerError, std::move(m)); }
  static ApiError invalid_response(std::string m) { return ApiError(Kind::InvalidResponse, std::move(m)); }
  static ApiError parse(utils::JsonError e) { return ApiError(Kind::Parse, e.message()); }
  static ApiError graphql(std::string m) { return ApiError(Kind::GraphQL, std::move(m)); }
  static ApiError no_token() { return ApiError(Kind::NoToken, {}); }

  Kind kind() const { return kind_; }
  // The carried message (the error's own text for Http and Parse).
  const std::string& detail() const { return detail_; }
  std::uint64_t retry_after_secs() const { return retry_after_; }
  // The transport error of Http.
  const std::optional<http::HttpError>& http_error() const { return http_; }
  std::string message() const;

 private:
  ApiError(Kind kind, std::string detail, std::uint64_t retry = 0, std::optional<http::HttpError> h = std::nullopt)
      : kind_(kind), detail_(std::move(detail)), retry_after_(retry), http_(std::move(h)) {}
  Kind kind_;
  std::string detail_;
  std::uint64_t retry_after_ = 0;
  std::optional<http::HttpError> http_;
};

// The error for a non-success answer: `status` and its body, mapped through
// the error body when it reads as one, else through fixed texts.
ApiError error_for_status(long status, std::string_view body);

}  // namespace qlix_lib::api::error
