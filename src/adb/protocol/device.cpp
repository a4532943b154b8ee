#include "adb/protocol/device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "adb/protocol/scratch.h"
#include "adb/shell_end.h"
#include "utils/exit_cleanup.h"
#include "utils/leftovers.h"
#include "utils/log.h"
#include "utils/text.h"

namespace qlix_lib::adb::protocol {

namespace {

using K = ProtocolError::Kind;
namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return log::logger("adb::protocol"); }

ProtocolError local_error(const std::string& what) { return ProtocolError(K::LocalIo, what, IoError::last()); }

// The last component of a device path ("" for "/").
std::string remote_basename(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(name);
}

// 0666 less the process umask (read without changing it).
mode_t new_file_mode() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      break;
    }
  }
  return 0666 & ~mask;
}

Result<void> write_fd(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(local_error("cannot write " + path.string()));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Opens a local file to send. A FIFO would block the open until some
// writer came, so the open does not wait; the caller checks the type and
// gets a descriptor that blocks again.
int open_to_send(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

// Reads a local file descriptor (owned by the caller) chunk by chunk.
SourceFn fd_source(int fd, const fs::path& path) {
  return [fd, path](char* data, size_t size) -> Result<size_t> {
    while (true) {
      ssize_t n = ::read(fd, data, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return tl::unexpected(local_error("cannot read " + path.string()));
    }
  };
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kPngEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);

// Whether the package manager said it did what it was asked: its own
// "Success" line, no "Failure" line, and no failing status (when the shell
// reports one). Its failure words may hold the file's path or the package's
// name, so "Success" anywhere in them proves nothing.
bool pm_succeeded(const ShellOutput& answer) {
  if (answer.exit_code && *answer.exit_code != 0) return false;
  const std::string text = answer.out + answer.err;
  if (utils::first_line_starting(text, {"Failure"})) return false;
  return utils::has_line(text, "Success");
}

// Whether a scratch folder's `mkdir` made it: its status, or, from an
// interactive shell that gives none, no words (it says nothing when it
// succeeds).
bool scratch_made(const ShellOutput& answer) {
  if (answer.exit_code) return *answer.exit_code == 0;
  return utils::trim(answer.out + answer.err).empty();
}

// The words of a package manager answer that printed nothing: how it
// ended, never a blank.
std::string said_nothing(const ShellOutput& answer) {
  if (!answer.exit_code) return "no answer (the device gave no exit status)";
  return "the command exited with status " + std::to_string(*answer.exit_code) + " and printed nothing";
}

}  // namespace

std::string reboot_service(RebootKind kind) {
  switch (kind) {
    case RebootKind::System: return "reboot:";
    case RebootKind::Bootloader: return "reboot:bootloader";
    case RebootKind::Recovery: return "reboot:recovery";
    case RebootKind::Sideload: return "reboot:sideload";
    case RebootKind::SideloadAutoReboot: return "reboot:sideload-auto-reboot";
    case RebootKind::Fastboot: return "reboot:fastboot";
  }
  return "reboot:";
}

Device Device::via_server(ServerClient server, DeviceSelector selector) {
  return Device(std::make_unique<ServerTransport>(std::move(server), std::move(selector)));
}

Result<FeatureSet> Device::features(const CallOptions& call) {
  if (features_) return *features_;
  auto f = transport_->features(Deadline(call));
  if (!f) return tl::unexpected(f.error());
  features_ = *f;
  return *f;
}

// --- shell -------------------------------------------------------------------------

namespace {

// Feeds a descriptor's bytes to a shell stream while its output is read:
// one chunk at a time, sent only when the stream takes it without waiting,
// so that neither side can block the other.
class InputFeed {
 public:
  InputFeed(int fd, bool shell_protocol) : fd_(fd), shell_protocol_(shell_protocol) {}

  bool open() const { return fd_ >= 0; }

  // Reads what is ready and sends what the stream takes now. True when
  // something moved. A stream that takes no more (the command ended) ends
  // the feed; its output is still read.
  bool step(ByteStream& s, const Deadline& deadline) {
    if (fd_ < 0) return false;
    bool moved = false;
    if (pending_.empty() && !at_end_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        char buf[kChunk];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
          pending_.assign(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          at_end_ = true;
        }
        moved = true;
      }
    }
    if ((pending_.empty() && !at_end_) || !s.writable_now()) return moved;
    std::string packet;
    if (!pending_.empty()) {
      packet = shell_protocol_ ? encode_shell_packet(ShellPacketId::Stdin, pending_) : pending_;
      pending_.clear();
    } else {
      fd_ = -1;  // the end: said once, then nothing more to feed
      if (!shell_protocol_) return true;
      packet = encode_shell_packet(ShellPacketId::CloseStdin, "");
    }
    if (auto w = s.write(packet, deadline); !w) {
      if (w.error().kind() == K::Stopped || w.error().kind() == K::TimedOut) stopped_ = w.error();
      fd_ = -1;
    }
    return true;
  }

  // The caller's stop or time limit met while sending.
  const std::optional<ProtocolError>& stopped() const { return stopped_; }

 private:
  // A shell packet's header and this fit the smallest payload a device takes.
  static constexpr size_t kChunk = kMaxPayloadV1 - 5;
  int fd_;
  bool shell_protocol_;
  bool at_end_ = false;
  std::string pending_;
  std::optional<ProtocolError> stopped_;
};

// How long a read of the output waits while input may still arrive.
constexpr std::chrono::milliseconds kInputPoll(20);

}  // namespace

Result<std::optional<int>> Device::shell_stream(std::string_view command, const ShellSinks& sinks,
                                                const CallOptions& call, int input) {
  Deadline deadline(call);
  auto f = features(call);
  if (!f) return tl::unexpected(f.error());
  const bool v2 = f->count(kFeatureShellV2) > 0;
  // Without the shell protocol the stream carries no exit status: the
  // command's end is marked in its output (adb/shell_end.h) and the status
  // read from the mark, so a failed command is not taken for a finished one.
  // An interactive shell (no command, or a blank one) has no end to mark.
  const bool marked = !v2 && !utils::trim(command).empty();
  const ShellEnd end = marked ? ShellEnd::fresh() : ShellEnd(std::string());
  std::optional<ShellEndFilter> filter;
  if (marked) filter.emplace(end, [&](std::string_view d) { if (sinks.out) sinks.out(d); });
  std::string service = (v2 ? "shell,v2,raw:" : "shell:") + (marked ? end.wrap(command) : std::string(command));
  logger()->debug("Opening a shell on {} ({})", transport_->describe(), v2 ? "shell protocol" : "raw");
  auto stream = transport_->open(service, deadline);
  if (!stream) return tl::unexpected(stream.error());
  ByteStream& s = **stream;
  InputFeed feed(input, v2);
  if (v2 && !feed.open()) {
    if (auto w = s.write(encode_shell_packet(ShellPacketId::CloseStdin, ""), deadline); !w) {
      return tl::unexpected(ProtocolError(K::Interrupted, "the shell stream broke: " + w.error().message()));
    }
  }
  ShellPacketDecoder decoder;
  std::optional<int> exit_code;
  std::string buf(64 * 1024, '\0');
  auto on_packet = [&](ShellPacketId id, std::string_view payload) {
    if (exit_code) return;
    switch (id) {
      case ShellPacketId::Stdout:
        if (sinks.out) sinks.out(payload);
        break;
      case ShellPacketId::Stderr:
        if (sinks.err) sinks.err(payload);
        break;
      case ShellPacketId::Exit:
        exit_code = payload.empty() ? 0 : static_cast<int>(static_cast<unsigned char>(payload[0]));
        break;
      default: break;
    }
  };
  while (true) {
    // While input is still to be sent, the output is read when it is there
    // (or in short waits), so the input moves in between.
    Deadline wait = deadline;
    if (feed.open()) {
      const bool moved = feed.step(s, deadline);
      if (feed.stopped()) return tl::unexpected(*feed.stopped());
      if (feed.open()) {
        if (moved && !s.readable_now()) continue;
        wait = deadline.capped(kInputPoll);
      }
    }
    auto n = s.read(buf.data(), buf.size(), wait);
    if (!n) {
      const ProtocolError& e = n.error();
      if (e.kind() == K::TimedOut && !deadline.expired() && feed.open()) continue;  // only the short wait
      if (e.kind() == K::Stopped || e.kind() == K::TimedOut) return tl::unexpected(e);
      return tl::unexpected(ProtocolError(K::Interrupted, "the shell stream broke: " + e.message()));
    }
    if (*n == 0) {
      if (!v2 && !marked) return std::optional<int>();
      if (marked) {
        if (std::optional<int> status = filter->finish()) return status;
      }
      return tl::unexpected(ProtocolError(K::Interrupted, "the shell stream ended without an exit status"));
    }
    if (!v2) {
      if (marked) {
        filter->feed(std::string_view(buf.data(), *n));
      } else if (sinks.out) {
        sinks.out(std::string_view(buf.data(), *n));
      }
      continue;
    }
    if (auto r = decoder.feed(std::string_view(buf.data(), *n), on_packet); !r) return tl::unexpected(r.error());
    if (exit_code) return exit_code;
  }
}

ShellResult<ShellOutput> Device::collect(bool exec, std::string_view command, const CollectOptions& options) {
  ShellOutput output;
  bool over = false;
  auto keep = [&](std::string& into, std::string_view data) {
    size_t room = options.max_output - std::min(options.max_output, output.out.size() + output.err.size());
    if (data.size() > room) over = true;
    into.append(data.substr(0, room));
  };
  ShellSinks sinks{[&](std::string_view d) { keep(output.out, d); }, [&](std::string_view d) { keep(output.err, d); }};
  if (exec) {
    auto r = exec_stream(command, sinks.out, options.call);
    if (!r) return tl::unexpected(ShellError{r.error(), std::move(output)});
  } else {
    auto r = shell_stream(command, sinks, options.call);
    if (!r) return tl::unexpected(ShellError{r.error(), std::move(output)});
    output.exit_code = *r;
  }
  if (over) {
    ProtocolError e(K::OutputTooLarge,
                    "the command's output passed the limit of " + std::to_string(options.max_output) + " bytes");
    return tl::unexpected(ShellError{std::move(e), std::move(output)});
  }
  return output;
}

ShellResult<ShellOutput> Device::shell(std::string_view command, const CollectOptions& options) {
  return collect(false, command, options);
}

Result<void> Device::exec_stream(std::string_view command, const std::function<void(std::string_view)>& sink,
                                 const CallOptions& call) {
  Deadline deadline(call);
  auto stream = transport_->open("exec:" + std::string(command), deadline);
  if (!stream) return tl::unexpected(stream.error());
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = (*stream)->read(buf.data(), buf.size(), deadline);
    if (!n) {
      const ProtocolError& e = n.error();
      if (e.kind() == K::Stopped || e.kind() == K::TimedOut) return tl::unexpected(e);
      return tl::unexpected(ProtocolError(K::Interrupted, "the exec stream broke: " + e.message()));
    }
    if (*n == 0) return {};
    if (sink) sink(std::string_view(buf.data(), *n));
  }
}

ShellResult<ShellOutput> Device::exec(std::string_view command, const CollectOptions& options) {
  return collect(true, command, options);
}

ShellResult<ShellOutput> Device::logcat(const std::vector<std::string>& args, const CollectOptions& options) {
  std::string command = "logcat";
  for (const std::string& a : args) command += " " + utils::shell_quote(a);
  return shell(command, options);
}

Result<std::string> Device::screencap_png(const CollectOptions& options) {
  auto r = exec("screencap -p", options);
  if (!r) return tl::unexpected(r.error().error);
  std::string& png = r->out;
  if (png.size() < kPngSignature.size() + kPngEnd.size() || png.compare(0, 8, kPngSignature) != 0) {
    return tl::unexpected(ProtocolError(K::Protocol, "the screen capture is not a PNG image"));
  }
  if (png.compare(png.size() - kPngEnd.size(), kPngEnd.size(), kPngEnd) != 0) {
    return tl::unexpected(ProtocolError(K::Protocol, "the screen capture ended before the end of its PNG image"));
  }
  return std::move(png);
}

// --- files --------------------------------------------------------------------------

Result<RemoteStat> Device::stat(std::string_view path, const CallOptions& call) {
  Deadline deadline(call);
  auto f = features(call);
  if (!f) return tl::unexpected(f.error());
  auto session = SyncSession::open(*transport_, *f, deadline);
  if (!session) return tl::unexpected(session.error());
  return session->stat(path, deadline);
}

Result<std::optional<RemoteStat>> Device::stat_if_exists(std::string_view path, const CallOptions& call) {
  Deadline deadline(call);
  auto f = features(call);
  if (!f) return tl::unexpected(f.error());
  auto session = SyncSession::open(*transport_, *f, deadline);
  if (!session) return tl::unexpected(session.error());
  return session->stat_if_exists(path, deadline);
}

Result<std::vector<RemoteEntry>> Device::list(std::string_view path, const CallOptions& call) {
  Deadline deadline(call);
  auto f = features(call);
  if (!f) return tl::unexpected(f.error());
  auto session = SyncSession::open(*transport_, *f, deadline);
  if (!session) return tl::unexpected(session.error());
  return session->list(path, deadline);
}

Result<void> Device::push(const SourceFn& source, std::string_view remote, std::uint32_t mode, std::int64_t mtime,
                          std::optional<std::uint64_t> total, const TransferOptions& options) {
  Deadline deadline(options.call);
  auto f = features(options.call);
  if (!f) return tl::unexpected(f.error());
  auto session = SyncSession::open(*transport_, *f, deadline);
  if (!session) return tl::unexpected(session.error());
  return session->send(remote, mode, mtime, source, total, options.progress, deadline);
}

Result<void> Device::push_file(const fs::path& local, std::string_view remote, const TransferOptions& options) {
  Deadline deadline(options.call);
  Fd fd(open_to_send(local));
  if (fd.get() < 0) return tl::unexpected(local_error("cannot open " + local.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(local_error("cannot read " + local.string()));
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(ProtocolError(K::LocalIo, local.string() + " is not a regular file"));
  }
  auto f = features(options.call);
  if (!f) return tl::unexpected(f.error());
  auto session = SyncSession::open(*transport_, *f, deadline);
  if (!session) return tl::unexpected(session.error());
  std::string target(remote);
  auto existing = session->stat_if_exists(remote, deadline);
  if (!existing) return tl::unexpected(existing.error());
  if (*existing && (*existing)->is_directory()) {
    if (!target.empty() && target.back() != '/') target.push_back('/');
    target += local.filename().string();
  }
  logger()->debug("Pushing {} to {} on {}", local.string(), target, transport_->describe());
  return session->send(target, static_cast<std::uint32_t>(st.st_mode), static_cast<std::int64_t>(st.st_mtime),
                       fd_source(fd.get(), local), static_cast<std::uint64_t>(st.st_size), options.progress, deadline);
}

Result<void> Device::pull(std::string_view remote, const SinkFn& sink, const TransferOptions& options) {
  Deadline deadline(options.call);
  auto f = features(options.call);
  if (!f) return tl::unexpected(f.error());
  auto session = SyncSession::open(*transport_, *f, deadline);
  if (!session) return tl::unexpected(session.error());
  return session->recv(remote, sink, std::nullopt, options.progress, deadline);
}

Result<void> Device::pull_file(std::string_view remote, const fs::path& local, const TransferOptions& options) {
  Deadline deadline(options.call);
  auto f = features(options.call);
  if (!f) return tl::unexpected(f.error());
  auto session = SyncSession::open(*transport_, *f, deadline);
  if (!session) return tl::unexpected(session.error());
  auto found = session->stat_if_exists(remote, deadline);
  if (!found) return tl::unexpected(found.error());
  if (!*found) {
    return tl::unexpected(ProtocolError(K::Failed, "cannot pull " + quoted(remote) + ": No such file or directory"));
  }
  const RemoteStat* st = &**found;
  if (st->is_directory()) {
    return tl::unexpected(ProtocolError(K::Failed, "cannot pull " + quoted(remote) + ": Is a directory"));
  }

  fs::path dest = local;
  std::error_code ec;
  if (fs::is_directory(local, ec)) {
    std::string name = remote_basename(remote);
    if (name.empty() || name == "/") {
      return tl::unexpected(ProtocolError(K::InvalidArgument, "device path " + quoted(remote) + " has no file name"));
    }
    dest = local / name;
  }
  fs::path parent = dest.parent_path();
  if (parent.empty()) parent = ".";
  utils::remove_pull_leftovers(parent);
  std::string pattern = (parent / utils::pull_file_template(dest.filename().string())).string();
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(local_error("cannot create a file in " + parent.string()));
  const fs::path temp = pattern;
  const utils::ExitPathGuard left_behind(temp);  // removed even on a hurried exit
  auto discard = [&](ProtocolError e) -> Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return tl::unexpected(std::move(e));
  };

  logger()->debug("Pulling {} from {} into {}", std::string(remote), transport_->describe(), dest.string());
  SinkFn sink = [&](std::string_view data) { return write_fd(fd.get(), data, temp); };
  if (auto r = session->recv(remote, sink, st->size, options.progress, deadline); !r) return discard(r.error());
  session->quit();

  struct stat existing {};
  mode_t mode = ::stat(dest.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : new_file_mode();
  if (::fchmod(fd.get(), mode) != 0) return discard(local_error("cannot set the mode of " + temp.string()));
  // No fsync: the copy is the caller's file, not one of ours, and the rename
  // alone already keeps a failed or interrupted pull from leaving a partial
  // file (forcing every byte to disk first would cost a large pull a
  // noticeable part of its time).
  if (::close(fd.release()) != 0) return discard(local_error("cannot write " + temp.string()));
  if (::rename(temp.c_str(), dest.c_str()) != 0) return discard(local_error("cannot replace " + dest.string()));
  return {};
}

// --- packages ------------------------------------------------------------------------

Result<std::string> Device::install(const fs::path& apk, const std::vector<std::string>& options,
                                    const TransferOptions& transfer) {
  std::string name = apk.filename().string();
  if (name.empty()) return tl::unexpected(ProtocolError(K::InvalidArgument, "package path has no file name"));
  Fd fd(open_to_send(apk));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return tl::unexpected(local_error("cannot open " + apk.string()));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(ProtocolError(K::LocalIo, apk.string() + " is not a regular file"));
  CollectOptions shell_options;
  shell_options.call = transfer.call;
  auto answer = install_via_scratch<Result<ShellOutput>>(
      name,
      [&](const std::string& make) -> std::optional<ProtocolError> {
        auto made = shell(make, shell_options);
        if (!made) return made.error().error;
        if (scratch_made(*made)) return std::nullopt;
        const std::string said(utils::trim(made->out + made->err));
        return ProtocolError(K::Failed, "cannot make a folder for the package on the device: " +
                                            (said.empty() ? said_nothing(*made) : said));
      },
      [&](const std::string& remote) -> Result<ShellOutput> {
        // Pushed to exactly this path (not inside a directory of that name).
        auto pushed = push(fd_source(fd.get(), apk), remote, 0100644, static_cast<std::int64_t>(st.st_mtime),
                           static_cast<std::uint64_t>(st.st_size), transfer);
        if (!pushed) return tl::unexpected(pushed.error());
        logger()->info("Installing {}", name);
        auto installed = shell(pm_install_line(options, remote), shell_options);
        if (!installed) return tl::unexpected(installed.error().error);
        return std::move(*installed);
      },
      [&](const std::string& remove, const std::string& remote) {
        CollectOptions remove_options;
        remove_options.call.timeout = kScratchRemovalLimit;
        auto rm = shell(remove, remove_options);
        if (!rm) logger()->warn("Could not remove the package copy {}: {}", remote, rm.error().message());
      });
  if (!answer) return tl::unexpected(answer.error());
  std::string text = answer->out + answer->err;
  std::string trimmed(utils::trim(text));
  if (!pm_succeeded(*answer)) {
    return tl::unexpected(ProtocolError(K::Failed, "pm install: " + (trimmed.empty() ? said_nothing(*answer) : trimmed)));
  }
  return trimmed;
}

Result<std::string> Device::uninstall(std::string_view package, bool keep_data, const CallOptions& call) {
  std::string command = "pm uninstall";
  if (keep_data) command += " -k";
  command += " " + utils::shell_quote(package);
  CollectOptions options;
  options.call = call;
  auto answer = shell(command, options);
  if (!answer) return tl::unexpected(answer.error().error);
  std::string trimmed(utils::trim(answer->out + answer->err));
  if (!pm_succeeded(*answer)) {
    return tl::unexpected(ProtocolError(K::Failed, "pm uninstall: " + (trimmed.empty() ? said_nothing(*answer) : trimmed)));
  }
  return trimmed;
}

// --- daemon requests ----------------------------------------------------------------------

Result<std::string> Device::read_all(std::string_view service, const Deadline& deadline) {
  auto stream = transport_->open(service, deadline);
  if (!stream) return tl::unexpected(stream.error());
  std::string out;
  char buf[4096];
  while (out.size() < (1 << 20)) {
    auto n = (*stream)->read(buf, sizeof buf, deadline);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<void> Device::reboot(RebootKind kind, const CallOptions& call) {
  Deadline deadline = Deadline(call).capped(std::chrono::seconds(10));
  logger()->info("Rebooting {} ({})", transport_->describe(), reboot_service(kind));
  auto stream = transport_->open(reboot_service(kind), deadline);
  if (!stream) return tl::unexpected(stream.error());
  // Wait for the device to drop the stream; a read that fails is the
  // device going down. A device that reboots says nothing first: any
  // answer is its refusal ("reboot failed: ...").
  std::string said;
  char buf[256];
  while (said.size() < 4096) {
    auto n = (*stream)->read(buf, sizeof buf, deadline);
    if (!n || *n == 0) break;
    said.append(buf, *n);
  }
  const std::string_view words = utils::trim(said);
  if (!words.empty()) {
    return tl::unexpected(
        ProtocolError(K::Failed, "the device did not reboot; it answered: " + utils::lossy_utf8(words)));
  }
  return {};
}

Result<std::string> Device::tcpip(std::uint16_t port, const CallOptions& call) {
  auto text = read_all("tcpip:" + std::to_string(port), Deadline(call));
  if (!text) return tl::unexpected(text.error());
  return std::string(utils::trim(*text));
}

Result<std::string> Device::usb(const CallOptions& call) {
  auto text = read_all("usb:", Deadline(call));
  if (!text) return tl::unexpected(text.error());
  return std::string(utils::trim(*text));
}

}  // namespace qlix_lib::adb::protocol
