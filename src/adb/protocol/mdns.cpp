#include "adb/protocol/mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>

#include "utils/log.h"

namespace qlix_lib::adb::protocol {

namespace {

using K = ProtocolError::Kind;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeSrv = 33;

std::uint16_t read_u16be(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void append_u16be(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads DNS messages with bounds checks; a failed read sets `ok` false.
class Reader {
 public:
  explicit Reader(std::string_view data)
      : p_(reinterpret_cast<const unsigned char*>(data.data())), size_(data.size()) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }

  std::uint16_t u16() {
    if (!need(2)) return 0;
    std::uint16_t v = read_u16be(p_ + pos_);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  bool bytes(void* out, size_t n) {
    if (!need(n)) return false;
    std::memcpy(out, p_ + pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    if (!need(n)) return false;
    pos_ += n;
    return true;
  }

  // A possibly compressed name, dotted, without the final dot.
  std::string name() {
    std::string out;
    size_t at = pos_;
    bool jumped = false;
    for (int hops = 0; hops < 32; ++hops) {
      if (at >= size_) return fail();
      unsigned len = p_[at];
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= size_) return fail();
        size_t target = ((len & 0x3F) << 8) | p_[at + 1];
        if (!jumped) pos_ = at + 2;
        jumped = true;
        if (target >= at) return fail();  // pointers only go back: no loops
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0 || at + 1 + len > size_) return fail();
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(p_ + at + 1), len);
      if (out.size() > 255) return fail();
      at += 1 + len;
    }
    return fail();
  }

 private:
  bool need(size_t n) {
    if (!ok_ || pos_ + n > size_) ok_ = false;
    return ok_;
  }
  std::string fail() {
    ok_ = false;
    return {};
  }
  const unsigned char* p_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

std::optional<std::string_view> our_type(std::string_view name) {
  std::string low = lower(name);
  for (std::string_view t : kMdnsServiceTypes) {
    if (low == t) return t;
  }
  return std::nullopt;
}

}  // namespace

std::string encode_mdns_query(std::uint16_t id) {
  std::string out;
  append_u16be(out, id);
  append_u16be(out, 0);  // a standard query
  append_u16be(out, static_cast<std::uint16_t>(std::size(kMdnsServiceTypes)));
  append_u16be(out, 0);
  append_u16be(out, 0);
  append_u16be(out, 0);
  for (std::string_view type : kMdnsServiceTypes) {
    size_t start = 0;
    while (start < type.size()) {
      size_t dot = type.find('.', start);
      if (dot == std::string_view::npos) dot = type.size();
      out.push_back(static_cast<char>(dot - start));
      out.append(type.substr(start, dot - start));
      start = dot + 1;
    }
    out.push_back('\0');
    append_u16be(out, kTypePtr);
    append_u16be(out, 1);  // IN
  }
  return out;
}

std::vector<MdnsService> parse_mdns_response(std::string_view packet, std::uint16_t id) {
  Reader r(packet);
  std::uint16_t got_id = r.u16();
  std::uint16_t flags = r.u16();
  std::uint16_t questions = r.u16();
  std::uint32_t records = static_cast<std::uint32_t>(r.u16()) + r.u16() + r.u16();
  if (!r.ok() || (flags & 0x8000) == 0 || (got_id != id && got_id != 0)) return {};
  for (std::uint16_t i = 0; i < questions && r.ok(); ++i) {
    r.name();
    r.skip(4);
  }
  struct Srv {
    std::string target;
    std::uint16_t port;
  };
  std::vector<std::pair<std::string, std::string>> ptrs;       // (type, instance)
  std::map<std::string, Srv> srvs;                             // by lower-case instance
  std::vector<std::pair<std::string, std::string>> addresses;  // (lower-case host, text)
  for (std::uint32_t i = 0; i < records && r.ok(); ++i) {
    std::string owner = r.name();
    std::uint16_t type = r.u16();
    r.u16();  // class (with the cache-flush bit)
    r.u32();  // ttl
    std::uint16_t length = r.u16();
    if (!r.ok()) break;
    size_t end = r.pos() + length;
    if (end > packet.size()) break;
    if (type == kTypePtr) {
      if (auto t = our_type(owner)) {
        std::string instance = r.name();
        if (r.ok()) ptrs.emplace_back(std::string(*t), instance);
      }
    } else if (type == kTypeSrv && length >= 7) {
      r.skip(4);  // priority, weight
      std::uint16_t port = r.u16();
      std::string target = r.name();
      if (r.ok()) srvs[lower(owner)] = Srv{target, port};
    } else if (type == kTypeA && length == 4) {
      unsigned char a[4];
      char text[INET_ADDRSTRLEN];
      if (r.bytes(a, 4) && inet_ntop(AF_INET, a, text, sizeof text)) addresses.emplace_back(lower(owner), text);
    } else if (type == kTypeAaaa && length == 16) {
      unsigned char a[16];
      char text[INET6_ADDRSTRLEN];
      if (r.bytes(a, 16) && inet_ntop(AF_INET6, a, text, sizeof text)) addresses.emplace_back(lower(owner), text);
    }
    if (!r.ok()) break;
    r.seek(end);
  }
  std::vector<MdnsService> out;
  for (auto& [type, instance] : ptrs) {
    MdnsService s;
    s.service_type = type;
    s.instance = instance;
    if (auto it = srvs.find(lower(instance)); it != srvs.end()) {
      s.host = it->second.target;
      s.port = it->second.port;
      for (const auto& [host, text] : addresses) {
        if (host == lower(s.host)) s.addresses.push_back(text);
      }
    }
    if (s.addresses.empty()) {
      for (const auto& [host, text] : addresses) s.addresses.push_back(text);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// --- MdnsBrowser ---------------------------------------------------------------------

Result<MdnsBrowser> MdnsBrowser::create(const MdnsOptions& options) {
  MdnsBrowser b;
  b.target_ = options.target;
  b.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (b.fd_ < 0) return tl::unexpected(ProtocolError(K::Io, "cannot create an mDNS socket", IoError::last()));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(b.fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return tl::unexpected(ProtocolError(K::Io, "cannot bind the mDNS socket", IoError::last()));
  }
  if (options.target.ip[0] >= 224 && options.target.ip[0] <= 239) {
    int ttl = 255;
    ::setsockopt(b.fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  std::random_device rd;
  b.id_ = static_cast<std::uint16_t>(1 + rd() % 0xFFFE);
  return b;
}

MdnsBrowser::MdnsBrowser(MdnsBrowser&& other) noexcept
    : fd_(other.fd_), id_(other.id_), target_(other.target_), pending_(std::move(other.pending_)) {
  other.fd_ = -1;
}

MdnsBrowser& MdnsBrowser::operator=(MdnsBrowser&& other) noexcept {
  if (this != &other) {
    shutdown();
    fd_ = other.fd_;
    id_ = other.id_;
    target_ = other.target_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

MdnsBrowser::~MdnsBrowser() { shutdown(); }

void MdnsBrowser::shutdown() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> MdnsBrowser::start() {
  if (fd_ < 0) return tl::unexpected(ProtocolError(K::Io, "the mDNS browser is shut down"));
  std::string query = encode_mdns_query(id_);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target_.port);
  std::memcpy(&to.sin_addr.s_addr, target_.ip.data(), 4);
  if (::sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    return tl::unexpected(
        ProtocolError(K::Io, "cannot send the mDNS query to " + target_.to_string(), IoError::last()));
  }
  return {};
}

Result<std::optional<MdnsService>> MdnsBrowser::next(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (!pending_.empty()) {
      MdnsService s = std::move(pending_.front());
      pending_.pop_front();
      return std::optional<MdnsService>(std::move(s));
    }
    if (fd_ < 0) return tl::unexpected(ProtocolError(K::Io, "the mDNS browser is shut down"));
    char buf[9000];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n >= 0) {
      for (MdnsService& s : parse_mdns_response(std::string_view(buf, static_cast<size_t>(n)), id_)) {
        pending_.push_back(std::move(s));
      }
      continue;
    }
    if (errno == EINTR) continue;
    // An ICMP error from an earlier send (nobody at a unicast target) is
    // not the end of the browse.
    if (errno == ECONNREFUSED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return tl::unexpected(ProtocolError(K::Io, "receiving mDNS answers failed", IoError::last()));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<MdnsService>();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return tl::unexpected(ProtocolError(K::Io, "receiving mDNS answers failed", IoError::last()));
    }
  }
}

Result<std::vector<MdnsService>> browse_adb_services(const MdnsOptions& options, std::stop_token stop) {
  auto browser = MdnsBrowser::create(options);
  if (!browser) return tl::unexpected(browser.error());
  auto started_at = std::chrono::steady_clock::now();
  if (auto s = browser->start(); !s) {
    browser->shutdown();
    return tl::unexpected(s.error());
  }
  std::vector<MdnsService> out;
  while (std::chrono::steady_clock::now() - started_at < options.window && !stop.stop_requested()) {
    auto next = browser->next(options.wait_step);
    if (!next) break;  // the channel is closed
    if (*next) out.push_back(std::move(**next));
  }
  browser->shutdown();
  return out;
}

}  // namespace qlix_lib::adb::protocol
