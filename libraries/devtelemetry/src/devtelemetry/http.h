// The HTTP client the telemetry library sends through.
//
// A small interface so the program can put its own HTTP client behind the
// library (`set_client_factory`); the built-in one uses libcurl. Response
// bodies are capped at `kMaxBody` bytes (the rest is read and dropped).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devtelemetry/host.h"

namespace devtelemetry::http {

inline constexpr size_t kMaxBody = 64 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string body;
};

struct ClientConfig {
  // Zero: no limit of its own.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds timeout{0};
  // Proxy address used for every scheme; absent: no proxy at all (the
  // proxy variables of the environment are not consulted by the client).
  std::optional<std::string> proxy;
  // A PEM file of extra trusted authorities (tests); absent: the system's.
  std::optional<std::string> ca_file;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends one request and reads the answer. Errors: the transfer failed
  // (connection, TLS, timeout) or `stop` was requested.
  [[nodiscard]] virtual Expected<Response> send(const Request& request, std::stop_token stop = {}) = 0;
};

using ClientFactory = std::function<Expected<std::shared_ptr<Client>>(const ClientConfig&)>;

// Builds a client (the installed factory, else libcurl's). libcurl is
// loaded on the first such build; when it cannot be, the error says so.
[[nodiscard]] Expected<std::shared_ptr<Client>> make_client(const ClientConfig& config);
// Replaces the factory (nullptr restores libcurl's).
void set_client_factory(ClientFactory factory);

// True when `proxy` is an address the client can use as proxy (false when
// libcurl cannot be loaded).
bool is_valid_proxy(std::string_view proxy);
// The standard reason phrase of a status ("Bad Request"), empty if unknown.
std::string_view reason_phrase(int status);
// "400 Bad Request".
std::string status_text(int status);
// The URL with any user name and password replaced by "***".
std::string redact_credentials(std::string_view url);
// RFC 3986 percent-encoding of everything but unreserved characters.
std::string percent_encode(std::string_view text);

}  // namespace devtelemetry::http
