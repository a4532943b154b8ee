// `ApiClient`: the authenticated JSON client of the platform graph API.
//
// It posts a JSON body to a path of the API with an Authorization header and
// turns the answer into a typed result or an `ApiError`. The base address is
// resolved on every call (endpoint ZELT_API_BASE_URL). The token is never
// logged, and never sent to another origin (see api/http.h on redirects).
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/error.h"
#include "api/http.h"
#include "utils/log.h"

namespace qlix_lib::api::client {

using error::ApiError;

class ApiClient {
 public:
  // Copies the token; builds a client with the default limits and user agent.
  [[nodiscard]] static Expected<ApiClient, ApiError> make(std::string token);

  // One POST of `body` as JSON to the base address followed by `path`, with
  // "Authorization: {scheme} {token}". The response is returned unread; a
  // body larger than `max_body` fails as a transport error, and so does a
  // request that `stop` ended (its HTTP error is Stopped).
  [[nodiscard]] Expected<http::HttpResponse, ApiError> post_with_auth(std::string_view path, std::string_view scheme,
                                                                      const nlohmann::json& body,
                                                                      std::size_t max_body = std::size_t{32} << 20,
                                                                      std::stop_token stop = {}) const;

  // The parsed body of a 2xx answer (Parse when it does not read as `T`
  // through nlohmann's conversions), or the error of any other status.
  template <typename T>
  [[nodiscard]] Expected<T, ApiError> handle_response(const http::HttpResponse& response) const {
    auto doc = read_success(response);
    if (!doc) return unexpected(doc.error());
    try {
      return doc->template get<T>();
    } catch (const nlohmann::json::exception& e) {
      return unexpected(ApiError::parse(utils::JsonError(e.what())));
    }
  }
  // The same for a plain JSON value.
  [[nodiscard]] Expected<nlohmann::json, ApiError> read_success(const http::HttpResponse& response) const;

  const http::HttpClient& http_client() const { return client_; }

 private:
  ApiClient(std::string token, http::HttpClient client) : token_(std::move(token)), client_(std::move(client)) {}
  std::string token_;
  http::HttpClient client_;
};

}  // namespace qlix_lib::api::client
