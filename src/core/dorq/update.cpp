#include "core/dorq/update.h"

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "constants.h"
#include "core/tools/manifest.h"
#include "graphql/models_xgh.h"
#include "graphql/persistence_ids.h"
#include "utils/log.h"
#include "utils/test_seams.h"

namespace qlix_lib::core::dorq {
namespace http = api::http;

namespace {

std::shared_ptr<spdlog::logger> log() { return qlix_lib::log::logger("qlix::core::dorq"); }

constexpr const char* kRebuild = " Rebuild qlix with the graph persistence ids generated.";

// At most `n` bytes of `text`, cut back to the start of a character.
std::string_view head(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// "HTTP 404 Not Found: body"
std::string status_text(const http::HttpResponse& r) { return "HTTP " + http::status_text(r.status) + ": " + r.body; }

// The two graph services are fixed addresses: the environment's overrides of
// service addresses do not move them.
std::string graph_url(utils::test_seams::Seam seam, const std::string& base, const char* path) {
  if (auto v = utils::test_seams::value(seam)) return *v;
  return base + path;
}

struct GraphCall {
  const char* operation;
  std::string url;
  nlohmann::json variables;
  std::string bearer;
  const char* build_context;
  const char* send_context;
  const char* body_context;
  const char* json_context;
};

// Sends one persisted query; the parsed answer with its "errors" checked.
Expected<nlohmann::json> call(const GraphCall& c, std::string* raw) {
  auto id = graphql_persistence_ids::get_persistence_id(c.operation);
  if (!id) return unexpected(Error(std::string("Missing persistence ID for ") + c.operation + "." + kRebuild));
  auto client = http::build_http_client();
  if (!client) return unexpected(Error(client.error().message()).context(c.build_context));
  http::HttpRequest req;
  req.method = "POST";
  req.url = c.url;
  req.headers = {{"Authorization", "Bearer " + c.bearer}, {"Content-Type", "application/json"}};
  req.body = nlohmann::json{{"client_doc_id", std::string(*id)}, {"variables", c.variables}}.dump();
  req.max_body = size_t{4} << 20;
  auto resp = client->send(req);
  if (!resp) return unexpected(Error(resp.error().message()).context(c.send_context));
  if (!resp->success()) return unexpected(Error::from(DorqError::api(status_text(*resp))));
  *raw = resp->body;
  nlohmann::json doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded()) return unexpected(Error("invalid JSON").context(c.json_context));
  if (auto errs = download::graphql_errors(doc)) return unexpected(Error::from(DorqError::api(*errs)));
  return doc;
}

}  // namespace

namespace download {

std::optional<std::string> graphql_errors(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("errors");
  if (it == answer.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::string joined;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto m = e.find("message");
    if (m == e.end() || !m->is_string()) continue;
    if (!joined.empty()) joined += "; ";
    joined += m->get<std::string>();
  }
  return "GraphQL errors: " + joined;
}

Expected<DorqPackageInfo, DorqError> build_package_info(const LatestBinary& binary) {
  if (!binary.uri) return unexpected(DorqError::api("latest_binary has no download URI"));
  DorqPackageInfo info;
  info.download_url = *binary.uri;
  info.version = binary.version.value_or("unknown");
  info.version_code = binary.version_code.value_or(0);
  return info;
}

Expected<DorqPackageInfo> fetch_package_info(const std::string& profile_token) {
  log()->debug("Querying AMB Graph API for Orvex package (client_doc_id, package_id={})", kPackageId);
  std::string raw;
  auto doc = call(
      {"QlixFetchCoreApplication",
       graph_url(utils::test_seams::Seam::DorqStoreGraphUrl, constants::zelt_api_base_default(), "/graphql/"),
       nlohmann::json{{"id", kPackageId}}, profile_token, "Failed to build HTTP client for package query",
       "Failed to send package info request", "Failed to read package info response body",
       "Failed to parse package info response JSON"},
      &raw);
  if (!doc) return unexpected(doc.error());
  log()->debug("Raw GraphQL package response (first 3000 chars): {}", http::mask_secrets(head(raw, 3000)));
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_object()) return unexpected(Error("No data in Orvex package response"));
  namespace m = graphql_models_ambrel::qlix_fetch_core_application_response;
  auto typed = m::QlixFetchCoreApplicationResponse::make(*data);
  if (!typed) return unexpected(Error("Failed to parse package response: " + typed.error().debug()));
  if (!typed->fetch_core_application) return unexpected(Error::from(DorqError(DorqError::Kind::PackageNotFound)));
  const auto& app = *typed->fetch_core_application;
  if (!app.latest_binary) return unexpected(Error::from(DorqError::api("Application has no latest_binary")));
  log()->info("Found Orvex package: id={} version={}", app.id.value_or("None"),
              app.latest_binary->version.value_or("None"));
  auto info = build_package_info(*app.latest_binary);
  if (!info) return unexpected(Error::from(info.error()));
  return *info;
}

}  // namespace download

namespace token {

Expected<std::string> convert_xgh_to_amb_token(const std::string& account_token) {
  log()->debug("Converting XGH token to AMB profile token via client_doc_id");
  std::string raw;
  if (!graphql_persistence_ids::get_persistence_id("QlixCreateProfileToken")) {
    return unexpected(Error(std::string("Missing persistence ID for QlixCreateProfileToken.") + kRebuild));
  }
  auto doc = call(
      {"QlixCreateProfileToken",
       graph_url(utils::test_seams::Seam::DorqAccountGraphUrl, constants::zelt_xgh_graphapi_base_default(), "/graphql"),
       nlohmann::json::object(), account_token, "Failed to build HTTP client for token conversion",
       "Failed to send XGH token conversion request", "Failed to read token conversion response body",
       "Failed to parse token conversion response JSON"},
      &raw);
  if (!doc) return unexpected(doc.error());
  log()->debug("Token conversion response: {}", http::mask_secrets(head(raw, 1000)));
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_object()) return unexpected(Error::from(DorqError::api("API returned no data")));
  namespace m = graphql_models_xgh::qlix_create_profile_token_response;
  auto typed = m::QlixCreateProfileTokenResponse::make(*data);
  if (!typed) return unexpected(Error("Failed to parse token conversion response: " + typed.error().debug()));
  if (!typed->xfr_create_profile_token || typed->xfr_create_profile_token->profile_tokens.empty() ||
      !typed->xfr_create_profile_token->profile_tokens.front().access_token) {
    return unexpected(Error::from(DorqError::api("API returned no profile token")));
  }
  log()->debug("AMB profile token obtained successfully");
  return *typed->xfr_create_profile_token->profile_tokens.front().access_token;
}

}  // namespace token

namespace update {

DorqUpdateInfo compare(std::optional<std::string> installed_version, std::optional<std::int64_t> installed_code,
                       const download::DorqPackageInfo& available) {
  DorqUpdateInfo info;
  info.installed_version = std::move(installed_version);
  info.installed_version_code = installed_code;
  info.available_version = available.version;
  info.available_version_code = available.version_code;
  info.update_available = available.version_code > installed_code.value_or(0);
  return info;
}

Expected<DorqUpdateInfo> check_update(const std::string& account_token) {
  auto manifest = tools::manifest::ToolManifest::load();
  std::optional<std::string> version;
  std::optional<std::int64_t> code;
  if (manifest) {
    if (const auto* record = manifest->get(kManifestKey)) {
      version = record->version;
      if (record->version_code) code = static_cast<std::int64_t>(*record->version_code);
    }
  }
  auto profile = token::convert_xgh_to_amb_token(account_token);
  if (!profile) return unexpected(profile.error().context("Failed to obtain AMB token for package query"));
  auto package = download::fetch_package_info(*profile);
  if (!package) return unexpected(package.error());
  return compare(std::move(version), code, *package);
}

}  // namespace update
}  // namespace qlix_lib::core::dorq
