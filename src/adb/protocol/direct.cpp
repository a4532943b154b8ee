#include "adb/protocol/direct.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "utils/log.h"

namespace qlix_lib::adb::protocol {

namespace {

using K = ProtocolError::Kind;

std::shared_ptr<spdlog::logger> logger() { return log::logger("adb::protocol"); }

class TcpLink final : public PacketLink {
 public:
  explicit TcpLink(TcpSocket socket) : socket_(std::move(socket)) {}

  Result<void> send(std::string_view header, std::string_view payload, const Deadline& deadline) override {
    if (payload.size() <= 4096) {
      std::string both(header);
      both.append(payload);
      return socket_.write_all(both, deadline);
    }
    if (auto w = socket_.write_all(header, deadline); !w) return w;
    return socket_.write_all(payload, deadline);
  }

  Result<Packet> receive(std::uint32_t max_payload, const Deadline& deadline) override {
    while (true) {
      if (buffer_.size() >= kPacketHeaderSize) {
        auto header = decode_packet_header(buffer_.data(), max_payload);
        if (!header) return tl::unexpected(header.error());
        size_t need = kPacketHeaderSize + header->data_length;
        if (buffer_.size() >= need) {
          Packet p{*header, buffer_.substr(kPacketHeaderSize, header->data_length)};
          buffer_.erase(0, need);
          return p;
        }
      }
      char chunk[64 * 1024];
      auto n = socket_.read_some(chunk, sizeof chunk, deadline);
      if (!n) return tl::unexpected(n.error());
      if (*n == 0)
        return tl::unexpected(ProtocolError(K::Io, "the device at " + socket_.peer() + " closed the connection"));
      buffer_.append(chunk, *n);
    }
  }

  std::string describe() const override { return "device at " + socket_.peer(); }
  void close() override { socket_.close(); }

 private:
  TcpSocket socket_;
  std::string buffer_;
};

}  // namespace

std::unique_ptr<PacketLink> make_tcp_link(TcpSocket socket) { return std::make_unique<TcpLink>(std::move(socket)); }

std::string host_banner() { return "host::features=shell_v2,cmd,stat_v2,ls_v2,fixed_push_mkdir"; }

// --- the shared state of a connection and its streams -------------------------------

class DirectConnection::Core {
 public:
  struct StreamState {
    std::uint32_t remote_id = 0;
    bool opened = false;       // OKAY to our OPEN arrived
    bool can_write = true;     // no WRTE of ours waits for its OKAY
    bool peer_closed = false;  // CLSE arrived
    std::deque<std::string> inbox;
  };

  Core(std::unique_ptr<PacketLink> link, std::uint32_t max_payload)
      : link_(std::move(link)), max_payload_(max_payload) {}

  std::unique_ptr<PacketLink> link_;
  std::uint32_t max_payload_;
  std::uint32_t version_ = kVersionMin;
  std::uint32_t peer_max_ = kMaxPayloadV1;
  bool online_ = false;
  ConnectionBanner banner_;
  std::string describe_;
  std::map<std::uint32_t, StreamState> streams_;
  std::uint32_t next_id_ = 1;
  std::optional<ProtocolError> dead_;

  bool checksums() const { return !online_ || version_ < kVersionSkipChecksum; }

  Result<void> send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view data,
                    const Deadline& deadline) {
    if (dead_) return tl::unexpected(*dead_);
    std::string header = encode_packet_header(command, arg0, arg1, data, checksums());
    auto r = link_->send(header, data, deadline);
    if (!r && r.error().kind() != K::Stopped && r.error().kind() != K::TimedOut) fail(r.error());
    return r;
  }

  void fail(const ProtocolError& e) {
    if (dead_) return;
    dead_ = ProtocolError(K::Io, "the connection to the " + describe_ + " was lost: " + e.message());
    link_->close();
  }

  // Receives one packet (checks included), without dispatching it.
  Result<Packet> receive(const Deadline& deadline) {
    if (dead_) return tl::unexpected(*dead_);
    auto p = link_->receive(std::max(max_payload_, kMaxPayloadV1), deadline);
    if (!p) {
      if (p.error().kind() != K::Stopped && p.error().kind() != K::TimedOut) {
        fail(p.error());
        return tl::unexpected(*dead_);
      }
      return p;
    }
    bool verify = online_ ? version_ < kVersionSkipChecksum : p->header.data_check != 0;
    if (verify && payload_checksum(p->payload) != p->header.data_check) {
      ProtocolError e(K::Protocol, "payload checksum mismatch in a " + command_name(p->header.command) + " packet");
      fail(e);
      return tl::unexpected(e);
    }
    return p;
  }

  // Receives and dispatches one packet to its stream.
  Result<void> pump(const Deadline& deadline) {
    auto p = receive(deadline);
    if (!p) return tl::unexpected(p.error());
    const PacketHeader& h = p->header;
    auto it = streams_.find(h.arg1);
    switch (h.command) {
      case kCmdWrte:
        if (it != streams_.end() && !it->second.peer_closed) {
          it->second.inbox.push_back(std::move(p->payload));
        } else {
          // Data for a stream we no longer have: tell the device it is gone.
          return send(kCmdClse, 0, h.arg0, "", deadline);
        }
        break;
      case kCmdOkay:
        if (it != streams_.end()) {
          if (!it->second.opened) {
            it->second.opened = true;
            it->second.remote_id = h.arg0;
          }
          it->second.can_write = true;
        }
        break;
      case kCmdClse:
        if (it != streams_.end()) it->second.peer_closed = true;
        break;
      case kCmdOpen:
        // The device opening a stream to us (reverse forwards): refused.
        return send(kCmdClse, 0, h.arg0, "", deadline);
      case kCmdCnxn: {
        ProtocolError e(K::Io, "the device restarted the connection");
        fail(e);
        return tl::unexpected(*dead_);
      }
      default: break;  // AUTH after the handshake, SYNC: nothing to do
    }
    return {};
  }
};

// --- streams ----------------------------------------------------------------------------

namespace {

class DirectStream final : public ByteStream {
 public:
  DirectStream(std::shared_ptr<DirectConnection::Core> core, std::uint32_t id, std::string name)
      : core_(std::move(core)), id_(id), name_(std::move(name)) {}
  ~DirectStream() override { close(); }

  Result<size_t> read(char* data, size_t size, const Deadline& deadline) override {
    if (current_offset_ < current_.size()) return take(data, size);
    while (true) {
      auto* st = state();
      if (st == nullptr) return tl::unexpected(ProtocolError(K::Io, "the stream is closed"));
      if (!st->inbox.empty()) {
        current_ = std::move(st->inbox.front());
        st->inbox.pop_front();
        current_offset_ = 0;
        // Acknowledge once the data is ours: the device may send the next packet.
        if (!st->peer_closed) {
          if (auto r = core_->send(kCmdOkay, id_, st->remote_id, "", deadline); !r) return tl::unexpected(r.error());
        }
        if (current_.empty()) continue;
        return take(data, size);
      }
      if (st->peer_closed) return size_t{0};
      if (core_->dead_) return tl::unexpected(*core_->dead_);
      if (auto r = core_->pump(deadline); !r) return tl::unexpected(r.error());
    }
  }

  Result<void> write(std::string_view data, const Deadline& deadline) override {
    while (!data.empty()) {
      auto* st = state();
      if (st == nullptr) return tl::unexpected(ProtocolError(K::Io, "the stream is closed"));
      if (st->peer_closed) return tl::unexpected(ProtocolError(K::Io, "the device closed the " + name_ + " stream"));
      if (!st->can_write) {
        if (core_->dead_) return tl::unexpected(*core_->dead_);
        if (auto r = core_->pump(deadline); !r) return tl::unexpected(r.error());
        continue;
      }
      size_t n = std::min<size_t>(data.size(), std::min(core_->peer_max_, core_->max_payload_));
      st->can_write = false;
      if (auto r = core_->send(kCmdWrte, id_, st->remote_id, data.substr(0, n), deadline); !r) return r;
      data.remove_prefix(n);
    }
    return {};
  }

  bool readable_now() override {
    if (current_offset_ < current_.size()) return true;
    auto* st = state();
    return st == nullptr || !st->inbox.empty() || st->peer_closed || core_->dead_.has_value();
  }

  bool writable_now() override {
    auto* st = state();
    return st != nullptr && st->can_write && !st->peer_closed && !core_->dead_;
  }

  void close() override {
    auto it = core_->streams_.find(id_);
    if (it == core_->streams_.end()) return;
    if (!it->second.peer_closed && !core_->dead_) {
      Deadline brief = Deadline().capped(std::chrono::milliseconds(500));
      (void)core_->send(kCmdClse, id_, it->second.remote_id, "", brief);
    }
    core_->streams_.erase(it);
  }

 private:
  DirectConnection::Core::StreamState* state() {
    auto it = core_->streams_.find(id_);
    return it == core_->streams_.end() ? nullptr : &it->second;
  }

  size_t take(char* data, size_t size) {
    size_t n = std::min(size, current_.size() - current_offset_);
    std::memcpy(data, current_.data() + current_offset_, n);
    current_offset_ += n;
    return n;
  }

  std::shared_ptr<DirectConnection::Core> core_;
  std::uint32_t id_;
  std::string name_;
  std::string current_;
  size_t current_offset_ = 0;
};

}  // namespace

// --- DirectConnection ------------------------------------------------------------------------

DirectConnection::~DirectConnection() {
  if (!core_->dead_) core_->dead_ = ProtocolError(K::Io, "the connection to the " + core_->describe_ + " is closed");
  core_->link_->close();
}

Result<std::unique_ptr<DirectConnection>> DirectConnection::connect_tcp(const SocketAddress& address, const AdbKey* key,
                                                                        const DirectOptions& options,
                                                                        const CallOptions& call) {
  Deadline deadline = Deadline(call).capped(options.handshake_timeout);
  auto socket = TcpSocket::connect(address, deadline, address.to_string());
  if (!socket) return tl::unexpected(socket.error());
  return establish(make_tcp_link(std::move(*socket)), key, options, call);
}

Result<std::unique_ptr<DirectConnection>> DirectConnection::establish(std::unique_ptr<PacketLink> link,
                                                                      const AdbKey* key, const DirectOptions& options,
                                                                      const CallOptions& call) {
  auto core = std::make_shared<Core>(std::move(link), std::max(options.max_payload, kMaxPayloadV1));
  core->describe_ = core->link_->describe();
  Deadline deadline = Deadline(call).capped(options.handshake_timeout);
  std::string banner = host_banner();
  if (auto r = core->send(kCmdCnxn, kVersionSkipChecksum, core->max_payload_, banner, deadline); !r) {
    return tl::unexpected(r.error());
  }
  bool any_answer = false;
  bool signed_token = false;
  bool offered_key = false;
  while (true) {
    auto p = core->receive(deadline);
    if (!p) {
      const ProtocolError& e = p.error();
      if (e.kind() != K::TimedOut) return tl::unexpected(e);
      if (offered_key) {
        return tl::unexpected(ProtocolError(K::Unauthorized, "the " + core->describe_ +
                                                                 " did not accept this computer's key; confirm the "
                                                                 "debugging prompt on the device"));
      }
      if (signed_token) {
        return tl::unexpected(
            ProtocolError(K::Unauthorized, "the " + core->describe_ + " did not answer our signature"));
      }
      if (!any_answer) {
        return tl::unexpected(
            ProtocolError(K::Offline, "the " + core->describe_ + " did not answer the connection request"));
      }
      return tl::unexpected(e);
    }
    any_answer = true;
    const PacketHeader& h = p->header;
    if (h.command == kCmdCnxn) {
      if (h.arg0 < kVersionMin) {
        return tl::unexpected(ProtocolError(K::Protocol, "the device speaks an unknown protocol version"));
      }
      core->version_ = std::min(h.arg0, kVersionSkipChecksum);
      core->peer_max_ = h.arg1 == 0 ? kMaxPayloadV1 : h.arg1;
      core->banner_ = parse_connection_banner(p->payload);
      core->online_ = true;
      logger()->debug("Connected to the {} (version {:#x}, max payload {})", core->describe_, core->version_,
                      std::min(core->peer_max_, core->max_payload_));
      return std::unique_ptr<DirectConnection>(new DirectConnection(std::move(core)));
    }
    if (h.command == kCmdStls) {
      return tl::unexpected(ProtocolError(K::Protocol, "the device asks for a TLS connection, which is not supported"));
    }
    if (h.command != kCmdAuth || h.arg0 != kAuthToken) continue;
    if (key == nullptr) {
      return tl::unexpected(
          ProtocolError(K::Unauthorized, "the " + core->describe_ + " asks for a key and none is set"));
    }
    if (!signed_token) {
      auto signature = key->sign_token(p->payload);
      if (!signature) return tl::unexpected(signature.error());
      if (auto r = core->send(kCmdAuth, kAuthSignature, 0, *signature, deadline); !r) return tl::unexpected(r.error());
      signed_token = true;
    } else if (!offered_key) {
      std::string text = key->public_key_text();
      text.push_back('\0');
      if (auto r = core->send(kCmdAuth, kAuthRsaPublicKey, 0, text, deadline); !r) return tl::unexpected(r.error());
      offered_key = true;
      logger()->info("Waiting for the {} to accept this computer's key (confirm the prompt on the device)",
                     core->describe_);
      deadline = Deadline(call).capped(options.auth_timeout);
    }
  }
}

Result<std::unique_ptr<ByteStream>> DirectConnection::open(std::string_view service, const Deadline& deadline) {
  if (core_->dead_) return tl::unexpected(*core_->dead_);
  std::string name(service.substr(0, service.find(':')));
  std::uint32_t id = core_->next_id_++;
  if (core_->next_id_ == 0) core_->next_id_ = 1;
  core_->streams_[id] = Core::StreamState{};
  auto stream = std::make_unique<DirectStream>(core_, id, name);
  std::string payload(service);
  payload.push_back('\0');
  if (payload.size() > std::min(core_->peer_max_, core_->max_payload_)) {
    return tl::unexpected(ProtocolError(K::InvalidArgument, "the service request is too long for the device"));
  }
  if (auto r = core_->send(kCmdOpen, id, 0, payload, deadline); !r) return tl::unexpected(r.error());
  while (true) {
    auto& st = core_->streams_[id];
    if (st.opened) return std::unique_ptr<ByteStream>(std::move(stream));
    if (st.peer_closed) {
      core_->streams_.erase(id);
      return tl::unexpected(ProtocolError(K::Failed, "the device refused the service '" + name + "'"));
    }
    if (auto r = core_->pump(deadline); !r) return tl::unexpected(r.error());
  }
}

Result<FeatureSet> DirectConnection::features(const Deadline&) { return core_->banner_.features; }

std::string DirectConnection::describe() const { return core_->describe_; }

const ConnectionBanner& DirectConnection::banner() const { return core_->banner_; }

std::uint32_t DirectConnection::version() const { return core_->version_; }

std::uint32_t DirectConnection::max_payload() const { return std::min(core_->peer_max_, core_->max_payload_); }

}  // namespace qlix_lib::adb::protocol
