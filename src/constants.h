// Base addresses of the maker's web services and the program's client
// tokens.
//
// Every request asks here for its base address, each time (nothing is
// cached), so one process can be pointed elsewhere:
//   QLIX_ENDPOINT_<NAME>  replaces the address of one endpoint outright;
//   QLIX_OD=<name>        moves every endpoint to the on-demand test
//                         deployment <name> (hosts gain "<name>.od").
// The default addresses, the token parts and the setup-page address are
// build settings (cmake/qlix_settings.cmake). Tokens must never be logged.
#pragma once

#include <string>
#include <string_view>

namespace qlix_lib::constants {

// The address of endpoint `name` (upper case; the suffix of its override
// variable), given its default. Never fails.
std::string endpoint(std::string_view name, std::string_view default_address);

// The account sign-in web pages.
std::string zelt_auth_url();
// The platform graph API.
std::string zelt_api_base_url();
// The host of the platform graph API's built-in address (a fixed text).
std::string zelt_api_default_host();
// The content-search API.
std::string quarne_api_base_url();
// The research-division graph API.
std::string zelt_xgh_graphapi_base();
// The built-in addresses of the two graph APIs, which no environment
// variable moves (fixed texts).
std::string zelt_api_base_default();
std::string zelt_xgh_graphapi_base_default();

// The client token of the research-division graph API: three fields joined
// by "|" (prefix word, 16-digit application id, 32-digit hex secret).
std::string xgh_client_access_token();
// The platform client token: prefix word, "|", 15-digit application id, "|".
std::string amb_sorvane_platform_client_token();

// The setup documentation page of the desktop companion application, named
// in the advice when no adb executable is found.
std::string adb_setup_docs_url();

}  // namespace qlix_lib::constants
