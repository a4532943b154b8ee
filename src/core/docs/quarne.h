// Requests to the content-search service, shared by the documentation
// search and the API-reference search and lookup.
//
// Every call is a GET of the service's base address (endpoint
// QUARNE_API_BASE_URL, resolved on each call) followed by the operation's
// path, its parameters form-encoded in the query string, with a bearer
// token (the caller's, else the program's client token) and the interface
// version header. The token goes only to the service's own origin, and over
// plain http only to a loopback host; it is never logged.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "utils/error.h"

namespace qlix_lib::core::docs::quarne {

using Params = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kApiVersion = "1.0.0";
// Largest answer body read from the service.
inline constexpr std::size_t kMaxBody = std::size_t{8} << 20;

// "name=value&…", application/x-www-form-urlencoded: ASCII letters, digits
// and "*-._" stay, a space becomes "+", every other byte "%XX".
std::string form_query(const Params& params);
// The same with every byte but ASCII letters, digits and "-_.~" as "%XX" (a
// space as "%20"), names unencoded: the query of the logged command line.
std::string logged_query(const Params& params);

// True for https addresses, and for http ones whose host is loopback
// (127.0.0.0/8, ::1, localhost).
bool may_carry_credentials(std::string_view url);

// The address of `path` on the service.
std::string url_of(std::string_view path);

// One GET of `url_of(path)` with `params`. Fails with InvalidUrl, before
// anything is sent, when the token could travel in the clear.
[[nodiscard]] Expected<api::http::HttpResponse, api::http::HttpError> get(const api::http::HttpClient& client,
                                                                          std::string_view path, const Params& params,
                                                                          const std::optional<std::string>& token,
                                                                          std::stop_token stop = {});

}  // namespace qlix_lib::core::docs::quarne
