#include "adb/protocol/sync.h"

#include <cstring>

namespace qlix_lib::adb::protocol {

namespace {

using K = ProtocolError::Kind;

}  // namespace

std::string quoted(std::string_view path) { return "'" + std::string(path) + "'"; }

std::string device_errno_text(std::uint32_t error) {
  switch (error) {
    case 1: return "Operation not permitted";
    case 2: return "No such file or directory";
    case 5: return "I/O error";
    case 12: return "Out of memory";
    case 13: return "Permission denied";
    case 16: return "Device or resource busy";
    case 17: return "File exists";
    case 20: return "Not a directory";
    case 21: return "Is a directory";
    case 22: return "Invalid argument";
    case 24: return "Too many open files";
    case 26: return "Text file busy";
    case 27: return "File too large";
    case 28: return "No space left on device";
    case 30: return "Read-only file system";
    case 36: return "File name too long";
    case 40: return "Too many levels of symbolic links";
    case 75: return "Value too large for defined data type";
  }
  return "error " + std::to_string(error);
}

Result<SyncSession> SyncSession::open(Transport& transport, const FeatureSet& features, const Deadline& deadline) {
  auto stream = transport.open("sync:", deadline);
  if (!stream) return tl::unexpected(stream.error());
  return SyncSession(std::move(*stream), features.count(kFeatureStatV2) > 0, features.count(kFeatureLsV2) > 0);
}

SyncSession::~SyncSession() { quit(); }

void SyncSession::quit() {
  if (!stream_) return;
  if (usable_) {
    Deadline brief = Deadline().capped(std::chrono::milliseconds(500));
    (void)stream_->write(encode_sync_header("QUIT", 0), brief);
  }
  stream_->close();
  stream_.reset();
}

ProtocolError SyncSession::broken(ProtocolError error) {
  usable_ = false;
  return error;
}

Result<void> SyncSession::read_exact(char* data, size_t size, const Deadline& deadline) {
  if (!stream_) return tl::unexpected(ProtocolError(K::Io, "the sync session is closed"));
  constexpr size_t kAhead = 256 * 1024;
  size_t got = std::min(size, ahead_len_ - ahead_pos_);
  std::memcpy(data, ahead_.data() + ahead_pos_, got);
  ahead_pos_ += got;
  while (got < size) {
    const bool direct = size - got >= kAhead / 4;
    if (!direct && ahead_.size() < kAhead) ahead_.resize(kAhead);
    auto n = direct ? stream_->read(data + got, size - got, deadline) : stream_->read(ahead_.data(), kAhead, deadline);
    if (!n) return tl::unexpected(broken(n.error()));
    if (*n == 0)
      return tl::unexpected(broken(ProtocolError(K::Interrupted, "the device ended the sync session early")));
    if (direct) {
      got += *n;
      continue;
    }
    const size_t take = std::min(size - got, *n);
    std::memcpy(data + got, ahead_.data(), take);
    got += take;
    ahead_pos_ = take;
    ahead_len_ = *n;
  }
  return {};
}

Result<void> SyncSession::write(std::string_view data, const Deadline& deadline) {
  if (!stream_) return tl::unexpected(ProtocolError(K::Io, "the sync session is closed"));
  if (auto w = stream_->write(data, deadline); !w) return tl::unexpected(broken(w.error()));
  return {};
}

ProtocolError SyncSession::read_failure(const std::string& context, const Deadline& deadline) {
  usable_ = false;
  char len[4];
  if (auto r = read_exact(len, 4, deadline); !r) return r.error();
  std::uint32_t size = read_u32le(len);
  if (size > kSyncDataMax) return ProtocolError(K::Protocol, "sync failure message is too long");
  std::string message(size, '\0');
  if (auto r = read_exact(message.data(), size, deadline); !r) return r.error();
  return ProtocolError(K::Failed, context + ": " + message);
}

Result<void> SyncSession::check_path(std::string_view path, size_t extra) const {
  if (path.empty()) return tl::unexpected(ProtocolError(K::InvalidArgument, "empty device path"));
  if (path.size() + extra > kSyncPathMax) {
    return tl::unexpected(ProtocolError(K::InvalidArgument, "device path " + quoted(path) + " is too long"));
  }
  if (path.find('\0') != std::string_view::npos) {
    return tl::unexpected(ProtocolError(K::InvalidArgument, "device path holds a NUL byte"));
  }
  return {};
}

Result<std::optional<RemoteStat>> SyncSession::stat_if_exists(std::string_view path, const Deadline& deadline) {
  if (auto c = check_path(path, 0); !c) return tl::unexpected(c.error());
  const char* id = stat_v2_ ? "STA2" : "STAT";
  if (auto w = write(encode_sync_request(id, path), deadline); !w) return tl::unexpected(w.error());
  char head[4];
  if (auto r = read_exact(head, 4, deadline); !r) return tl::unexpected(r.error());
  std::string_view got(head, 4);
  if (got == "FAIL") return tl::unexpected(read_failure("cannot stat " + quoted(path), deadline));
  if (got != id) return tl::unexpected(broken(ProtocolError(K::Protocol, "unexpected answer to a stat request")));
  if (stat_v2_) {
    char body[kStatV2Body];
    if (auto r = read_exact(body, sizeof body, deadline); !r) return tl::unexpected(r.error());
    StatV2 s = decode_stat_v2(body);
    if (s.error == 2 || s.error == 20) return std::optional<RemoteStat>();
    if (s.error != 0) {
      return tl::unexpected(
          ProtocolError(K::Failed, "cannot stat " + quoted(path) + ": " + device_errno_text(s.error)));
    }
    return std::optional<RemoteStat>(s.stat);
  }
  char body[kStatV1Body];
  if (auto r = read_exact(body, sizeof body, deadline); !r) return tl::unexpected(r.error());
  RemoteStat s = decode_stat_v1(body);
  // The first version reports a missing path as all zeros.
  if (s.mode == 0 && s.size == 0 && s.mtime == 0) return std::optional<RemoteStat>();
  return std::optional<RemoteStat>(s);
}

Result<RemoteStat> SyncSession::stat(std::string_view path, const Deadline& deadline) {
  auto s = stat_if_exists(path, deadline);
  if (!s) return tl::unexpected(s.error());
  if (!*s)
    return tl::unexpected(ProtocolError(K::Failed, "cannot stat " + quoted(path) + ": No such file or directory"));
  return **s;
}

Result<std::vector<RemoteEntry>> SyncSession::list(std::string_view path, const Deadline& deadline) {
  if (auto c = check_path(path, 0); !c) return tl::unexpected(c.error());
  const char* id = ls_v2_ ? "LIS2" : "LIST";
  const char* entry_id = ls_v2_ ? "DNT2" : "DENT";
  if (auto w = write(encode_sync_request(id, path), deadline); !w) return tl::unexpected(w.error());
  std::vector<RemoteEntry> out;
  const size_t body_size = ls_v2_ ? kDentV2Body : kDentV1Body;
  char body[kDentV2Body];
  while (true) {
    char head[4];
    if (auto r = read_exact(head, 4, deadline); !r) return tl::unexpected(r.error());
    std::string_view got(head, 4);
    if (got == "FAIL") return tl::unexpected(read_failure("cannot list " + quoted(path), deadline));
    bool done = got == "DONE";
    if (!done && got != entry_id) {
      return tl::unexpected(broken(ProtocolError(K::Protocol, "unexpected record in a directory listing")));
    }
    if (auto r = read_exact(body, body_size, deadline); !r) return tl::unexpected(r.error());
    if (done) return out;
    RemoteEntry entry;
    std::uint32_t name_size;
    if (ls_v2_) {
      auto [st, n] = decode_dent_v2(body);
      entry.stat = st.stat;
      name_size = n;
    } else {
      auto [st, n] = decode_dent_v1(body);
      entry.stat = st;
      name_size = n;
    }
    if (name_size > kSyncPathMax) {
      return tl::unexpected(broken(ProtocolError(K::Protocol, "directory entry name is too long")));
    }
    entry.name.resize(name_size);
    if (auto r = read_exact(entry.name.data(), name_size, deadline); !r) return tl::unexpected(r.error());
    out.push_back(std::move(entry));
  }
}

Result<void> SyncSession::send(std::string_view path, std::uint32_t mode, std::int64_t mtime, const SourceFn& source,
                               std::optional<std::uint64_t> total, const ProgressFn& progress,
                               const Deadline& deadline) {
  std::string path_and_mode = std::string(path) + "," + std::to_string(mode);
  if (auto c = check_path(path, path_and_mode.size() - path.size()); !c) return tl::unexpected(c.error());
  const std::string context = "cannot push to " + quoted(path);
  if (auto w = write(encode_sync_request("SEND", path_and_mode), deadline); !w) return tl::unexpected(w.error());
  // The device may refuse (FAIL) while data is still arriving; look for an
  // early answer before each chunk.
  auto early_failure = [&]() -> std::optional<ProtocolError> {
    if (!stream_->readable_now()) return std::nullopt;
    char head[4];
    if (auto r = read_exact(head, 4, deadline); !r) return r.error();
    if (std::string_view(head, 4) == "FAIL") return read_failure(context, deadline);
    return broken(ProtocolError(K::Protocol, "unexpected answer while sending a file"));
  };
  std::string chunk(8 + kSyncDataMax, '\0');
  std::uint64_t done = 0;
  while (true) {
    if (auto e = deadline.check("pushing " + quoted(path))) return tl::unexpected(broken(*e));
    auto n = source(chunk.data() + 8, kSyncDataMax);
    if (!n) {
      usable_ = false;
      return tl::unexpected(n.error());
    }
    if (*n == 0) break;
    if (auto e = early_failure()) return tl::unexpected(*e);
    std::string header = encode_sync_header("DATA", static_cast<std::uint32_t>(*n));
    std::memcpy(chunk.data(), header.data(), 8);
    if (auto w = write(std::string_view(chunk.data(), 8 + *n), deadline); !w) {
      if (auto e = early_failure()) return tl::unexpected(*e);
      return tl::unexpected(w.error());
    }
    done += *n;
    if (progress) progress(done, total);
  }
  std::uint32_t stamp = mtime < 0 ? 0 : static_cast<std::uint32_t>(mtime);
  if (auto w = write(encode_sync_header("DONE", stamp), deadline); !w) {
    if (auto e = early_failure()) return tl::unexpected(*e);
    return tl::unexpected(w.error());
  }
  char head[8];
  if (auto r = read_exact(head, 4, deadline); !r) return tl::unexpected(r.error());
  std::string_view got(head, 4);
  if (got == "FAIL") return tl::unexpected(read_failure(context, deadline));
  if (got != "OKAY") return tl::unexpected(broken(ProtocolError(K::Protocol, "unexpected answer to a file push")));
  if (auto r = read_exact(head + 4, 4, deadline); !r) return tl::unexpected(r.error());
  return {};
}

Result<void> SyncSession::recv(std::string_view path, const SinkFn& sink, std::optional<std::uint64_t> total,
                               const ProgressFn& progress, const Deadline& deadline) {
  if (auto c = check_path(path, 0); !c) return tl::unexpected(c.error());
  if (auto w = write(encode_sync_request("RECV", path), deadline); !w) return tl::unexpected(w.error());
  std::string buffer(kSyncDataMax, '\0');
  std::uint64_t done = 0;
  while (true) {
    char head[8];
    if (auto r = read_exact(head, 4, deadline); !r) return tl::unexpected(r.error());
    std::string_view got(head, 4);
    if (got == "FAIL") return tl::unexpected(read_failure("cannot pull " + quoted(path), deadline));
    if (auto r = read_exact(head + 4, 4, deadline); !r) return tl::unexpected(r.error());
    if (got == "DONE") return {};
    if (got != "DATA") return tl::unexpected(broken(ProtocolError(K::Protocol, "unexpected record in a file pull")));
    std::uint32_t size = read_u32le(head + 4);
    if (size > kSyncDataMax) {
      return tl::unexpected(broken(ProtocolError(K::Protocol, "data chunk of " + std::to_string(size) + " bytes")));
    }
    if (auto r = read_exact(buffer.data(), size, deadline); !r) return tl::unexpected(r.error());
    if (auto s = sink(std::string_view(buffer.data(), size)); !s) {
      usable_ = false;
      return s;
    }
    done += size;
    if (progress) progress(done, total);
  }
}

}  // namespace qlix_lib::adb::protocol
