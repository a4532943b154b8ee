// Pure encoders and decoders of the ADB wire formats: smart-socket requests
// of the host server, device lists, feature lists, shell-protocol packets,
// sync-protocol records, transport packet headers, connection banners and
// base64. Nothing here does I/O; every decoder checks sizes against its
// input and never reads past it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adb/protocol/error.h"

namespace qlix_lib::adb::protocol {

// --- little-endian integers ---------------------------------------------------

std::uint32_t read_u32le(const char* p);
std::uint64_t read_u64le(const char* p);
void append_u32le(std::string& out, std::uint32_t value);

// --- host smart-socket requests -------------------------------------------------

// The longest request the 4-hex-digit length can frame.
inline constexpr size_t kMaxRequestSize = 0xFFFF;

// "000chost:version": the length in four lower-case hex digits, then the
// request. Longer than kMaxRequestSize: `InvalidArgument`.
[[nodiscard]] Result<std::string> encode_request(std::string_view request);

// Four hex digits (either case) as a length; anything else: none.
std::optional<size_t> parse_hex_length(std::string_view text);

// --- device lists -------------------------------------------------------------

// One line of the server's device list.
struct DeviceInfo {
  std::string serial;
  // The state as the server words it: "device", "offline", "unauthorized",
  // "recovery", "no permissions (...)", ...
  std::string state;
  // Long form only; empty when the server gives none.
  std::string product;
  std::string model;
  std::string device;
  std::string usb;
  std::optional<std::uint64_t> transport_id;
  bool operator==(const DeviceInfo&) const = default;
};

// Parses the answer to host:devices (`long_form` false: "SERIAL\tSTATE" per
// line) or host:devices-l (serial, blanks, the state, then "key:value"
// fields). Lines that cannot be read (empty, no state) are skipped; unknown
// fields are ignored. Never fails.
std::vector<DeviceInfo> parse_device_list(std::string_view text, bool long_form);

// --- features -------------------------------------------------------------------

using FeatureSet = std::set<std::string, std::less<>>;

// A comma-separated feature list ("shell_v2,cmd,stat_v2"); empty items
// dropped.
FeatureSet parse_features(std::string_view text);

// Feature names this layer acts on.
inline constexpr std::string_view kFeatureShellV2 = "shell_v2";
inline constexpr std::string_view kFeatureStatV2 = "stat_v2";
inline constexpr std::string_view kFeatureLsV2 = "ls_v2";

// --- shell protocol -------------------------------------------------------------

enum class ShellPacketId : std::uint8_t {
  Stdin = 0,
  Stdout = 1,
  Stderr = 2,
  Exit = 3,
  CloseStdin = 4,
  WindowSize = 5,
};

// Packets larger than this are refused as a protocol error.
inline constexpr size_t kMaxShellPacket = 1 << 20;

// One packet: id byte, payload length (u32 little-endian), payload.
std::string encode_shell_packet(ShellPacketId id, std::string_view data);

// Splits the byte stream of a shell-protocol service into packets. Bytes can
// arrive cut anywhere; a packet is delivered once complete.
class ShellPacketDecoder {
 public:
  using Handler = std::function<void(ShellPacketId id, std::string_view payload)>;
  // Delivers every packet completed by `bytes`. A payload over
  // kMaxShellPacket is `Protocol`; the decoder is unusable afterwards.
  [[nodiscard]] Result<void> feed(std::string_view bytes, const Handler& on_packet);
  // True when bytes of an incomplete packet are buffered.
  bool mid_packet() const { return !buffer_.empty(); }

 private:
  std::string buffer_;
  bool failed_ = false;
};

// --- sync protocol ------------------------------------------------------------

// Largest DATA chunk either side may send.
inline constexpr size_t kSyncDataMax = 64 * 1024;
// Longest path a sync request may carry.
inline constexpr size_t kSyncPathMax = 1024;

// A request: four-letter id, u32 little-endian length, argument.
std::string encode_sync_request(std::string_view id, std::string_view argument);
// The 8-byte header of a record: id and a u32 (a length, or DONE's mtime).
std::string encode_sync_header(std::string_view id, std::uint32_t value);

// The status of a device path.
struct RemoteStat {
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool is_directory() const { return (mode & 0170000) == 0040000; }
  bool is_regular() const { return (mode & 0170000) == 0100000; }
  bool operator==(const RemoteStat&) const = default;
};

// One directory entry of LIST/LIS2.
struct RemoteEntry {
  std::string name;
  RemoteStat stat;
  bool operator==(const RemoteEntry&) const = default;
};

// Record bodies after their 4-byte id.
inline constexpr size_t kStatV1Body = 12;  // mode, size, mtime (u32 each)
inline constexpr size_t kStatV2Body = 68;  // error, dev, ino, mode, nlink, uid, gid, size, atime, mtime, ctime
inline constexpr size_t kDentV1Body = 16;  // mode, size, mtime, namelen
inline constexpr size_t kDentV2Body = 72;  // the STA2 fields, then namelen

struct StatV2 {
  std::uint32_t error = 0;  // errno on the device, 0 on success
  RemoteStat stat;
};

// Each decoder takes exactly the body size named above.
RemoteStat decode_stat_v1(const char* body);
StatV2 decode_stat_v2(const char* body);
// The entry fields and the length of the name that follows.
std::pair<RemoteStat, std::uint32_t> decode_dent_v1(const char* body);
std::pair<StatV2, std::uint32_t> decode_dent_v2(const char* body);

// --- transport packets ---------------------------------------------------------

inline constexpr std::uint32_t kCmdSync = 0x434e5953;
inline constexpr std::uint32_t kCmdCnxn = 0x4e584e43;
inline constexpr std::uint32_t kCmdAuth = 0x48545541;
inline constexpr std::uint32_t kCmdOpen = 0x4e45504f;
inline constexpr std::uint32_t kCmdOkay = 0x59414b4f;
inline constexpr std::uint32_t kCmdClse = 0x45534c43;
inline constexpr std::uint32_t kCmdWrte = 0x45545257;
inline constexpr std::uint32_t kCmdStls = 0x534c5453;

// The first protocol version checksums every payload; from the second on
// both sides may leave the checksum at 0.
inline constexpr std::uint32_t kVersionMin = 0x01000000;
inline constexpr std::uint32_t kVersionSkipChecksum = 0x01000001;

inline constexpr std::uint32_t kAuthToken = 1;
inline constexpr std::uint32_t kAuthSignature = 2;
inline constexpr std::uint32_t kAuthRsaPublicKey = 3;

inline constexpr size_t kPacketHeaderSize = 24;
// The payload limit before CNXN has settled maxdata.
inline constexpr std::uint32_t kMaxPayloadV1 = 4096;

struct PacketHeader {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::uint32_t data_length = 0;
  std::uint32_t data_check = 0;
  std::uint32_t magic = 0;
};

// The byte sum of the payload, modulo 2^32.
std::uint32_t payload_checksum(std::string_view data);

// The 24-byte header for a packet with payload `data` (checksum 0 unless
// `with_checksum`).
std::string encode_packet_header(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view data,
                                 bool with_checksum);

// Reads a 24-byte header; a magic that is not the command's complement, or
// a payload length over `max_payload`, is `Protocol`.
[[nodiscard]] Result<PacketHeader> decode_packet_header(const char* bytes, std::uint32_t max_payload);

// "CNXN", "OKAY", ... or "0x…" for an unknown command (for messages).
std::string command_name(std::uint32_t command);

// The identity a peer sends in its CNXN payload:
// "device::ro.product.name=x;ro.product.model=y;features=shell_v2,cmd".
struct ConnectionBanner {
  std::string kind;    // "device", "recovery", "bootloader", "sideload", "host", ...
  std::string serial;  // the middle field (empty on current devices)
  std::map<std::string, std::string> properties;
  FeatureSet features;
};
ConnectionBanner parse_connection_banner(std::string_view text);

// --- base64 ---------------------------------------------------------------------

std::string base64_encode(std::string_view data);
// Standard alphabet with padding; whitespace or any other character fails.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qlix_lib::adb::protocol
