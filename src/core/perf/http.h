// The few HTTP calls of the performance module: requests to a trace
// processor child on the loopback interface, and the download of the pinned
// trace processor program. A small interface so that it can move onto the
// program's shared HTTP client later; `make_http_transport` gives the
// libcurl implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace qlix_lib::core::perf {

struct HttpResponse {
  long status = 0;
  std::string reason;  // "Not Found"; may be empty
  std::string body;
  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found".
  std::string status_text() const;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Whole-body requests. Errors are the transport's text (connection refused,
  // time-out, stopped).
  [[nodiscard]] virtual Expected<HttpResponse, std::string> get(const std::string& url) = 0;
  // `body` is sent from the caller's memory, not copied.
  [[nodiscard]] virtual Expected<HttpResponse, std::string> post(const std::string& url, std::string_view body) = 0;
  // Streams the body to `on_chunk` (which returns false to abort with its own
  // error, `chunk_error`); the response carries no body. A status outside
  // 2xx delivers no chunks.
  [[nodiscard]] virtual Expected<HttpResponse, std::string> get_streamed(
      const std::string& url, const std::function<bool(std::string_view)>& on_chunk) = 0;
};

struct HttpOptions {
  // Total time of one request.
  std::chrono::milliseconds timeout{60'000};
  // Loopback peers: no proxy may carry the request.
  bool direct = false;
  // Largest whole body accepted (streamed bodies are not limited here).
  std::size_t max_body = std::size_t{2} << 30;
  // Ends a request early when requested (the run shutting down, Ctrl-C).
  std::stop_token stop;
};

// A transport whose requests end early when the options' stop is requested.
// libcurl is loaded by the first request; when it cannot be, every request
// fails with a text saying so.
std::unique_ptr<HttpTransport> make_http_transport(const HttpOptions& options);

// "http://127.0.0.1:{port}{path}".
std::string loopback_url(std::uint16_t port, std::string_view path);

}  // namespace qlix_lib::core::perf
