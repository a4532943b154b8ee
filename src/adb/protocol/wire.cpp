#include "adb/protocol/wire.h"

#include <cstring>

#include "utils/text.h"

namespace qlix_lib::adb::protocol {

std::uint32_t read_u32le(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
         (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}

std::uint64_t read_u64le(const char* p) {
  return static_cast<std::uint64_t>(read_u32le(p)) | (static_cast<std::uint64_t>(read_u32le(p + 4)) << 32);
}

void append_u32le(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// --- host requests ------------------------------------------------------------

Result<std::string> encode_request(std::string_view request) {
  if (request.size() > kMaxRequestSize) {
    return tl::unexpected(ProtocolError(ProtocolError::Kind::InvalidArgument,
                                        "request of " + std::to_string(request.size()) + " bytes is too long"));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out(4, '0');
  size_t n = request.size();
  for (int i = 3; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kHex[n & 0xF];
    n >>= 4;
  }
  out.append(request);
  return out;
}

std::optional<size_t> parse_hex_length(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<size_t>(digit);
  }
  return value;
}

// --- device lists ----------------------------------------------------------------

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Stores a "key:value" field of a long device line; false when the token is
// not one of the fields.
bool take_field(DeviceInfo& info, std::string_view token) {
  size_t colon = token.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view key = token.substr(0, colon);
  std::string value(token.substr(colon + 1));
  if (key == "product") {
    info.product = value;
  } else if (key == "model") {
    info.model = value;
  } else if (key == "device") {
    info.device = value;
  } else if (key == "usb") {
    info.usb = value;
  } else if (key == "transport_id") {
    if (value.empty() || value.size() > 19) return false;
    std::uint64_t id = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return false;
      id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    info.transport_id = id;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::vector<DeviceInfo> parse_device_list(std::string_view text, bool long_form) {
  std::vector<DeviceInfo> out;
  for (const std::string& raw : utils::split_lines(text)) {
    std::string_view line = utils::trim(raw);
    if (line.empty()) continue;
    DeviceInfo info;
    if (!long_form) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) {
        auto tokens = split_blanks(line);
        if (tokens.size() < 2) continue;
        info.serial = std::string(tokens[0]);
        info.state = std::string(utils::trim(line.substr(tokens[0].size())));
      } else {
        info.serial = std::string(line.substr(0, tab));
        info.state = std::string(utils::trim(line.substr(tab + 1)));
      }
      if (info.serial.empty() || info.state.empty()) continue;
      out.push_back(std::move(info));
      continue;
    }
    auto tokens = split_blanks(line);
    if (tokens.size() < 2) continue;
    info.serial = std::string(tokens[0]);
    size_t end = tokens.size();
    // Fields sit at the end of the line; a state such as "no permissions
    // (...)" may hold blanks of its own, so they are taken from the back.
    while (end > 2) {
      DeviceInfo probe = info;
      if (!take_field(probe, tokens[end - 1])) break;
      info = std::move(probe);
      --end;
    }
    std::string state;
    for (size_t i = 1; i < end; ++i) {
      if (!state.empty()) state.push_back(' ');
      state.append(tokens[i]);
    }
    info.state = std::move(state);
    out.push_back(std::move(info));
  }
  return out;
}

FeatureSet parse_features(std::string_view text) {
  FeatureSet out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = utils::trim(text.substr(start, comma - start));
    if (!item.empty()) out.emplace(item);
    start = comma + 1;
  }
  return out;
}

// --- shell protocol ---------------------------------------------------------------

std::string encode_shell_packet(ShellPacketId id, std::string_view data) {
  std::string out;
  out.reserve(5 + data.size());
  out.push_back(static_cast<char>(id));
  append_u32le(out, static_cast<std::uint32_t>(data.size()));
  out.append(data);
  return out;
}

Result<void> ShellPacketDecoder::feed(std::string_view bytes, const Handler& on_packet) {
  if (failed_) return tl::unexpected(ProtocolError(ProtocolError::Kind::Protocol, "shell stream already failed"));
  auto too_large = [&](std::uint32_t length) {
    failed_ = true;
    buffer_.clear();
    return tl::unexpected(ProtocolError(ProtocolError::Kind::Protocol,
                                        "shell packet of " + std::to_string(length) + " bytes is too large"));
  };
  while (true) {
    if (!buffer_.empty()) {
      // Complete the buffered packet first, taking only what it needs.
      if (buffer_.size() < 5) {
        size_t add = std::min(5 - buffer_.size(), bytes.size());
        buffer_.append(bytes.substr(0, add));
        bytes.remove_prefix(add);
        if (buffer_.size() < 5) return {};
      }
      std::uint32_t length = read_u32le(buffer_.data() + 1);
      if (length > kMaxShellPacket) return too_large(length);
      size_t add = std::min(5 + static_cast<size_t>(length) - buffer_.size(), bytes.size());
      buffer_.append(bytes.substr(0, add));
      bytes.remove_prefix(add);
      if (buffer_.size() < 5 + static_cast<size_t>(length)) return {};
      on_packet(static_cast<ShellPacketId>(static_cast<unsigned char>(buffer_[0])),
                std::string_view(buffer_).substr(5));
      buffer_.clear();
      continue;
    }
    // Nothing buffered: packets straight from the input.
    if (bytes.size() < 5) {
      buffer_.assign(bytes);
      return {};
    }
    std::uint32_t length = read_u32le(bytes.data() + 1);
    if (length > kMaxShellPacket) return too_large(length);
    if (bytes.size() < 5 + static_cast<size_t>(length)) {
      buffer_.assign(bytes);
      return {};
    }
    on_packet(static_cast<ShellPacketId>(static_cast<unsigned char>(bytes[0])), bytes.substr(5, length));
    bytes.remove_prefix(5 + length);
  }
}

// --- sync protocol -----------------------------------------------------------------

std::string encode_sync_header(std::string_view id, std::uint32_t value) {
  std::string out(id.substr(0, 4));
  out.resize(4, '\0');
  append_u32le(out, value);
  return out;
}

std::string encode_sync_request(std::string_view id, std::string_view argument) {
  std::string out = encode_sync_header(id, static_cast<std::uint32_t>(argument.size()));
  out.append(argument);
  return out;
}

RemoteStat decode_stat_v1(const char* body) {
  RemoteStat s;
  s.mode = read_u32le(body);
  s.size = read_u32le(body + 4);
  s.mtime = read_u32le(body + 8);
  return s;
}

StatV2 decode_stat_v2(const char* body) {
  StatV2 s;
  s.error = read_u32le(body);
  // dev (8), ino (8) at 4 and 12.
  s.stat.mode = read_u32le(body + 20);
  // nlink, uid, gid at 24, 28, 32.
  s.stat.size = read_u64le(body + 36);
  // atime at 44.
  s.stat.mtime = static_cast<std::int64_t>(read_u64le(body + 52));
  // ctime at 60.
  return s;
}

std::pair<RemoteStat, std::uint32_t> decode_dent_v1(const char* body) {
  return {decode_stat_v1(body), read_u32le(body + 12)};
}

std::pair<StatV2, std::uint32_t> decode_dent_v2(const char* body) {
  return {decode_stat_v2(body), read_u32le(body + 68)};
}

// --- transport packets ------------------------------------------------------------------

std::uint32_t payload_checksum(std::string_view data) {
  std::uint32_t sum = 0;
  for (const char byte : data) sum += static_cast<unsigned char>(byte);
  return sum;
}

std::string encode_packet_header(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view data,
                                 bool with_checksum) {
  std::string out;
  out.reserve(kPacketHeaderSize);
  append_u32le(out, command);
  append_u32le(out, arg0);
  append_u32le(out, arg1);
  append_u32le(out, static_cast<std::uint32_t>(data.size()));
  append_u32le(out, with_checksum ? payload_checksum(data) : 0);
  append_u32le(out, command ^ 0xFFFFFFFFu);
  return out;
}

Result<PacketHeader> decode_packet_header(const char* bytes, std::uint32_t max_payload) {
  PacketHeader h;
  h.command = read_u32le(bytes);
  h.arg0 = read_u32le(bytes + 4);
  h.arg1 = read_u32le(bytes + 8);
  h.data_length = read_u32le(bytes + 12);
  h.data_check = read_u32le(bytes + 16);
  h.magic = read_u32le(bytes + 20);
  if (h.magic != (h.command ^ 0xFFFFFFFFu)) {
    return tl::unexpected(ProtocolError(ProtocolError::Kind::Protocol, "bad magic in packet header"));
  }
  if (h.data_length > max_payload) {
    return tl::unexpected(ProtocolError(ProtocolError::Kind::Protocol, "payload of " + std::to_string(h.data_length) +
                                                                           " bytes in a " + command_name(h.command) +
                                                                           " packet is over the limit of " +
                                                                           std::to_string(max_payload)));
  }
  return h;
}

std::string command_name(std::uint32_t command) {
  switch (command) {
    case kCmdSync: return "SYNC";
    case kCmdCnxn: return "CNXN";
    case kCmdAuth: return "AUTH";
    case kCmdOpen: return "OPEN";
    case kCmdOkay: return "OKAY";
    case kCmdClse: return "CLSE";
    case kCmdWrte: return "WRTE";
    case kCmdStls: return "STLS";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", command);
  return buf;
}

ConnectionBanner parse_connection_banner(std::string_view text) {
  ConnectionBanner banner;
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  size_t first = text.find(':');
  banner.kind = std::string(text.substr(0, first));
  if (first == std::string_view::npos) return banner;
  std::string_view rest = text.substr(first + 1);
  size_t second = rest.find(':');
  banner.serial = std::string(rest.substr(0, second));
  if (second == std::string_view::npos) return banner;
  rest = rest.substr(second + 1);
  size_t start = 0;
  while (start < rest.size()) {
    size_t semi = rest.find(';', start);
    if (semi == std::string_view::npos) semi = rest.size();
    std::string_view item = rest.substr(start, semi - start);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string key(item.substr(0, eq));
      std::string_view value = item.substr(eq + 1);
      if (key == "features") {
        banner.features = parse_features(value);
      } else {
        banner.properties[key] = std::string(value);
      }
    }
    start = semi + 1;
  }
  return banner;
}

// --- base64 ----------------------------------------------------------------------------

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t left = data.size() - i;
  if (left == 1) {
    std::uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (left == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d;
      if (k >= 4 - static_cast<size_t>(pad)) {
        d = 0;
      } else {
        d = value(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace qlix_lib::adb::protocol
