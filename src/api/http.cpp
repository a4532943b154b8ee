#include "api/http.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <regex>

#include "utils/lazy_curl.h"
#include "utils/log.h"
#include "utils/platform.h"

namespace qlix_lib::api::http {

const char* const kDefaultUserAgent = "qlix/1.0 (Zelt Trelk Developer Tool)";

namespace {

constexpr int kMaxRedirects = 10;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

using utils::lazy_curl::Api;

// libcurl, loaded on the first call; nullptr when it cannot be loaded
// (building a client reports why).
const Api* curl_api() {
  const auto loaded = utils::lazy_curl::load();
  return loaded ? *loaded : nullptr;
}

struct UrlDeleter {
  const Api* curl;
  void operator()(CURLU* u) const { curl->url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(const Api& curl, CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl.url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl.free(text);
  return out;
}

// Scheme, host and port of an http(s) address; nothing when it is not one.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  const Api* curl = curl_api();
  if (curl == nullptr) return std::nullopt;
  UrlHandle u(curl->url(), UrlDeleter{curl});
  if (!u || curl->url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(*curl, u.get(), CURLUPART_SCHEME);
  auto host = url_part(*curl, u.get(), CURLUPART_HOST);
  if (!scheme || !host || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  char* port = nullptr;
  std::string port_text;
  if (curl->url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    port_text = port;
    curl->free(port);
  }
  return Origin{lower(*scheme), lower(*host), port_text};
}

// A proxy address as curl takes it, and its display text without
// credentials; nothing when `value` is not a proxy address.
std::optional<std::pair<std::string, std::string>> parse_proxy(const std::string& value) {
  const Api* curl = curl_api();
  if (curl == nullptr) return std::nullopt;
  std::string text = value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  UrlHandle u(curl->url(), UrlDeleter{curl});
  if (!u || curl->url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(*curl, u.get(), CURLUPART_SCHEME);
  auto host = url_part(*curl, u.get(), CURLUPART_HOST);
  static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (!scheme || !host || host->empty() ||
      std::none_of(std::begin(kSchemes), std::end(kSchemes), [&](const char* s) { return lower(*scheme) == s; })) {
    return std::nullopt;
  }
  std::string shown = lower(*scheme) + "://" + *host;
  if (auto port = url_part(*curl, u.get(), CURLUPART_PORT)) shown += ":" + *port;
  return std::make_pair(text, shown);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = utils::platform::env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool valid_user_agent(std::string_view ua) {
  return std::all_of(ua.begin(), ua.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

struct Transfer {
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::stop_token stop;
  // Streaming (see HttpRequest::stream_body).
  const HttpRequest* request = nullptr;
  const Api* curl = nullptr;
  CURL* handle = nullptr;
  bool decided = false;
  bool streaming = false;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->decided) {
    t->decided = true;
    if (t->request != nullptr && t->request->stream_body && t->request->on_chunk) {
      long status = 0;
      t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
      t->streaming = !is_redirect(status) && t->request->stream_body(status, t->headers);
    }
  }
  if (t->streaming) return t->request->on_chunk(std::string_view(data, n)) ? n : 0;
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after 100 Continue)
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  const Api* curl;
  void operator()(CURL* h) const { curl->easy_cleanup(h); }
};
struct ListDeleter {
  const Api* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER: return HttpError::Kind::Tls;
    case CURLE_ABORTED_BY_CALLBACK: return HttpError::Kind::Stopped;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return HttpError::Kind::InvalidUrl;
    default: return HttpError::Kind::Transport;
  }
}

std::string sending_error(const std::string& url, std::string_view what) {
  return "error sending request for url (" + url + "): " + std::string(what);
}

}  // namespace

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const { return lower(a) < lower(b); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> HttpClient::proxy_for(std::string_view url) const {
  const auto origin = origin_of(url);
  if (!origin) return std::nullopt;
  for (const Proxy& p : proxies_) {
    if (p.scope == Proxy::Scope::All || (p.scope == Proxy::Scope::Https && origin->scheme == "https") ||
        (p.scope == Proxy::Scope::Http && origin->scheme == "http")) {
      return p.url;
    }
  }
  return std::nullopt;
}

Expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  const auto loaded = utils::lazy_curl::load();
  if (!loaded) return unexpected(HttpError(HttpError::Kind::Build, loaded.error()));
  const Api* curl = *loaded;
  const auto first_origin = origin_of(request.url);
  if (!first_origin) {
    return unexpected(HttpError(HttpError::Kind::InvalidUrl, "invalid URL, or not an http(s) address: " + request.url));
  }
  if (request.allow_url && !request.allow_url(request.url)) {
    return unexpected(HttpError(HttpError::Kind::InvalidUrl, "address refused: " + request.url));
  }
  const auto started = std::chrono::steady_clock::now();
  std::string url = request.url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  const std::optional<std::string> ca_file = env_nonempty("SSL_CERT_FILE");

  for (int hop = 0;; ++hop) {
    const auto origin = origin_of(url);
    if (!origin) return unexpected(HttpError(HttpError::Kind::Redirect, "redirect to an invalid address: " + url));
    const bool same_origin = *origin == *first_origin;

    std::unique_ptr<CURL, EasyDeleter> easy(curl->easy_init(), EasyDeleter{curl});
    if (!easy) return unexpected(HttpError(HttpError::Kind::Build, "failed to create an HTTP handle"));
    CURL* h = easy.get();
    Transfer t;
    t.max_body = request.max_body;
    t.stop = request.stop;
    t.request = &request;
    t.curl = curl;
    t.handle = h;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl->easy_setopt(h, CURLOPT_URL, url.c_str());
    curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file) curl->easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
    curl->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
    if (timeout_) {
      const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              started);
      const auto left = *timeout_ - used;
      if (left.count() <= 0)
        return unexpected(HttpError(HttpError::Kind::Timeout, sending_error(url, "operation timed out")));
      curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    // The proxy is always chosen here (an empty one means none), so libcurl
    // never reads the variables again on its own, nor a bypass list.
    const std::string proxy = proxy_for(url).value_or("");
    curl->easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl->easy_setopt(h, CURLOPT_NOPROXY, "");
    curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl->easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl->easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl->easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (request.stall_timeout) {
      curl->easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl->easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
    }
    if (request.on_chunk) curl->easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);

    // Headers: defaults, then the request's (replacing by name); credentials
    // only to the first address's origin.
    HeaderMap merged = default_headers_;
    for (const auto& [k, v] : request.headers) merged[k] = v;
    std::unique_ptr<curl_slist, ListDeleter> list(nullptr, ListDeleter{curl});
    auto add = [&](const std::string& line) {
      curl_slist* next = curl->slist_append(list.get(), line.c_str());
      if (next) {
        (void)list.release();
        list.reset(next);
      }
    };
    for (const auto& [k, v] : merged) {
      if (!same_origin && (iequals(k, "Authorization") || iequals(k, "Cookie") || iequals(k, "Proxy-Authorization"))) {
        continue;
      }
      if (iequals(k, "User-Agent")) {
        curl->easy_setopt(h, CURLOPT_USERAGENT, v.c_str());
        continue;
      }
      add(v.empty() ? k + ";" : k + ": " + v);
    }
    add("Expect:");
    curl->easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    if (method == "GET") {
      curl->easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl->easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (body || method == "POST") {
        curl->easy_setopt(h, CURLOPT_POST, 1L);
        curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
        curl->easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
      }
    }

    const CURLcode code = curl->easy_perform(h);
    if (code != CURLE_OK) {
      if (t.too_large) {
        return unexpected(HttpError(HttpError::Kind::BodyTooLarge, "response body of " + url + " is larger than " +
                                                                       std::to_string(request.max_body) + " bytes"));
      }
      std::string what = errbuf[0] ? std::string(errbuf) : std::string(curl->easy_strerror(code));
      if (code == CURLE_ABORTED_BY_CALLBACK) what = "request cancelled";
      if (code == CURLE_WRITE_ERROR && t.streaming) what = "the body's receiver stopped the transfer";
      return unexpected(HttpError(kind_of(code), sending_error(url, what)));
    }
    long status = 0;
    curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    const bool redirect = is_redirect(status);
    char* location = nullptr;
    if (redirect) curl->easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!redirect || location == nullptr) {
      HttpResponse response;
      response.status = status;
      response.headers = std::move(t.headers);
      response.body = std::move(t.body);
      response.url = url;
      response.streamed = t.streaming;
      return response;
    }
    const std::string next = location;
    if (hop + 1 > kMaxRedirects) {
      return unexpected(HttpError(HttpError::Kind::Redirect, sending_error(request.url, "too many redirects")));
    }
    const auto next_origin = origin_of(next);
    if (!next_origin) {
      return unexpected(HttpError(HttpError::Kind::Redirect, sending_error(url, "redirect to a refused address")));
    }
    if (origin->scheme == "https" && next_origin->scheme == "http") {
      return unexpected(
          HttpError(HttpError::Kind::Redirect, sending_error(url, "redirect from https to http refused")));
    }
    if (request.allow_url && !request.allow_url(next)) {
      return unexpected(
          HttpError(HttpError::Kind::Redirect, sending_error(url, "redirect to a refused address: " + next)));
    }
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.reset();
    }
    url = next;
  }
}

Expected<HttpResponse, HttpError> HttpClient::post_form(const std::string& url,
                                                        const std::vector<std::pair<std::string, std::string>>& fields,
                                                        std::vector<std::pair<std::string, std::string>> headers,
                                                        std::stop_token stop) const {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = form_encode(fields);
  r.stop = std::move(stop);
  return send(r);
}

Expected<HttpClient, HttpError> build_http_client() { return build_http_client_with_config(HttpClientConfig{}); }

Expected<HttpClient, HttpError> build_http_client_with_config(const HttpClientConfig& config) {
  if (const auto loaded = utils::lazy_curl::load(); !loaded) {
    return unexpected(HttpError(HttpError::Kind::Build, loaded.error()));
  }
  HttpClient client;
  client.connect_timeout_ = std::chrono::seconds(config.connect_timeout_secs);
  if (config.timeout_secs > 0) client.timeout_ = std::chrono::seconds(config.timeout_secs);
  if (config.user_agent) {
    if (!valid_user_agent(*config.user_agent)) {
      return unexpected(HttpError(HttpError::Kind::Build, "builder error: invalid user agent"));
    }
    client.default_headers_ = config.default_headers.value_or(HeaderMap{});
    client.default_headers_["User-Agent"] = *config.user_agent;
  } else if (config.default_headers) {
    client.default_headers_ = *config.default_headers;
  }

  auto log = log::logger("api::http");
  struct Source {
    const char* upper;
    const char* lower;
    Proxy::Scope scope;
    const char* label;
  };
  const Source sources[] = {{"HTTPS_PROXY", "https_proxy", Proxy::Scope::Https, "Using HTTPS proxy: {}"},
                            {"HTTP_PROXY", "http_proxy", Proxy::Scope::Http, "Using HTTP proxy: {}"},
                            {"ALL_PROXY", "all_proxy", Proxy::Scope::All, "Using ALL_PROXY: {}"}};
  for (const Source& s : sources) {
    std::optional<std::string> value = env_nonempty(s.upper);
    if (!value) value = env_nonempty(s.lower);
    if (!value) continue;
    const auto parsed = parse_proxy(*value);
    if (!parsed) continue;
    log->debug(fmt::runtime(s.label), parsed->second);
    client.proxies_.push_back(Proxy{s.scope, parsed->first});
  }
  return client;
}

std::string percent_encode(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += "&";
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(long status) {
  const std::string_view phrase = reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(phrase);
}

std::string mask_secrets(std::string_view text) {
  static const std::regex kMember(
      R"re(("[A-Za-z0-9_\-]*(?:[Tt][Oo][Kk][Ee][Nn]|[Ss][Ee][Cc][Rr][Ee][Tt]|[Pp][Aa][Ss][Ss][Ww][Oo][Rr][Dd]|[Bb][Ll][Oo][Bb])[A-Za-z0-9_\-]*"\s*:\s*)"(?:[^"\\]|\\.)*")re");
  static const std::regex kEmail(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)+)");
  std::string out = std::regex_replace(std::string(text), kMember, "$1\"***\"");
  return std::regex_replace(out, kEmail, "***");
}

}  // namespace qlix_lib::api::http
