#include "core/assets/assets.h"

#include "constants.h"
#include "core/docs/quarne.h"
#include "core/unicode_text.h"
#include "utils/json.h"
#include "utils/log.h"

namespace qlix_lib::core::assets {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kSearchPath = "/zelt_pellin_v2_search_sync";
constexpr std::size_t kMaxAnswer = std::size_t{8} << 20;

std::shared_ptr<spdlog::logger> log() { return log::logger("qlix_lib::core::assets"); }

using Members = std::vector<const json*>;

// The members of a record, by name from an object or by position from an
// array of exactly that many values; null reads as absent.
Expected<Members, std::string> members(const json& v, std::string_view record,
                                       std::initializer_list<const char*> names) {
  const std::string expected = "struct " + std::string(record);
  Members out;
  if (v.is_object()) {
    for (const char* n : names) {
      const auto it = v.find(n);
      out.push_back(it == v.end() || it->is_null() ? nullptr : &*it);
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() != names.size()) {
      return unexpected("invalid length " + std::to_string(v.size()) + ", expected " + expected + " with " +
                        std::to_string(names.size()) + " elements");
    }
    for (const json& item : v) out.push_back(item.is_null() ? nullptr : &item);
    return out;
  }
  return unexpected(utils::json_invalid_type(v, expected));
}

Expected<std::optional<std::string>, std::string> text(const json* v) {
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return unexpected(utils::json_invalid_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

struct Reader {
  std::string error;
  bool failed() const { return !error.empty(); }

  std::optional<std::string> str(const json* v) {
    if (failed()) return std::nullopt;
    auto t = text(v);
    if (!t) {
      error = t.error();
      return std::nullopt;
    }
    return *t;
  }
  std::optional<Members> record(const json* v, std::string_view name, std::initializer_list<const char*> names) {
    if (failed() || v == nullptr) return std::nullopt;
    auto m = members(*v, name, names);
    if (!m) {
      error = m.error();
      return std::nullopt;
    }
    return *m;
  }
  const json* array(const json* v) {
    if (failed() || v == nullptr) return nullptr;
    if (!v->is_array()) {
      error = utils::json_invalid_type(*v, "a sequence");
      return nullptr;
    }
    return v;
  }
};

// One item of "assets": a model, or nothing when it lacks a mesh address.
std::optional<Asset> read_item(Reader& r, const json& item_value) {
  auto item = r.record(&item_value, "AssetResultItem", {"asset"});
  if (!item) return std::nullopt;
  auto info = r.record((*item)[0], "AssetInfo", {"asset_id", "asset_short_name", "preview_urls", "asset_parts"});
  if (!info) return std::nullopt;
  const auto id = r.str((*info)[0]);
  const auto short_name = r.str((*info)[1]);
  std::optional<std::string> image;
  if (auto preview = r.record((*info)[2], "PreviewUrls", {"image"})) image = r.str((*preview)[0]);
  const json* parts = r.array((*info)[3]);
  // Every part is read (a wrong type anywhere fails the answer); only the
  // first one gives the addresses.
  std::optional<std::string> fbx, glb;
  bool first_has_mesh = false;
  if (parts != nullptr) {
    for (std::size_t i = 0; i < parts->size() && !r.failed(); ++i) {
      auto part = r.record(&(*parts)[i], "AssetPart", {"mesh_urls"});
      if (!part) continue;
      auto mesh = r.record((*part)[0], "MeshUrls", {"fbx", "glb"});
      if (!mesh) continue;
      auto f = r.str((*mesh)[0]);
      auto g = r.str((*mesh)[1]);
      if (i == 0) {
        first_has_mesh = true;
        fbx = std::move(f);
        glb = std::move(g);
      }
    }
  }
  if (r.failed() || !first_has_mesh) return std::nullopt;
  if (fbx.value_or("").empty() && glb.value_or("").empty()) return std::nullopt;
  Asset a;
  a.id = id.value_or("unknown");
  a.name = short_name.value_or("Asset-" + a.id);
  a.image_url = image.value_or("");
  a.fbx_url = fbx.value_or("");
  a.glb_url = glb.value_or("");
  return a;
}

std::string json_string(std::string_view s) { return json(std::string(s)).dump(); }

}  // namespace

std::string AssetError::message() const {
  switch (kind_) {
    case Kind::NoToken:
      return "No API token provided. Set ZELT_PELLIN_TOKEN environment variable or pass --zelt-pellin-token";
    case Kind::Http: return "HTTP request failed: " + detail_;
    case Kind::Api: return "API error: " + detail_;
    case Kind::PermissionDenied: return "Permission denied: Your account does not have access to this feature";
    case Kind::RateLimitExceeded: return "Rate limit exceeded. Please wait before making more requests";
    case Kind::InvalidContent: return "Invalid content in search request";
    case Kind::Interrupted: return "Interrupted";
  }
  return detail_;
}

std::string AssetError::debug() const {
  switch (kind_) {
    case Kind::NoToken: return "NoToken";
    case Kind::Http: return "HttpError(" + json_string(detail_) + ")";
    case Kind::Api: return "ApiError(" + json_string(detail_) + ")";
    case Kind::PermissionDenied: return "PermissionDenied";
    case Kind::RateLimitExceeded: return "RateLimitExceeded";
    case Kind::InvalidContent: return "InvalidContent";
    case Kind::Interrupted: return "Interrupted";
  }
  return "ApiError";
}

ordered_json Asset::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["image_url"] = image_url;
  j["fbx_url"] = fbx_url;
  j["glb_url"] = glb_url;
  return j;
}

ordered_json AssetSearchResult::to_json() const {
  ordered_json j;
  j["query"] = query;
  j["requested_count"] = requested_count;
  j["assets"] = ordered_json::array();
  for (const Asset& a : assets) j["assets"].push_back(a.to_json());
  return j;
}

Expected<std::vector<Asset>, AssetError> read_search_answer(std::string_view body) {
  auto doc = utils::parse_json_strict(body);
  if (!doc)
    return unexpected(
        AssetError::api(unicode_text::quote_peer_text("Failed to parse response: " + doc.error().message())));
  Reader r;
  auto top = members(*doc, "SearchResponse", {"success", "assets", "error"});
  if (!top)
    return unexpected(AssetError::api(unicode_text::quote_peer_text("Failed to parse response: " + top.error())));
  const json* success = (*top)[0];
  if (success != nullptr && !success->is_boolean()) r.error = utils::json_invalid_type(*success, "a boolean");
  const json* items = r.array((*top)[1]);
  std::optional<std::string> message;
  std::optional<std::uint32_t> subcode;
  const bool has_error = (*top)[2] != nullptr;
  if (auto err = r.record((*top)[2], "ApiErrorInfo", {"message", "error_subcode"})) {
    message = r.str((*err)[0]);
    if (const json* sc = (*err)[1]; sc != nullptr && !r.failed()) {
      if (sc->is_number_unsigned() && sc->get<std::uint64_t>() <= 0xFFFFFFFFu) {
        subcode = static_cast<std::uint32_t>(sc->get<std::uint64_t>());
      } else if (sc->is_number_integer()) {
        r.error = "invalid value: integer " + sc->dump() + ", expected u32";
      } else {
        r.error = utils::json_invalid_type(*sc, "u32");
      }
    }
  }
  std::vector<Asset> out;
  if (items != nullptr) {
    for (const json& item : *items) {
      if (r.failed()) break;
      if (auto a = read_item(r, item)) out.push_back(std::move(*a));
    }
  }
  if (r.failed())
    return unexpected(AssetError::api(unicode_text::quote_peer_text("Failed to parse response: " + r.error)));
  if (success != nullptr && success->get<bool>()) return out;
  if (!has_error) return unexpected(AssetError::api("Request failed"));
  if (subcode == 4778001u) return unexpected(AssetError::permission_denied());
  if (subcode == 4778002u) return unexpected(AssetError::invalid_content());
  if (subcode == 4778003u) return unexpected(AssetError::rate_limit_exceeded());
  return unexpected(AssetError::api(unicode_text::quote_peer_text(message.value_or("Unknown error"))));
}

// The API client holds the token (a secret: never logged).
class AssetState {
 public:
  explicit AssetState(api::client::ApiClient c) : client(std::move(c)) {}
  const api::client::ApiClient client;
};

Expected<AssetOperations, AssetError> AssetOperations::make(const std::optional<std::string>& token) {
  std::string use = token && !unicode_text::trim(*token).empty() ? *token
                                                                 : constants::amb_sorvane_platform_client_token();
  auto built = api::client::ApiClient::make(std::move(use));
  if (!built) return unexpected(AssetError::api(built.error().message()));
  return AssetOperations(std::make_shared<const AssetState>(std::move(*built)));
}

Expected<AssetSearchResult, AssetError> AssetOperations::search(std::string_view query, std::uint32_t count,
                                                                std::stop_token stop) const {
  const std::uint32_t asked = count;
  auto lg = log();
  lg->info("Searching for 3D models with prompt: \"{}\" (count={})", query, asked);
  json body = json::object();
  body["search_text"] = std::string(query);
  body["top_k"] = std::to_string(asked);
  const std::string url = constants::zelt_api_base_url() + kSearchPath;
  if (lg->should_log(spdlog::level::trace)) {
    lg->trace(
        "\n=== DEBUG: curl-compatible command ===\ncurl -X POST '{}' \\\n  -H 'Content-Type: application/json' \\\n"
        "  -H 'Authorization: OAuth <token>' \\\n  -d '{}'\n=== END DEBUG ===",
        url, body.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (!docs::quarne::may_carry_credentials(url)) {
    return unexpected(AssetError::api("HTTP request failed: refusing to send the access token in the clear to " + url));
  }
  if (stop.stop_requested()) return unexpected(AssetError::interrupted());
  const api::client::ApiClient* client = &state_->client;
  auto response = client->post_with_auth(kSearchPath, "OAuth", body, kMaxAnswer, std::move(stop));
  if (!response) {
    const auto& transport = response.error().http_error();
    if (transport && transport->kind() == api::http::HttpError::Kind::Stopped) {
      return unexpected(AssetError::interrupted());
    }
    return unexpected(AssetError::api(response.error().message()));
  }
  if (!response->success()) {
    auto failed = client->read_success(*response);
    return unexpected(AssetError::api(unicode_text::quote_peer_text(failed.error().message())));
  }
  if (lg->should_log(spdlog::level::debug)) lg->debug("Response: {}", api::http::mask_secrets(response->body));
  auto models = read_search_answer(response->body);
  if (!models) return unexpected(models.error());
  lg->info("Found {} assets matching \"{}\"", models->size(), query);
  return AssetSearchResult{std::string(query), asked, std::move(*models)};
}

}  // namespace qlix_lib::core::assets
