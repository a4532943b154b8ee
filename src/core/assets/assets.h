// 3D-asset search on the platform graph API.
//
// `AssetOperations` holds one API client (its token and HTTP client) and
// may serve any number of concurrent searches; it keeps no state between
// them. One search is one POST of {"search_text", "top_k"} to
// "/zelt_pellin_v2_search_sync" with an OAuth token. The token is never
// logged, goes only to the API's own origin, and over plain http only to a
// loopback host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "utils/error.h"

namespace qlix_lib::core::assets {

class AssetError {
 public:
  enum class Kind { NoToken, Http, Api, PermissionDenied, RateLimitExceeded, InvalidContent, Interrupted };
  static AssetError no_token() { return AssetError(Kind::NoToken, {}); }
  static AssetError api(std::string text) { return AssetError(Kind::Api, std::move(text)); }
  static AssetError permission_denied() { return AssetError(Kind::PermissionDenied, {}); }
  static AssetError rate_limit_exceeded() { return AssetError(Kind::RateLimitExceeded, {}); }
  static AssetError invalid_content() { return AssetError(Kind::InvalidContent, {}); }
  static AssetError interrupted() { return AssetError(Kind::Interrupted, {}); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;
  // "ApiError(\"…\")" and the like.
  std::string debug() const;

 private:
  AssetError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

struct Asset {
  std::string id;
  std::string name;
  std::string image_url;
  std::string fbx_url;
  std::string glb_url;
  nlohmann::ordered_json to_json() const;
};

struct AssetSearchResult {
  std::string query;
  std::uint32_t requested_count = 0;
  std::vector<Asset> assets;
  nlohmann::ordered_json to_json() const;
};

// The models of a service answer, or the error it reports. Every member is
// optional (null is absent, unknown members are ignored); a record may also
// be an array of all its members in order. A duplicate member, a value of
// the wrong type or text that is not JSON fails with the reader's text.
[[nodiscard]] Expected<std::vector<Asset>, AssetError> read_search_answer(std::string_view body);

class AssetState;

class AssetOperations {
 public:
  // With `token`, or the platform client token when it is absent or blank.
  // Builds the API client (no network traffic); Api carrying the client's
  // error when it cannot be built (the HTTP library cannot be loaded, say).
  // Copies share the client.
  [[nodiscard]] static Expected<AssetOperations, AssetError> make(const std::optional<std::string>& token);

  // Asks for `count` models, sent and echoed as given (the service decides
  // how many it returns). A requested `stop` ends the search (or keeps it
  // from starting) with Interrupted.
  [[nodiscard]] Expected<AssetSearchResult, AssetError> search(std::string_view query, std::uint32_t count,
                                                               std::stop_token stop) const;

 private:
  explicit AssetOperations(std::shared_ptr<const AssetState> state) : state_(std::move(state)) {}
  std::shared_ptr<const AssetState> state_;
};

}  // namespace qlix_lib::core::assets
