// A direct connection to a device, without the host's ADB server: the ADB
// transport protocol (CNXN/AUTH/OPEN/OKAY/WRTE/CLSE packets with their
// header checks, version and payload-size negotiation, RSA authentication)
// over a packet link, TCP (`connect_tcp`) or USB (usb.h).
//
// Several streams may be open at once; packets for one stream are queued
// while another is read, one packet per stream at most (each WRTE is
// acknowledged only when its data is taken). A `DirectConnection` and its
// streams are used by one thread at a time; streams stay valid (and fail
// cleanly) when the connection is destroyed first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "adb/protocol/address.h"
#include "adb/protocol/auth.h"
#include "adb/protocol/error.h"
#include "adb/protocol/socket.h"
#include "adb/protocol/stream.h"
#include "adb/protocol/wire.h"

namespace qlix_lib::adb::protocol {

// One received packet.
struct Packet {
  PacketHeader header;
  std::string payload;
};

// Carries whole packets. A receive that times out or is stopped keeps what
// it had read, so the next receive goes on where it stopped.
class PacketLink {
 public:
  virtual ~PacketLink() = default;
  [[nodiscard]] virtual Result<void> send(std::string_view header, std::string_view payload,
                                          const Deadline& deadline) = 0;
  // The next packet; a payload over `max_payload` is `Protocol`. The link
  // closing is `Io`.
  [[nodiscard]] virtual Result<Packet> receive(std::uint32_t max_payload, const Deadline& deadline) = 0;
  virtual std::string describe() const = 0;
  virtual void close() = 0;
};

// A packet link over a connected TCP socket.
std::unique_ptr<PacketLink> make_tcp_link(TcpSocket socket);

struct DirectOptions {
  // CNXN and the signature exchange.
  std::chrono::milliseconds handshake_timeout{10000};
  // After our public key was offered: how long the user has to accept it on
  // the device. Running out is `Unauthorized`.
  std::chrono::milliseconds auth_timeout{60000};
  // The largest payload we announce and accept.
  std::uint32_t max_payload = 256 * 1024;
};

class DirectConnection final : public Transport {
 public:
  // Runs the handshake over `link`: CNXN; on an AUTH token, the token
  // signed with `key`; when the device asks again, our public key, then up
  // to `auth_timeout` for the user to accept it. Without `key` a device
  // that asks for authentication is `Unauthorized`. A device that does not
  // answer at all is `Offline`; one that asks for TLS is `Protocol`.
  [[nodiscard]] static Result<std::unique_ptr<DirectConnection>> establish(std::unique_ptr<PacketLink> link,
                                                                           const AdbKey* key,
                                                                           const DirectOptions& options = {},
                                                                           const CallOptions& call = {});
  // Connects to a device's TCP port (its "adb tcpip" port) and runs the
  // handshake.
  [[nodiscard]] static Result<std::unique_ptr<DirectConnection>> connect_tcp(const SocketAddress& address,
                                                                             const AdbKey* key,
                                                                             const DirectOptions& options = {},
                                                                             const CallOptions& call = {});

  ~DirectConnection() override;

  [[nodiscard]] Result<std::unique_ptr<ByteStream>> open(std::string_view service, const Deadline& deadline) override;
  // The features of the device's CNXN banner.
  [[nodiscard]] Result<FeatureSet> features(const Deadline& deadline) override;
  std::string describe() const override;

  const ConnectionBanner& banner() const;
  // The negotiated protocol version and payload limit.
  std::uint32_t version() const;
  std::uint32_t max_payload() const;

  // The state shared by the connection and its streams (direct.cpp).
  class Core;

 private:
  explicit DirectConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The banner this host sends in its CNXN.
std::string host_banner();

}  // namespace qlix_lib::adb::protocol
