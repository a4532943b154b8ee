// Errors and call limits of the ADB client protocol layer.
//
// Every request of this layer (to the host's ADB server, to a device service,
// over a direct transport, over USB or mDNS) returns
// `tl::expected<T, ProtocolError>`. Nothing here throws.
//
// The messages are worded so that a caller sorting errors by their text
// finds the usual phrases: a `DeviceNotFound` message contains "device not
// found", `MultipleDevices` "more than one device", `Unauthorized`
// "unauthorized" and `Offline` "offline"; no other kind produces these
// phrases of its own (a peer's text carried in a message may, as it is).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "utils/error.h"

namespace qlix_lib::adb::protocol {

class ProtocolError {
 public:
  enum class Kind {
    // No ADB server answers at the address (connection refused or timed out).
    ServerUnavailable,
    // Running `adb start-server` failed or did not bring a server up.
    ServerStartFailed,
    // A socket or USB transfer failed, or the peer closed the connection in
    // the middle of an answer.
    Io,
    // The call's time limit passed.
    TimedOut,
    // The caller's stop token was triggered.
    Stopped,
    // The peer sent something that is not the protocol (bad length, unknown
    // reply id, bad checksum, oversized payload).
    Protocol,
    // The peer refused the request: a FAIL answer of the server or of the
    // sync protocol, a refused service, a failed `pm` command. The detail is
    // the peer's own text.
    Failed,
    // The device selected by serial is not known to the server.
    DeviceNotFound,
    // No device at all (for the "only device" selection, or over USB).
    NoDevice,
    // The "only device" selection found several.
    MultipleDevices,
    // The device has not accepted our key.
    Unauthorized,
    // The device is known but offline (or does not answer the handshake).
    Offline,
    // A stream ended before its clean end (a shell without its exit status,
    // a transfer cut short). Output that arrived before is kept by the call
    // that reports it.
    Interrupted,
    // A local file could not be read, written or renamed.
    LocalIo,
    // The USB layer could not be initialised.
    UsbUnavailable,
    // A USB device could not be opened or claimed.
    Usb,
    // The key pair could not be loaded, created or used.
    Key,
    // The caller passed something that cannot be sent (a path that is too
    // long, a forward endpoint with a ';', a service name over 64 KiB).
    InvalidArgument,
    // Collected output passed the call's limit.
    OutputTooLarge,
  };

  ProtocolError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  ProtocolError(Kind kind, std::string detail, IoError io)
      : kind_(kind), detail_(std::move(detail)), io_(std::move(io)) {}

  Kind kind() const { return kind_; }
  // The text the message is built around (a peer's text for `Failed`).
  const std::string& detail() const { return detail_; }
  // The operating-system error behind an `Io` or `LocalIo` failure.
  const std::optional<IoError>& io() const { return io_; }

  // One line (a peer's text may bring more) describing what failed, e.g.
  // "device not found: 'R3CN'", "cannot connect to the ADB server at
  // 127.0.0.1:5037: Connection refused (os error 111)".
  // An operating-system error is appended as ": {its text}".
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
  std::optional<IoError> io_;
};

// The name of a kind, for logs and test output ("DeviceNotFound").
const char* kind_name(ProtocolError::Kind kind);

template <typename T>
using Result = tl::expected<T, ProtocolError>;

// How long a call may take and when it is abandoned. A call that is stopped
// or runs out of time closes the connections it opened and returns
// `Stopped` or `TimedOut`; what it had received is handled as its
// documentation says.
struct CallOptions {
  std::stop_token stop;
  // The whole call, connection set-up included. Absent: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Also stopped once the process is interrupted (Ctrl-C) although no stop
  // token was handed out (see utils::StopOrigin::poll_token).
  bool until_interrupted = false;
};

// The end of one call: a point in time (or none) and the stop token.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline() = default;
  explicit Deadline(const CallOptions& options);
  Deadline(std::stop_token stop, std::optional<Clock::time_point> at, bool until_interrupted = false)
      : stop_(std::move(stop)), at_(at), until_interrupted_(until_interrupted) {}

  // The earlier of this deadline and now + `limit`, same stop token.
  Deadline capped(std::chrono::milliseconds limit) const;

  const std::stop_token& stop() const { return stop_; }
  const std::optional<Clock::time_point>& at() const { return at_; }
  bool stop_requested() const;
  bool expired() const { return at_ && Clock::now() >= *at_; }
  // Milliseconds left, at most `slice` (and at most `slice` when there is no
  // time limit); 0 when expired.
  int slice_ms(int slice) const;
  // The same limits as call options (the time left as the timeout).
  CallOptions as_call() const;
  // `Stopped` or `TimedOut` when the call must end now, naming `what`.
  std::optional<ProtocolError> check(const std::string& what) const;

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> at_;
  bool until_interrupted_ = false;
};

}  // namespace qlix_lib::adb::protocol
