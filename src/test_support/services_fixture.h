// Test support: the scripted services stand-in (tests/services/services.py in
// serve mode), one loopback HTTP or HTTPS server with a route table and a
// request log, driven over its control channel. Closing its stdin ends it.
//
//   qlix_lib::test_support::Services s(/*https=*/true);
//   ASSERT_FALSE(s.error()) << *s.error();
//   s.set_routes({{{"path", "/graphql"}, {"json", {{"data", nullptr}}}}});
//   ... request s.url() + "/graphql", trusting s.ca_cert() ...
//   nlohmann::json log = s.requests();
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/subprocess.h"

namespace qlix_lib::test_support {

class Services {
 public:
  // Starts one server. `cert_dir` (HTTPS only) reuses or creates the test
  // certificates there, so two servers can share one authority; without
  // it each server makes its own in a temporary folder.
  explicit Services(bool https, const std::optional<std::string>& cert_dir = std::nullopt,
                    const std::optional<std::string>& routes_file = std::nullopt) {
    std::vector<std::string> argv = {"python3", std::string(QLIX_SOURCE_DIR) + "/tests/services/services.py", "serve"};
    if (https) argv.push_back("--https");
    if (cert_dir) {
      argv.push_back("--cert-dir");
      argv.push_back(*cert_dir);
    }
    if (routes_file) {
      argv.push_back("--routes");
      argv.push_back(*routes_file);
    }
    utils::SpawnOptions options;
    options.pipe_stdin = true;
    options.pipe_stderr = false;
    auto child = utils::Subprocess::spawn(argv, options);
    if (!child) {
      error_ = child.error().message();
      return;
    }
    child_ = std::move(*child);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        error_ = "the services stand-in did not report ready";
        return;
      }
      char buf[4096];
      const ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) {
        error_ = "the services stand-in ended before it was ready";
        return;
      }
      line.append(buf, static_cast<size_t>(n));
    }
    try {
      info_ = nlohmann::json::parse(line.substr(0, line.find('\n')));
      if (info_.contains("error")) {
        error_ = "services stand-in: " + info_["error"].get<std::string>();
        return;
      }
      port_ = info_.at("port").get<int>();
      control_port_ = info_.at("control_port").get<int>();
      url_ = info_.at("url").get<std::string>();
      if (info_.at("ca_cert").is_string()) ca_cert_ = info_["ca_cert"].get<std::string>();
    } catch (const std::exception& e) {
      error_ = std::string("bad services stand-in line: ") + e.what();
    }
  }
  ~Services() {
    if (child_.pid() > 0) {
      child_.close_stdin();
      (void)child_.wait({}, std::chrono::seconds(30));
    }
  }
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Why the server is not running, when it is not.
  const std::optional<std::string>& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no final slash.
  const std::string& url() const { return url_; }
  // The PEM file of the test authority that signed the server certificate
  // (empty for plain HTTP).
  const std::string& ca_cert() const { return ca_cert_; }

  // One control request; the reply (`{"ok": false, ...}` when the channel failed).
  nlohmann::json control(const nlohmann::json& request) const {
    nlohmann::json reply = {{"ok", false}, {"error", "no reply"}};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string line = request.dump() + "\n";
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        std::string text;
        char buf[65536];
        pollfd p{fd, POLLIN, 0};
        while (text.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          text.append(buf, static_cast<size_t>(n));
        }
        try {
          reply = nlohmann::json::parse(text.substr(0, text.find('\n')));
        } catch (const std::exception&) {
        }
      }
    }
    ::close(fd);
    return reply;
  }

  // Replaces the route table (see tests/services/README.md for the fields).
  bool set_routes(const nlohmann::json& routes, const nlohmann::json& fallback = nullptr) const {
    nlohmann::json request = {{"op", "routes"}, {"routes", routes}};
    if (!fallback.is_null()) request["fallback"] = fallback;
    return ok(control(request));
  }
  // Adds one route after the others, or before them with `first`.
  bool add_route(const nlohmann::json& route, bool first = false) const {
    return ok(control({{"op", "add_route"}, {"route", route}, {"first", first}}));
  }
  // The logged requests in order (to `path` only, when given).
  nlohmann::json requests(const std::optional<std::string>& path = std::nullopt) const {
    nlohmann::json request = {{"op", "log"}};
    if (path) request["path"] = *path;
    const nlohmann::json reply = control(request);
    return ok(reply) ? reply.value("requests", nlohmann::json::array()) : nlohmann::json::array();
  }
  // Waits up to `timeout` for at least `count` logged requests; returns them.
  nlohmann::json wait_for_requests(int count, std::chrono::milliseconds timeout,
                                   const std::optional<std::string>& path = std::nullopt) const {
    const double seconds = std::chrono::duration<double>(timeout).count();
    nlohmann::json request = {{"op", "wait"}, {"count", count}, {"timeout", seconds}};
    if (path) request["path"] = *path;
    return control(request).value("requests", nlohmann::json::array());
  }
  bool clear_log() const { return ok(control({{"op", "clear_log"}})); }

 private:
  static bool ok(const nlohmann::json& reply) { return reply.is_object() && reply.value("ok", false); }

  utils::Child child_;
  std::optional<std::string> error_;
  nlohmann::json info_;
  int port_ = 0;
  int control_port_ = 0;
  std::string url_;
  std::string ca_cert_;
};

}  // namespace qlix_lib::test_support
