#include "adb/protocol/server.h"

#include <algorithm>
#include <cctype>

#include "utils/log.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::adb::protocol {

namespace {

using K = ProtocolError::Kind;

std::shared_ptr<spdlog::logger> logger() { return log::logger("adb::protocol"); }

ProtocolError failed(std::string text) { return ProtocolError(K::Failed, std::move(text)); }

// Largest answer read from a one-shot request.
constexpr size_t kMaxAnswer = 1 << 20;

bool has_control_or_nul(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

Result<void> check_endpoint(std::string_view endpoint, const char* what) {
  if (endpoint.empty() || endpoint.find(';') != std::string_view::npos || has_control_or_nul(endpoint)) {
    return tl::unexpected(ProtocolError(K::InvalidArgument,
                                        std::string("invalid ") + what + " endpoint '" + std::string(endpoint) + "'"));
  }
  return {};
}

Result<void> check_serial(const DeviceSelector& device) {
  if (!device.is_any() && (device.serial_text().empty() || has_control_or_nul(device.serial_text()))) {
    return tl::unexpected(ProtocolError(K::InvalidArgument, "invalid device serial"));
  }
  return {};
}

// Reads the rest of a connection (up to kMaxAnswer).
Result<std::string> read_to_end(TcpSocket& socket, const Deadline& deadline) {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = socket.read_some(buf, sizeof buf, deadline);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > kMaxAnswer) {
      return tl::unexpected(ProtocolError(K::Protocol, "answer of " + socket.peer() + " is too long"));
    }
  }
}

// The answer after a first OKAY: repeated OKAYs dropped (forwards are
// confirmed twice), a FAIL turned into its error, a length-prefixed payload
// unwrapped.
Result<std::string> unwrap_answer(std::string_view rest) {
  while (rest.substr(0, 4) == "OKAY") rest.remove_prefix(4);
  if (rest.substr(0, 4) == "FAIL") {
    std::string_view message = rest.substr(4);
    if (auto len = parse_hex_length(message.substr(0, 4)); len && message.size() >= 4 + *len) {
      message = message.substr(4, *len);
    }
    return tl::unexpected(classify_server_failure(message));
  }
  if (rest.empty()) return std::string();
  auto len = parse_hex_length(rest.substr(0, 4));
  if (!len || rest.size() < 4 + *len) {
    return tl::unexpected(ProtocolError(K::Protocol, "unexpected answer from the ADB server"));
  }
  return std::string(rest.substr(4, *len));
}

std::optional<std::uint16_t> resolved_port(std::string_view local, const std::string& payload) {
  if (local != "tcp:0" || payload.empty()) return std::nullopt;
  return parse_port(utils::trim(payload));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// --- DeviceSelector -------------------------------------------------------------

const std::string& DeviceSelector::serial_text() const {
  static const std::string kEmpty;
  return serial_ ? *serial_ : kEmpty;
}

std::string DeviceSelector::transport_request() const {
  return serial_ ? "host:transport:" + *serial_ : std::string("host:transport-any");
}

std::string DeviceSelector::host_prefix() const {
  return serial_ ? "host-serial:" + *serial_ + ":" : std::string("host:");
}

std::string DeviceSelector::describe() const {
  return serial_ ? "device '" + *serial_ + "'" : std::string("the only device");
}

const char* wait_state_word(WaitState state) {
  switch (state) {
    case WaitState::Device: return "device";
    case WaitState::Recovery: return "recovery";
    case WaitState::Sideload: return "sideload";
    case WaitState::Bootloader: return "bootloader";
  }
  return "device";
}

// --- status and failures --------------------------------------------------------------

ProtocolError classify_server_failure(std::string_view text) {
  std::string_view t = utils::trim(text);
  std::string low = lower(t);
  if (low.rfind("device '", 0) == 0 && low.size() > 18 && low.substr(low.size() - 11) == "' not found") {
    return ProtocolError(K::DeviceNotFound, std::string(t.substr(7, t.size() - 7 - 10)));
  }
  if (low.find("no devices") != std::string::npos || low.find("no emulators found") != std::string::npos) {
    return ProtocolError(K::NoDevice, std::string(t));
  }
  if (low.rfind("more than one", 0) == 0) return ProtocolError(K::MultipleDevices, "");
  if (low.find("unauthorized") != std::string::npos) return ProtocolError(K::Unauthorized, "");
  if (low == "device offline" || low.rfind("device offline", 0) == 0) return ProtocolError(K::Offline, "");
  return failed(std::string(t));
}

Result<void> read_server_status(TcpSocket& socket, const Deadline& deadline) {
  char status[4];
  if (auto r = socket.read_exact(status, 4, deadline); !r) return tl::unexpected(r.error());
  std::string_view word(status, 4);
  if (word == "OKAY") return {};
  if (word != "FAIL") {
    return tl::unexpected(ProtocolError(K::Protocol, "unexpected status from the ADB server"));
  }
  char len_text[4];
  if (auto r = socket.read_exact(len_text, 4, deadline); !r) return tl::unexpected(r.error());
  auto len = parse_hex_length(std::string_view(len_text, 4));
  if (!len) return tl::unexpected(ProtocolError(K::Protocol, "bad length in a FAIL answer of the ADB server"));
  std::string message(*len, '\0');
  if (auto r = socket.read_exact(message.data(), *len, deadline); !r) return tl::unexpected(r.error());
  return tl::unexpected(classify_server_failure(message));
}

// --- ServerClient -------------------------------------------------------------------

bool ServerClient::is_available(std::chrono::milliseconds timeout) const {
  CallOptions call;
  call.timeout = timeout;
  auto probe = TcpSocket::connect(address_, Deadline(call), "the ADB server");
  if (probe) return true;
  // No server refuses at once. A connection that only times out has a
  // server behind it that is slow to take it (a busy machine): it gets the
  // full connect time rather than being taken for no server at all.
  if (probe.error().kind() != K::TimedOut || timeout >= options_.connect_timeout) return false;
  call.timeout = options_.connect_timeout;
  return TcpSocket::connect(address_, Deadline(call), "the ADB server").has_value();
}

Deadline ServerClient::request_deadline(const CallOptions& call) const {
  return Deadline(call).capped(options_.request_timeout);
}

Result<void> ServerClient::start_server(const CallOptions& call) const {
  if (!options_.adb_path) return tl::unexpected(ProtocolError(K::ServerStartFailed, "no adb executable is known"));
  if (!address_.is_loopback()) {
    return tl::unexpected(
        ProtocolError(K::ServerStartFailed, "the server address " + address_.to_string() + " is not on this machine"));
  }
  logger()->info("Starting the ADB server with {}", *options_.adb_path);
  std::vector<std::string> argv = {*options_.adb_path, "-P", std::to_string(address_.port), "start-server"};
  logger()->debug("Running: {}", fmt::join(argv, " "));
  utils::RunOptions run;
  run.stop = call.stop;
  run.timeout = call.timeout ? std::min(*call.timeout, options_.start_timeout) : options_.start_timeout;
  auto result = utils::Subprocess::run(argv, run);
  if (!result) return tl::unexpected(ProtocolError(K::ServerStartFailed, result.error().message()));
  if (result->stopped) return tl::unexpected(ProtocolError(K::Stopped, "starting the ADB server"));
  if (result->timed_out) return tl::unexpected(ProtocolError(K::TimedOut, "starting the ADB server"));
  if (!result->status.success()) {
    std::string err(utils::trim(utils::lossy_utf8(result->stderr_data)));
    return tl::unexpected(ProtocolError(K::ServerStartFailed, *options_.adb_path + " start-server " +
                                                                  result->status.describe() +
                                                                  (err.empty() ? std::string() : ": " + err)));
  }
  return {};
}

Result<TcpSocket> ServerClient::connect(const Deadline& deadline, bool may_start) const {
  const std::string what = "the ADB server at " + address_.to_string();
  auto attempt = [&]() -> Result<TcpSocket> {
    auto s = TcpSocket::connect(address_, deadline.capped(options_.connect_timeout), what);
    if (!s && s.error().kind() == K::Io) {
      if (s.error().io())
        return tl::unexpected(ProtocolError(K::ServerUnavailable, address_.to_string(), *s.error().io()));
      return tl::unexpected(ProtocolError(K::ServerUnavailable, address_.to_string()));
    }
    if (!s && s.error().kind() == K::TimedOut && !deadline.expired()) {
      return tl::unexpected(ProtocolError(K::ServerUnavailable, address_.to_string() + " (no answer)"));
    }
    return s;
  };
  auto first = attempt();
  if (first || first.error().kind() != K::ServerUnavailable || !may_start || !options_.adb_path ||
      !address_.is_loopback()) {
    return first;
  }
  if (auto started = start_server(deadline.as_call()); !started) {
    logger()->warn("Could not start the ADB server: {}", started.error().message());
    return tl::unexpected(started.error());
  }
  return attempt();
}

Result<std::string> ServerClient::query(const std::string& request, const Deadline& deadline, bool may_start) const {
  auto framed = encode_request(request);
  if (!framed) return tl::unexpected(framed.error());
  auto socket = connect(deadline, may_start);
  if (!socket) return tl::unexpected(socket.error());
  if (auto w = socket->write_all(*framed, deadline); !w) return tl::unexpected(w.error());
  if (auto s = read_server_status(*socket, deadline); !s) return tl::unexpected(s.error());
  auto rest = read_to_end(*socket, deadline);
  if (!rest) return tl::unexpected(rest.error());
  return unwrap_answer(*rest);
}

Result<std::uint32_t> ServerClient::version(const CallOptions& call) const {
  auto answer = query("host:version", request_deadline(call));
  if (!answer) return tl::unexpected(answer.error());
  auto value = parse_hex_length(*answer);
  if (!value) return tl::unexpected(ProtocolError(K::Protocol, "the ADB server's version is not understood"));
  return static_cast<std::uint32_t>(*value);
}

Result<std::vector<DeviceInfo>> ServerClient::devices(bool long_form, const CallOptions& call, bool may_start) const {
  auto answer = query(long_form ? "host:devices-l" : "host:devices", request_deadline(call), may_start);
  if (!answer) return tl::unexpected(answer.error());
  return parse_device_list(*answer, long_form);
}

Result<std::string> ServerClient::connect_device(std::string_view address, const CallOptions& call) const {
  if (address.empty() || has_control_or_nul(address)) {
    return tl::unexpected(ProtocolError(K::InvalidArgument, "invalid device address"));
  }
  logger()->debug("Asking the ADB server to connect {}", address);
  auto answer = query("host:connect:" + std::string(address), request_deadline(call));
  if (!answer) return tl::unexpected(answer.error());
  std::string text(utils::trim(*answer));
  // The server confirms a failed connection with OKAY too; its text tells.
  std::string low = lower(text);
  if (low.rfind("connected to", 0) != 0 && low.rfind("already connected to", 0) != 0) {
    return tl::unexpected(failed(text.empty() ? "failed to connect to " + std::string(address) : text));
  }
  return text;
}

Result<std::string> ServerClient::disconnect_device(std::optional<std::string_view> address,
                                                    const CallOptions& call) const {
  if (address && has_control_or_nul(*address)) {
    return tl::unexpected(ProtocolError(K::InvalidArgument, "invalid device address"));
  }
  std::string request = "host:disconnect:";
  if (address) request += std::string(*address);
  auto answer = query(request, request_deadline(call));
  if (!answer) return tl::unexpected(answer.error());
  return std::string(utils::trim(*answer));
}

Result<std::string> ServerClient::pair(std::string_view address, std::string_view code, const CallOptions& call) const {
  if (address.empty() || has_control_or_nul(address) || code.empty() || has_control_or_nul(code) ||
      code.find(':') != std::string_view::npos) {
    return tl::unexpected(ProtocolError(K::InvalidArgument, "invalid pairing address or code"));
  }
  logger()->debug("Asking the ADB server to pair with {}", address);
  auto redact = [&](std::string text) {
    for (size_t at = text.find(code); at != std::string::npos; at = text.find(code, at + 6)) {
      text.replace(at, code.size(), "******");
    }
    return text;
  };
  auto answer = query("host:pair:" + std::string(code) + ":" + std::string(address), request_deadline(call));
  if (!answer) {
    const ProtocolError& e = answer.error();
    return tl::unexpected(ProtocolError(e.kind(), redact(e.detail())));
  }
  std::string text = redact(std::string(utils::trim(*answer)));
  if (lower(text).rfind("successfully paired", 0) != 0) {
    return tl::unexpected(failed(text.empty() ? "pairing with " + std::string(address) + " failed" : text));
  }
  return text;
}

Result<void> ServerClient::wait_for(const DeviceSelector& device, WaitState state, const CallOptions& call) const {
  if (auto c = check_serial(device); !c) return c;
  Deadline deadline(call);
  auto framed = encode_request(device.host_prefix() + "wait-for-any-" + wait_state_word(state));
  if (!framed) return tl::unexpected(framed.error());
  auto socket = connect(deadline, true);
  if (!socket) return tl::unexpected(socket.error());
  if (auto w = socket->write_all(*framed, deadline); !w) return tl::unexpected(w.error());
  // The first OKAY accepts the request, the second one comes once the state
  // is reached.
  if (auto s = read_server_status(*socket, deadline); !s) return s;
  return read_server_status(*socket, deadline);
}

Result<void> ServerClient::kill(const CallOptions& call) const {
  auto answer = query("host:kill", request_deadline(call), false);
  if (!answer) {
    if (answer.error().kind() == K::ServerUnavailable) return {};
    // The server may go away before it has closed the connection cleanly.
    if (answer.error().kind() == K::Io) return {};
    return tl::unexpected(answer.error());
  }
  return {};
}

Result<FeatureSet> ServerClient::features(const DeviceSelector& device, const CallOptions& call) const {
  if (auto c = check_serial(device); !c) return tl::unexpected(c.error());
  auto answer = query(device.host_prefix() + "features", request_deadline(call));
  if (!answer) return tl::unexpected(answer.error());
  return parse_features(*answer);
}

Result<std::optional<std::uint16_t>> ServerClient::forward(const DeviceSelector& device, std::string_view local,
                                                           std::string_view remote, const CallOptions& call) const {
  if (auto c = check_serial(device); !c) return tl::unexpected(c.error());
  if (auto c = check_endpoint(local, "local"); !c) return tl::unexpected(c.error());
  if (auto c = check_endpoint(remote, "remote"); !c) return tl::unexpected(c.error());
  Deadline deadline = request_deadline(call);
  auto answer = query(device.host_prefix() + "forward:" + std::string(local) + ";" + std::string(remote), deadline);
  if (!answer) return tl::unexpected(explain(device, answer.error(), deadline).error());
  return resolved_port(local, *answer);
}

Result<void> ServerClient::explain(const DeviceSelector& device, ProtocolError error, const Deadline& deadline) const {
  if (error.kind() != K::Failed || !error.detail().empty()) return tl::unexpected(std::move(error));
  // Some servers refuse a request for an unknown device with an empty FAIL;
  // asking for the device's features names the actual problem.
  auto f = features(device, deadline.as_call());
  if (!f && f.error().kind() != K::Failed) return tl::unexpected(f.error());
  return tl::unexpected(failed("the ADB server refused the request for " + device.describe()));
}

Result<void> ServerClient::kill_forward_all(const DeviceSelector& device, const CallOptions& call) const {
  if (auto c = check_serial(device); !c) return c;
  Deadline deadline = request_deadline(call);
  auto answer = query(device.host_prefix() + "killforward-all", deadline);
  if (!answer) return explain(device, answer.error(), deadline);
  return {};
}

Result<std::unique_ptr<ByteStream>> ServerClient::open_service(const DeviceSelector& device, std::string_view service,
                                                               const Deadline& deadline) const {
  if (auto c = check_serial(device); !c) return tl::unexpected(c.error());
  auto transport = encode_request(device.transport_request());
  auto framed = encode_request(service);
  if (!transport) return tl::unexpected(transport.error());
  if (!framed) return tl::unexpected(framed.error());
  auto socket = connect(deadline, true);
  if (!socket) return tl::unexpected(socket.error());
  if (auto w = socket->write_all(*transport, deadline); !w) return tl::unexpected(w.error());
  if (auto s = read_server_status(*socket, deadline); !s) return tl::unexpected(s.error());
  if (auto w = socket->write_all(*framed, deadline); !w) return tl::unexpected(w.error());
  if (auto s = read_server_status(*socket, deadline); !s) {
    const ProtocolError& e = s.error();
    // After the switch, a FAIL is the device refusing the service.
    if (e.kind() == K::Failed) {
      std::string name(service.substr(0, service.find(':')));
      return tl::unexpected(failed("the device refused the service '" + name + "': " + e.detail()));
    }
    return tl::unexpected(e);
  }
  class SocketStream final : public ByteStream {
   public:
    explicit SocketStream(TcpSocket s) : s_(std::move(s)) {}
    Result<size_t> read(char* data, size_t size, const Deadline& d) override { return s_.read_some(data, size, d); }
    Result<void> write(std::string_view data, const Deadline& d) override { return s_.write_all(data, d); }
    bool readable_now() override { return s_.readable_now(); }
    bool writable_now() override { return s_.writable_now(); }
    void close() override { s_.close(); }

   private:
    TcpSocket s_;
  };
  return std::unique_ptr<ByteStream>(std::make_unique<SocketStream>(std::move(*socket)));
}

Result<std::optional<std::uint16_t>> ServerClient::reverse(const DeviceSelector& device, std::string_view remote,
                                                           std::string_view local, const CallOptions& call) const {
  if (auto c = check_endpoint(remote, "remote"); !c) return tl::unexpected(c.error());
  if (auto c = check_endpoint(local, "local"); !c) return tl::unexpected(c.error());
  Deadline deadline = request_deadline(call);
  auto stream = open_service(device, "reverse:forward:" + std::string(remote) + ";" + std::string(local), deadline);
  if (!stream) return tl::unexpected(stream.error());
  std::string rest;
  char buf[4096];
  while (rest.size() <= kMaxAnswer) {
    auto n = (*stream)->read(buf, sizeof buf, deadline);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    rest.append(buf, *n);
  }
  if (rest.substr(0, 4) != "OKAY" && rest.substr(0, 4) != "FAIL") {
    return tl::unexpected(ProtocolError(K::Protocol, "unexpected answer to a reverse forward"));
  }
  auto answer = unwrap_answer(rest);
  if (!answer) return tl::unexpected(answer.error());
  return resolved_port(remote, *answer);
}

Result<void> ServerClient::kill_reverse_all(const DeviceSelector& device, const CallOptions& call) const {
  Deadline deadline = request_deadline(call);
  auto stream = open_service(device, "reverse:killforward-all", deadline);
  if (!stream) return tl::unexpected(stream.error());
  std::string rest;
  char buf[4096];
  while (rest.size() <= kMaxAnswer) {
    auto n = (*stream)->read(buf, sizeof buf, deadline);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    rest.append(buf, *n);
  }
  if (rest.substr(0, 4) != "OKAY" && rest.substr(0, 4) != "FAIL") {
    return tl::unexpected(ProtocolError(K::Protocol, "unexpected answer to removing the reverse forwards"));
  }
  auto answer = unwrap_answer(rest);
  if (!answer) return tl::unexpected(answer.error());
  return {};
}

Result<std::string> ServerClient::reconnect(const DeviceSelector& device, const CallOptions& call) const {
  if (auto c = check_serial(device); !c) return tl::unexpected(c.error());
  Deadline deadline = request_deadline(call);
  auto answer = query(device.host_prefix() + "reconnect", deadline);
  if (!answer) return tl::unexpected(explain(device, answer.error(), deadline).error());
  return std::string(utils::trim(*answer));
}

// --- ServerTransport -------------------------------------------------------------------

Result<std::unique_ptr<ByteStream>> ServerTransport::open(std::string_view service, const Deadline& deadline) {
  return server_.open_service(device_, service, deadline);
}

Result<FeatureSet> ServerTransport::features(const Deadline& deadline) {
  return server_.features(device_, deadline.as_call());
}

std::string ServerTransport::describe() const {
  return device_.describe() + " via the ADB server at " + server_.address().to_string();
}

}  // namespace qlix_lib::adb::protocol
