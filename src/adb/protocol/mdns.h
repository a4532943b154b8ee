// Finding ADB devices on the local network by mDNS: one query for the
// services "_adb-tls-connect._tcp", "_adb-tls-pairing._tcp" and "_adb._tcp",
// then the answers that arrive within a short window.
//
// The query goes from an ephemeral port, so responders answer it directly
// (unicast) and no multicast group is joined. Where it is sent is an
// option: tests point it at a loopback responder.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adb/protocol/address.h"
#include "adb/protocol/error.h"

namespace qlix_lib::adb::protocol {

// The service types asked for, fully qualified.
inline constexpr std::string_view kMdnsServiceTypes[] = {
    "_adb-tls-connect._tcp.local",
    "_adb-tls-pairing._tcp.local",
    "_adb._tcp.local",
};

// One announced service instance.
struct MdnsService {
  std::string instance;      // "adb-1WMHH81ABC-xyz._adb-tls-connect._tcp.local"
  std::string service_type;  // one of kMdnsServiceTypes
  std::string host;          // the SRV target ("Zelt-One.local"), empty without SRV
  std::uint16_t port = 0;    // 0 without SRV
  // The IPv4 and IPv6 addresses announced for the host ("192.168.1.20",
  // "fe80::1"); when the answer names no host, every address it carries.
  std::vector<std::string> addresses;
};

// The query packet (three PTR questions) with message id `id`.
std::string encode_mdns_query(std::uint16_t id);

// The services of one response packet, for our service types, in the
// order of their PTR records. Anything that is not a response with id `id`
// (or 0), and any record that cannot be read, is skipped. Never fails.
std::vector<MdnsService> parse_mdns_response(std::string_view packet, std::uint16_t id);

struct MdnsOptions {
  // Where the query goes: the mDNS group by default.
  SocketAddress target{{224, 0, 0, 251}, 5353};
  // `browse_adb_services`: how long answers are collected after the query,
  // and the longest single wait for the next one.
  std::chrono::milliseconds window{200};
  std::chrono::milliseconds wait_step{50};
};

// One browse, step by step: create (opens the socket), start (sends the
// query), then `next` until done, then `shutdown`. One thread at a time.
class MdnsBrowser {
 public:
  [[nodiscard]] static Result<MdnsBrowser> create(const MdnsOptions& options = {});
  MdnsBrowser(MdnsBrowser&& other) noexcept;
  MdnsBrowser& operator=(MdnsBrowser&& other) noexcept;
  MdnsBrowser(const MdnsBrowser&) = delete;
  MdnsBrowser& operator=(const MdnsBrowser&) = delete;
  ~MdnsBrowser();

  [[nodiscard]] Result<void> start();
  // The next service found within `wait`: none when the wait passed; an
  // error once the socket failed or was shut down (the channel is closed).
  [[nodiscard]] Result<std::optional<MdnsService>> next(std::chrono::milliseconds wait);
  void shutdown();

 private:
  MdnsBrowser() = default;
  int fd_ = -1;
  std::uint16_t id_ = 0;
  SocketAddress target_;
  std::deque<MdnsService> pending_;
};

// create, start, then services as they arrive until `window` has passed
// since the start (each wait at most `wait_step`, so the call lasts about
// window + one step), then shutdown. Services in arrival order, not
// de-duplicated.
[[nodiscard]] Result<std::vector<MdnsService>> browse_adb_services(const MdnsOptions& options = {},
                                                                   std::stop_token stop = {});

}  // namespace qlix_lib::adb::protocol
