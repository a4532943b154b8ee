// The client of the host's ADB server: its smart-socket requests (version,
// device lists, connect/disconnect/pair, wait-for, kill, forwards, reverse
// forwards, reconnect, features) and the switch of a connection to one
// device, on which device services run (`ServerTransport`).
//
// Every request opens its own TCP connection to the server and closes it at
// its end; a `ServerClient` holds only the address and options, so copies
// are cheap and it may be used from several threads at once.
//
// When no server answers and an `adb` executable is known, the requests
// that need a server (all but `is_available` and `kill`) first run
// `adb -P PORT start-server` (loopback addresses only) and try again once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/protocol/address.h"
#include "adb/protocol/error.h"
#include "adb/protocol/socket.h"
#include "adb/protocol/stream.h"
#include "adb/protocol/wire.h"

namespace qlix_lib::adb::protocol {

// Which device a request addresses: one serial, or the server's only device.
class DeviceSelector {
 public:
  // The only device; "more than one device" and "no devices" are errors.
  static DeviceSelector any() { return DeviceSelector(); }
  static DeviceSelector serial(std::string serial) { return DeviceSelector(std::move(serial)); }

  bool is_any() const { return !serial_; }
  // Empty for `any`.
  const std::string& serial_text() const;
  // "host:transport-any" or "host:transport:SERIAL".
  std::string transport_request() const;
  // "host:" or "host-serial:SERIAL:", the prefix of per-device host requests.
  std::string host_prefix() const;
  // "the only device" or "device 'SERIAL'".
  std::string describe() const;

 private:
  DeviceSelector() = default;
  explicit DeviceSelector(std::string serial) : serial_(std::move(serial)) {}
  std::optional<std::string> serial_;
};

// The states `wait_for` can wait for.
enum class WaitState { Device, Recovery, Sideload, Bootloader };
// "device", "recovery", "sideload", "bootloader".
const char* wait_state_word(WaitState state);

struct ServerOptions {
  // The `adb` executable that starts a server when none answers.
  std::optional<std::string> adb_path;
  // Connecting to the server.
  std::chrono::milliseconds connect_timeout{2000};
  // Requests the server answers at once (version, lists, forwards...), when
  // the caller sets no shorter limit. Not applied to `wait_for` and device
  // services, which take as long as they take unless the caller limits them.
  std::chrono::milliseconds request_timeout{10000};
  // `adb start-server`.
  std::chrono::milliseconds start_timeout{20000};
};

class ServerClient {
 public:
  explicit ServerClient(SocketAddress address, ServerOptions options = {})
      : address_(address), options_(std::move(options)) {}

  const SocketAddress& address() const { return address_; }
  const ServerOptions& options() const { return options_; }

  // True when a TCP connection to the server opens within `timeout`; it is
  // closed at once. Starts nothing, logs nothing.
  bool is_available(std::chrono::milliseconds timeout = std::chrono::milliseconds(200)) const;

  // host:version: the server's protocol version (41 for current servers).
  [[nodiscard]] Result<std::uint32_t> version(const CallOptions& call = {}) const;
  // host:devices or host:devices-l, in the server's order. With `may_start`
  // false no server is started: none answering is `ServerUnavailable`.
  [[nodiscard]] Result<std::vector<DeviceInfo>> devices(bool long_form, const CallOptions& call = {},
                                                        bool may_start = true) const;
  // host:connect: connects a device over TCP/IP ("HOST:PORT"). Returns the
  // server's answer ("connected to …", "already connected to …"); an answer
  // saying the connection failed is `Failed` with that text.
  [[nodiscard]] Result<std::string> connect_device(std::string_view address, const CallOptions& call = {}) const;
  // host:disconnect: one TCP/IP device, or every one when `address` is absent.
  // Returns the server's answer.
  [[nodiscard]] Result<std::string> disconnect_device(std::optional<std::string_view> address,
                                                      const CallOptions& call = {}) const;
  // host:pair: pairs with a device for wireless debugging. The code is sent
  // to the server only: it never appears in logs or in error messages (a
  // server text that repeats it has it replaced by "******").
  [[nodiscard]] Result<std::string> pair(std::string_view address, std::string_view code,
                                         const CallOptions& call = {}) const;
  // Waits until the device (any transport) is in `state`. No time limit of
  // its own.
  [[nodiscard]] Result<void> wait_for(const DeviceSelector& device, WaitState state,
                                      const CallOptions& call = {}) const;
  // host:kill: stops the server. Never starts one; no server is success.
  [[nodiscard]] Result<void> kill(const CallOptions& call = {}) const;
  // The device's feature list as the server knows it.
  [[nodiscard]] Result<FeatureSet> features(const DeviceSelector& device, const CallOptions& call = {}) const;

  // Forwards host `local` to device `remote` (endpoints such as
  // "tcp:6100", "localabstract:x"; neither may hold ';'). With
  // `local` "tcp:0" the server picks the port and it is returned.
  [[nodiscard]] Result<std::optional<std::uint16_t>> forward(const DeviceSelector& device, std::string_view local,
                                                             std::string_view remote,
                                                             const CallOptions& call = {}) const;
  [[nodiscard]] Result<void> kill_forward_all(const DeviceSelector& device, const CallOptions& call = {}) const;
  // Reverse forward: device `remote` to host `local`, through the device.
  [[nodiscard]] Result<std::optional<std::uint16_t>> reverse(const DeviceSelector& device, std::string_view remote,
                                                             std::string_view local,
                                                             const CallOptions& call = {}) const;
  [[nodiscard]] Result<void> kill_reverse_all(const DeviceSelector& device, const CallOptions& call = {}) const;
  // Has the server drop and re-establish the device's connection; its answer.
  [[nodiscard]] Result<std::string> reconnect(const DeviceSelector& device, const CallOptions& call = {}) const;

  // A new connection switched to the device with `service` opened on it.
  [[nodiscard]] Result<std::unique_ptr<ByteStream>> open_service(const DeviceSelector& device, std::string_view service,
                                                                 const Deadline& deadline) const;

  // Runs `adb -P PORT start-server`; `ServerStartFailed` without an adb path,
  // for a non-loopback address, or when it fails.
  [[nodiscard]] Result<void> start_server(const CallOptions& call = {}) const;

 private:
  [[nodiscard]] Result<TcpSocket> connect(const Deadline& deadline, bool may_start) const;
  // Sends one request and reads its answer up to the end of the connection:
  // the payload after OKAY (length-prefixed when the server framed it).
  [[nodiscard]] Result<std::string> query(const std::string& request, const Deadline& deadline,
                                          bool may_start = true) const;
  Deadline request_deadline(const CallOptions& call) const;
  // `error`, or for an empty FAIL text the device problem behind it.
  [[nodiscard]] Result<void> explain(const DeviceSelector& device, ProtocolError error, const Deadline& deadline) const;

  SocketAddress address_;
  ServerOptions options_;
};

// Reads a status ("OKAY", or "FAIL" and its message) from the server.
[[nodiscard]] Result<void> read_server_status(TcpSocket& socket, const Deadline& deadline);

// The error for a server's FAIL text, by its wording: "device 'X' not found"
// is `DeviceNotFound`, "no devices/emulators found" `NoDevice`, "more than
// one device…" `MultipleDevices`, "…unauthorized…" `Unauthorized`, "device
// offline" `Offline`, anything else `Failed` with the text.
ProtocolError classify_server_failure(std::string_view text);

// A device reached through the server: each service opens its own connection.
class ServerTransport final : public Transport {
 public:
  ServerTransport(ServerClient server, DeviceSelector device)
      : server_(std::move(server)), device_(std::move(device)) {}
  [[nodiscard]] Result<std::unique_ptr<ByteStream>> open(std::string_view service, const Deadline& deadline) override;
  [[nodiscard]] Result<FeatureSet> features(const Deadline& deadline) override;
  std::string describe() const override;

  const ServerClient& server() const { return server_; }
  const DeviceSelector& device() const { return device_; }

 private:
  ServerClient server_;
  DeviceSelector device_;
};

}  // namespace qlix_lib::adb::protocol
