/*
 * Performs HTTP requests through libcurl, whose functions come from a table loaded at run time.
 * The three request methods lead to one private routine, which creates a fresh handle, sets its
 * options, runs the transfer and turns the outcome into a response or an error text. During the
 * transfer libcurl calls back into the header and body functions, which share one record with that
 * routine, and into a progress function that watches the stop token.
 */
#include "core/perf/http.h"

#include "utils/lazy_curl.h"
#include "utils/platform.h"
#include "utils/runtime.h"

namespace qlix_lib::core::perf {

namespace {

const char* canonical_reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// Belongs to one perform() call. Either on_chunk is set and the body is streamed, or body collects
// it up to max_body. The two flags record why on_body stopped, which libcurl's result code alone
// does not tell.
struct Transfer {
  std::string* body = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  bool chunk_failed = false;
  bool too_large = false;
  std::size_t max_body = 0;
  std::string reason;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n": a new response (after a redirect, too).
    t->reason.clear();
    // The reason starts after the second space: in "HTTP/1.1 404 Not Found" the spaces are at 8
    // and 12, so the text from 13 on is kept. A status line with no second space leaves the reason
    // empty.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      std::string_view reason = line.substr(sp2 + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
      t->reason = std::string(reason);
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->on_chunk != nullptr) {
    if (!(*t->on_chunk)(std::string_view(data, n))) {
      t->chunk_failed = true;
      return 0;
    }
    return n;
  }
  // Tested before the append, so the body never grows past the limit, even when the reply
  // announces no length.
  if (t->body->size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body->append(data, n);
  return n;
}

// Data: the transport's stop token.
int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // perform() reports as a cancellation.
  return static_cast<const std::stop_token*>(data)->stop_requested() ? 1 : 0;
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(HttpOptions options) : options_(options) {}

  Expected<HttpResponse, std::string> get(const std::string& url) override { return perform(url, nullptr, nullptr); }
  Expected<HttpResponse, std::string> post(const std::string& url, std::string_view body) override {
    return perform(url, &body, nullptr);
  }
  Expected<HttpResponse, std::string> get_streamed(const std::string& url,
                                                   const std::function<bool(std::string_view)>& on_chunk) override {
    return perform(url, nullptr, &on_chunk);
  }

 private:
  Expected<HttpResponse, std::string> perform(const std::string& url, const std::string_view* post_body,
                                              const std::function<bool(std::string_view)>* on_chunk) {
    const auto loaded = utils::lazy_curl::load();
    if (!loaded) return unexpected(loaded.error());
    const utils::lazy_curl::Api& lib = **loaded;
    CURL* curl = lib.easy_init();
    if (curl == nullptr) return unexpected(std::string("failed to create an HTTP handle"));
    std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, lib.easy_cleanup);
    HttpResponse response;
    Transfer t;
    t.body = &response.body;
    t.max_body = options_.max_body;
    // Declared outside the if because t.on_chunk points to it until the transfer is over.
    std::function<bool(std::string_view)> gated;
    if (on_chunk != nullptr) {
      // Deliver chunks only for a 2xx reply.
      gated = [&](std::string_view chunk) {
        long code = 0;
        lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        // Returning true discards the chunk but lets the transfer finish, so the caller still
        // receives the status of a failed request.
        if (code < 200 || code > 299) return true;
        return (*on_chunk)(chunk);
      };
      t.on_chunk = &gated;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The same certificate authorities as the other HTTPS clients.
    if (auto ca = utils::platform::env_var("SSL_CERT_FILE"); ca && !ca->empty()) {
      lib.easy_setopt(curl, CURLOPT_CAINFO, ca->c_str());
    }
    lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // The progress function, and with it the stop token, works only while this option is off.
    lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib.easy_setopt(curl, CURLOPT_XFERINFODATA, &options_.stop);
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may lead to https only, even when the first address was http.
    lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (options_.direct) {
      lib.easy_setopt(curl, CURLOPT_PROXY, "");
      lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
      lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      lib.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    }
    struct curl_slist* headers = nullptr;
    if (post_body != nullptr) {
      lib.easy_setopt(curl, CURLOPT_POST, 1L);
      // libcurl reads the bytes in place, so they must stay valid until easy_perform returns. The
      // explicit size allows zero bytes in the body and a view without a terminator.
      lib.easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
      lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
      // No "Expect: 100-continue" round trip for large bodies.
      headers = lib.slist_append(headers, "Expect:");
      lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    const CURLcode rc = lib.easy_perform(curl);
    // The handle uses the list during the transfer, so it is freed only now. For a GET the pointer
    // is null, which the function accepts.
    lib.slist_free_all(headers);
    if (rc != CURLE_OK) {
      // Both flags surface as the same libcurl write error, so they are looked at before the
      // general text is built.
      if (t.chunk_failed) return unexpected(std::string("chunk_error"));
      if (t.too_large) {
        return unexpected("the reply from " + url + " is larger than " + std::to_string(options_.max_body) + " bytes");
      }
      if (rc == CURLE_ABORTED_BY_CALLBACK) return unexpected(std::string("the request was cancelled"));
      std::string text = errbuf[0] != 0 ? errbuf : lib.easy_strerror(rc);
      return unexpected("error sending request for url (" + url + "): " + text);
    }
    lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    response.reason = t.reason;
    return response;
  }

  HttpOptions options_;
};

}  // namespace

std::string HttpResponse::status_text() const {
  std::string r = canonical_reason(status);
  if (r.empty()) r = reason;
  return std::to_string(status) + (r.empty() ? "" : " " + r);
}

std::unique_ptr<HttpTransport> make_http_transport(const HttpOptions& options) {
  return std::make_unique<CurlTransport>(options);
}

std::string loopback_url(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace qlix_lib::core::perf
