/*
 * Turns a path and parameters into one authorized GET. Control runs through get(): it builds the
 * address, asks may_carry_credentials whether a token may go there, and only then encodes the
 * query, adds the headers and hands the request to the caller's client. form_query and
 * logged_query render the same parameters for the wire and for the log. Nothing is kept between
 * calls.
 */
#include "core/docs/quarne.h"

#include <cctype>

#include "constants.h"

namespace qlix_lib::core::docs::quarne {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Takes an unsigned char so that both shifts index kHex within 0 to 15: '&' is 0x26, giving "%26".
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string form_part(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string form_query(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // A pair leaves at least "=" in out, so this test still separates pairs when the first name
    // and value are both empty.
    if (!out.empty()) out += '&';
    out += form_part(name) + "=" + form_part(value);
  }
  return out;
}

std::string logged_query(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name + "=" + api::http::percent_encode(value);
  }
  return out;
}

bool may_carry_credentials(std::string_view url) {
  const std::string lower = lower_ascii(url);
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  std::string_view rest = std::string_view(lower).substr(7);
  // Cuts at the end of the authority, so an '@' or ':' in the path or query cannot affect the
  // checks below.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;
  std::string_view host = rest;
  if (host.starts_with("[")) {
    // Without a closing bracket, find gives npos and npos + 1 wraps to 0, so the host becomes
    // empty and is refused.
    host = host.substr(0, host.find(']') + 1);
    return host == "[::1]";
  }
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

std::string url_of(std::string_view path) { return constants::quarne_api_base_url() + std::string(path); }

Expected<api::http::HttpResponse, api::http::HttpError> get(const api::http::HttpClient& client, std::string_view path,
                                                            const Params& params,
                                                            const std::optional<std::string>& token,
                                                            std::stop_token stop) {
  using api::http::HttpError;
  const std::string base = url_of(path);
  // Must come before the request is built and sent; the error quotes base, which holds neither
  // token nor parameters.
  if (!may_carry_credentials(base)) {
    return unexpected(
        HttpError(HttpError::Kind::InvalidUrl, "refusing to send the access token in the clear to " + base));
  }
  api::http::HttpRequest request;
  request.method = "GET";
  request.url = base;
  if (!params.empty()) request.url += "?" + form_query(params);
  // value_or replaces only an absent token, so an empty string passed by the caller is sent as it
  // is.
  request.headers = {{"Authorization", "Bearer " + token.value_or(constants::xgh_client_access_token())},
                     {"X-API-Version", kApiVersion}};
  request.max_body = kMaxBody;
  request.stop = std::move(stop);
  return client.send(request);
}

}  // namespace qlix_lib::core::docs::quarne
