// The one HTTP client type of the program, on libcurl.
//
// Every outgoing HTTP connection is made by an `HttpClient` that
// `build_http_client_with_config` made: it fixes the user agent, the time
// limits and the proxies read from the environment when it is built. A
// client is immutable and may be shared by several threads; each request
// runs on the calling thread and ends promptly when its stop token is
// requested.
//
// Safety rules every request follows: only http and https; certificates are
// verified (SSL_CERT_FILE, when set, names the authorities to trust instead
// of the system's); at most 10 redirects, never from https to http; when a
// redirect leaves the origin (scheme, host, port) of the first address, the
// Authorization, Cookie and Proxy-Authorization headers are dropped; a
// response body is read up to the request's size limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace qlix_lib::api::http {

// "qlix/1.0 (Zelt Trelk Developer Tool)".
extern const char* const kDefaultUserAgent;

// Header names compare without regard to case; the map keeps one value per name.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::map<std::string, std::string, HeaderNameLess>;

// The builder's settings.
struct HttpClientConfig {
  // Headers sent with every request.
  std::optional<HeaderMap> default_headers;
  // Limit on a whole request (redirects included), in seconds; 0: no limit.
  std::uint64_t timeout_secs = 30;
  // Limit on establishing a connection, in seconds.
  std::uint64_t connect_timeout_secs = 10;
  // The User-Agent header: visible ASCII, spaces and tabs; a fixed text of
  // the program, never user input.
  std::optional<std::string> user_agent = std::string(kDefaultUserAgent);
};

// A proxy the builder took from the environment.
struct Proxy {
  enum class Scope { Https, Http, All };
  Scope scope;
  std::string url;  // as given, credentials included (never logged)
};

class HttpError {
 public:
  enum class Kind {
    Build,         // the client could not be made
    InvalidUrl,    // not an http or https address
    Connect,       // no connection (refused, unreachable, name not found, proxy failed)
    Timeout,       // a time limit passed
    Tls,           // handshake or certificate failure
    Redirect,      // too many redirects, or a refused one (https to http, no Location)
    BodyTooLarge,  // the body passed the request's limit
    Stopped,       // the caller's stop token was requested
    Transport,     // any other failure while sending or receiving
  };
  HttpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  // The failure in words, with the address when one was involved
  // ("error sending request for url (https://…/x): Connection refused").
  std::string message() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent after the client's default headers, replacing those of the same name.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Largest body read; a larger one fails with BodyTooLarge.
  std::size_t max_body = std::size_t{32} << 20;
  std::stop_token stop;
  // Streaming: when set, called once with the final response's status and
  // headers before its body (redirects never reach it). Returning true sends
  // the body to `on_chunk` piece by piece as it arrives (no `max_body`
  // limit; the response's `body` stays empty and `streamed` is set); false
  // collects it as usual. A body-less response never calls it.
  std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& headers)> stream_body;
  // Receives the streamed body; returning false ends the transfer with a
  // Transport error (the caller knows why).
  std::function<bool(std::string_view chunk)> on_chunk;
  // When set, every address the request goes to (the first one and each
  // redirect) must pass, or the request fails with Redirect (InvalidUrl for
  // the first address) before anything is sent there.
  std::function<bool(std::string_view url)> allow_url;
  // When set, a transfer that moves less than one byte a second for this
  // long fails with Timeout (a stalled server), whatever the client's limits.
  std::optional<std::chrono::seconds> stall_timeout;
};

struct HttpResponse {
  long status = 0;
  // Headers of the final response, in order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The address that gave this response (after redirects).
  std::string url;
  // True when the body went to the request's `on_chunk`.
  bool streamed = false;
  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  // Sends one request and reads the whole answer. Any status is a response;
  // only transport failures are errors.
  [[nodiscard]] Expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
  // A POST of `fields` form-encoded (application/x-www-form-urlencoded), in order.
  [[nodiscard]] Expected<HttpResponse, HttpError> post_form(
      const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
      std::vector<std::pair<std::string, std::string>> headers = {}, std::stop_token stop = {}) const;

  const HeaderMap& default_headers() const { return default_headers_; }
  const std::vector<Proxy>& proxies() const { return proxies_; }
  // Whole-request limit; absent when there is none.
  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }
  std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }
  // The proxy a request to `url` goes through: the first added one for its scheme.
  std::optional<std::string> proxy_for(std::string_view url) const;

 private:
  friend Expected<HttpClient, HttpError> build_http_client_with_config(const HttpClientConfig& config);
  HeaderMap default_headers_;
  std::vector<Proxy> proxies_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::chrono::milliseconds connect_timeout_{10000};
};

// A client with the default settings.
[[nodiscard]] Expected<HttpClient, HttpError> build_http_client();
// A client from `config`. Proxies, each from the upper-case variable or, when
// that is unset or empty, the lower-case one: HTTPS_PROXY (https addresses),
// HTTP_PROXY (http addresses), ALL_PROXY (both); a value that is not a proxy
// address is skipped. Once one is taken, NO_PROXY and libcurl's own
// environment lookup are never used. Fails with Build when libcurl cannot be
// loaded (it is loaded by the first build) or initialised, or the user agent holds other characters than visible ASCII,
// spaces and tabs.
[[nodiscard]] Expected<HttpClient, HttpError> build_http_client_with_config(const HttpClientConfig& config);

// Percent-encoding that keeps ASCII letters, digits and "-._~" and writes
// every other byte as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// Percent-decoding: "%XX" becomes that byte, everything else (a plus sign
// too) stays.
std::string percent_decode(std::string_view text);
// "name=value&…" with both sides percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// The standard reason phrase of a status ("Not Found"); empty when unknown.
std::string_view reason_phrase(long status);
// The status as its number and reason phrase ("502 Bad Gateway", or "599"
// alone when the phrase is unknown).
std::string status_text(long status);
// `text` (a response body, usually JSON) with the values of members whose
// name holds "token", "secret", "password" or "blob" and every e-mail
// address replaced by "***", for debug logs.
std::string mask_secrets(std::string_view text);

}  // namespace qlix_lib::api::http
