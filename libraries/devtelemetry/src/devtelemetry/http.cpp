#include "devtelemetry/http.h"

#include <mutex>

#include "utils/lazy_curl.h"

namespace devtelemetry::http {
namespace {

using qlix_lib::utils::lazy_curl::Api;

struct Transfer {
  std::string body;
  std::stop_token stop;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() < kMaxBody) t->body.append(data, std::min(n, kMaxBody - t->body.size()));
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

class CurlClient final : public Client {
 public:
  // `curl`: the loaded library, which stays loaded.
  CurlClient(ClientConfig config, const Api& curl) : config_(std::move(config)), curl_(curl) {}

  Expected<Response> send(const Request& request, std::stop_token stop) override {
    CURL* h = curl_.easy_init();
    if (h == nullptr) return unexpected(Error("failed to create an HTTP transfer"));
    Transfer t;
    t.stop = stop;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
      headers = curl_.slist_append(headers, (name + ": " + value).c_str());
    // Never announce an "Expect: 100-continue" round trip for small bodies.
    headers = curl_.slist_append(headers, "Expect:");

    curl_.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_.easy_setopt(h, CURLOPT_PROXY, config_.proxy ? config_.proxy->c_str() : "");
    if (config_.ca_file) curl_.easy_setopt(h, CURLOPT_CAINFO, config_.ca_file->c_str());
    if (config_.connect_timeout.count() > 0) {
      curl_.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
    }
    if (config_.timeout.count() > 0)
      curl_.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.count()));
    if (request.method == "POST") {
      curl_.easy_setopt(h, CURLOPT_POST, 1L);
      curl_.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode rc = curl_.easy_perform(h);
    long status = 0;
    curl_.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_.slist_free_all(headers);
    curl_.easy_cleanup(h);
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) return unexpected(Error("the transfer was cancelled"));
      std::string text = errbuf[0] ? errbuf : curl_.easy_strerror(rc);
      return unexpected(Error(text));
    }
    return Response{static_cast<int>(status), std::move(t.body)};
  }

 private:
  ClientConfig config_;
  const Api& curl_;
};

std::mutex factory_mu;
ClientFactory& factory() {
  static ClientFactory f;
  return f;
}

}  // namespace

Expected<std::shared_ptr<Client>> make_client(const ClientConfig& config) {
  ClientFactory f;
  {
    std::lock_guard lock(factory_mu);
    f = factory();
  }
  if (f) return f(config);
  const auto curl = qlix_lib::utils::lazy_curl::load();
  if (!curl) return unexpected(Error(curl.error()));
  if (config.proxy && !is_valid_proxy(*config.proxy)) return unexpected(Error("invalid proxy address"));
  return std::shared_ptr<Client>(std::make_shared<CurlClient>(config, **curl));
}

void set_client_factory(ClientFactory f) {
  std::lock_guard lock(factory_mu);
  factory() = std::move(f);
}

bool is_valid_proxy(std::string_view proxy) {
  if (proxy.empty()) return false;
  const auto loaded = qlix_lib::utils::lazy_curl::load();
  if (!loaded) return false;
  const Api& curl = **loaded;
  CURLU* u = curl.url();
  if (u == nullptr) return false;
  const std::string text(proxy);
  const CURLUcode rc = curl.url_set(u, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  bool ok = rc == CURLUE_OK;
  if (ok) {
    char* scheme = nullptr;
    if (curl.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      const std::string s(scheme);
      ok = s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" || s == "socks5h";
      curl.free(scheme);
    }
  }
  curl.url_cleanup(u);
  return ok;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string status_text(int status) {
  std::string out = std::to_string(status);
  const std::string_view reason = reason_phrase(status);
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

std::string redact_credentials(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start,
                                                end == std::string_view::npos ? std::string_view::npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***@";
  out += authority.substr(at + 1);
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

std::string percent_encode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace devtelemetry::http
