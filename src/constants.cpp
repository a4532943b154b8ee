#include "constants.h"

#include <array>

#include "utils/platform.h"

// Build settings; cmake/qlix_settings.cmake passes the configured values.
#ifndef QLIX_DEFAULT_ZELT_AUTH_URL
#define QLIX_DEFAULT_ZELT_AUTH_URL "https://auth.zelt.example"
#endif
#ifndef QLIX_DEFAULT_ZELT_API_BASE_URL
#define QLIX_DEFAULT_ZELT_API_BASE_URL "https://graph.zelt.example"
#endif
#ifndef QLIX_DEFAULT_QUARNE_API_BASE_URL
#define QLIX_DEFAULT_QUARNE_API_BASE_URL "https://search.zelt.example"
#endif
#ifndef QLIX_DEFAULT_ZELT_XGH_GRAPHAPI_BASE
#define QLIX_DEFAULT_ZELT_XGH_GRAPHAPI_BASE "https://graph.xgh.example"
#endif
#ifndef QLIX_DEFAULT_ADB_SETUP_DOCS_URL
#define QLIX_DEFAULT_ADB_SETUP_DOCS_URL "https://developers.zelt.example/documentation/tessarine/setup/"
#endif
#ifndef QLIX_XGH_TOKEN_PREFIX
#define QLIX_XGH_TOKEN_PREFIX "XGH"
#endif
#ifndef QLIX_XGH_APP_ID
#define QLIX_XGH_APP_ID "0000000000000000"
#endif
#ifndef QLIX_XGH_CLIENT_SECRET
#define QLIX_XGH_CLIENT_SECRET "00000000000000000000000000000000"
#endif
#ifndef QLIX_PLATFORM_TOKEN_PREFIX
#define QLIX_PLATFORM_TOKEN_PREFIX "ZT"
#endif
#ifndef QLIX_PLATFORM_APP_ID
#define QLIX_PLATFORM_APP_ID "000000000000000"
#endif

namespace qlix_lib::constants {

namespace {

constexpr std::string_view kSecureScheme = "https://";

// The host of an origin: what follows the scheme, up to a path.
std::string_view host_of(std::string_view origin) {
  if (origin.starts_with(kSecureScheme)) origin.remove_prefix(kSecureScheme.size());
  return origin.substr(0, origin.find('/'));
}

// "first.N.od.domain" for the host "first.domain".
std::string on_demand_host(std::string_view host, std::string_view name) {
  const size_t dot = host.find('.');
  std::string out(host.substr(0, dot));
  out += ".";
  out += name;
  out += ".od";
  if (dot != std::string_view::npos) out += host.substr(dot);
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The default rewritten for the on-demand deployment `name`.
std::string on_demand(std::string_view default_address, std::string_view name) {
  // In this fixed order; the first host found in the default decides.
  const std::array<std::string_view, 3> api_hosts = {
      host_of(QLIX_DEFAULT_ZELT_XGH_GRAPHAPI_BASE),
      host_of(QLIX_DEFAULT_ZELT_API_BASE_URL),
      host_of(QLIX_DEFAULT_QUARNE_API_BASE_URL),
  };
  for (std::string_view host : api_hosts) {
    if (!host.empty() && default_address.find(host) != std::string_view::npos) {
      return replace_all(std::string(default_address), host, on_demand_host(host, name));
    }
  }
  std::string out(default_address);
  if (out.starts_with(kSecureScheme)) out.insert(kSecureScheme.size(), std::string(name) + ".od.");
  return out;
}

}  // namespace

std::string endpoint(std::string_view name, std::string_view default_address) {
  const std::string variable = "QLIX_ENDPOINT_" + std::string(name);
  if (auto value = utils::platform::env_var(variable.c_str())) return *value;
  if (auto od = utils::platform::env_var("QLIX_OD")) return on_demand(default_address, *od);
  return std::string(default_address);
}

std::string zelt_auth_url() { return endpoint("ZELT_AUTH_URL", QLIX_DEFAULT_ZELT_AUTH_URL); }
std::string zelt_api_base_url() { return endpoint("ZELT_API_BASE_URL", QLIX_DEFAULT_ZELT_API_BASE_URL); }
std::string zelt_api_default_host() { return std::string(host_of(QLIX_DEFAULT_ZELT_API_BASE_URL)); }
std::string quarne_api_base_url() { return endpoint("QUARNE_API_BASE_URL", QLIX_DEFAULT_QUARNE_API_BASE_URL); }
std::string zelt_xgh_graphapi_base() { return endpoint("ZELT_XGH_GRAPHAPI_BASE", QLIX_DEFAULT_ZELT_XGH_GRAPHAPI_BASE); }
std::string zelt_api_base_default() { return QLIX_DEFAULT_ZELT_API_BASE_URL; }
std::string zelt_xgh_graphapi_base_default() { return QLIX_DEFAULT_ZELT_XGH_GRAPHAPI_BASE; }

std::string xgh_client_access_token() {
  std::string token = QLIX_XGH_TOKEN_PREFIX;
  token += "|";
  token += QLIX_XGH_APP_ID;
  token += "|";
  token += QLIX_XGH_CLIENT_SECRET;
  return token;
}

std::string amb_sorvane_platform_client_token() {
  std::string token = QLIX_PLATFORM_TOKEN_PREFIX;
  token += "|";
  token += QLIX_PLATFORM_APP_ID;
  token += "|";
  return token;
}

std::string adb_setup_docs_url() { return QLIX_DEFAULT_ADB_SETUP_DOCS_URL; }

}  // namespace qlix_lib::constants
