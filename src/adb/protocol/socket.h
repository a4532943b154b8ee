// A TCP connection with deadlines, used for the ADB server and for direct
// transports over TCP.
//
// The socket is non-blocking underneath; every call waits with poll in
// slices of at most 50 ms, so a stop request or the deadline ends a wait
// within that time. SIGPIPE is never raised. One thread at a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "adb/protocol/address.h"
#include "adb/protocol/error.h"

namespace qlix_lib::adb::protocol {

class TcpSocket {
 public:
  TcpSocket() = default;
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();

  // Connects within `deadline`. A refused, unreachable or timed-out connection
  // is `Io` with the system error (`TimedOut`/`Stopped` when the deadline or
  // the stop token ended the wait). `what` names the peer in messages
  // ("the ADB server at 127.0.0.1:5037").
  [[nodiscard]] static Result<TcpSocket> connect(const SocketAddress& address, const Deadline& deadline,
                                                 const std::string& what);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& peer() const { return what_; }

  // Up to `size` bytes; 0 when the peer closed its side.
  [[nodiscard]] Result<size_t> read_some(char* data, size_t size, const Deadline& deadline);
  // Exactly `size` bytes; the peer closing first is `Io` "connection closed
  // by {peer}".
  [[nodiscard]] Result<void> read_exact(char* data, size_t size, const Deadline& deadline);
  [[nodiscard]] Result<void> write_all(std::string_view data, const Deadline& deadline);
  // True when bytes (or the end of the stream) can be read without waiting.
  bool readable_now() const;
  bool writable_now() const;
  void shutdown_write();
  void close();

 private:
  // Waits until the socket is ready for `events`.
  [[nodiscard]] Result<void> wait(short events, const Deadline& deadline, const char* action);

  int fd_ = -1;
  std::string what_;
};

}  // namespace qlix_lib::adb::protocol
