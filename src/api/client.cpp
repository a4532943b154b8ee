#include "api/client.h"

#include "constants.h"
#include "utils/json.h"

namespace qlix_lib::api::client {

Expected<ApiClient, ApiError> ApiClient::make(std::string token) {
  http::HttpClientConfig config;
  config.default_headers = http::HeaderMap{{"User-Agent", http::kDefaultUserAgent}};
  auto built = http::build_http_client_with_config(config);
  if (!built) return unexpected(ApiError::http(built.error()));
  return ApiClient(std::move(token), std::move(*built));
}

Expected<http::HttpResponse, ApiError> ApiClient::post_with_auth(std::string_view path, std::string_view scheme,
                                                                 const nlohmann::json& body, std::size_t max_body,
                                                                 std::stop_token stop) const {
  const std::string url = constants::zelt_api_base_url() + std::string(path);
  log::logger("api::client")->debug("POST {}", url);
  http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", std::string(scheme) + " " + token_}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  request.max_body = max_body;
  request.stop = std::move(stop);
  auto response = client_.send(request);
  if (!response) return unexpected(ApiError::http(response.error()));
  return std::move(*response);
}

Expected<nlohmann::json, ApiError> ApiClient::read_success(const http::HttpResponse& response) const {
  auto log = log::logger("api::client");
  if (response.success()) {
    if (log->should_log(spdlog::level::debug)) log->debug("Response: {}", http::mask_secrets(response.body));
    auto doc = utils::parse_json_strict(response.body);
    if (!doc) return unexpected(ApiError::parse(doc.error()));
    return std::move(*doc);
  }
  log->warn("API error response: {}", http::mask_secrets(response.body));
  return unexpected(error::error_for_status(response.status, response.body));
}

}  // namespace qlix_lib::api::client
