/*
 * Finds or downloads the external trace program, runs it as a child on a loopback port and talks
 * to it over HTTP. `create` drives the sequence: `ensure_trace_processor` yields a path, each
 * attempt picks a port and spawns a child, and `wait_for_ready` polls until it answers.
 * `load_trace` and `query` then use the client and port that `create` stored, so the trace has to
 * be loaded before queries can see it. Downloaded programs are tied to a SHA-256 digest, either
 * pinned by the build or recorded beside the program, which is checked again whenever the cached
 * copy is about to be used.
 */
#include "core/perf/processor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "config/paths.h"
#include "constants.h"
#include "utils/lazy_crypto.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/runtime.h"
#include "utils/text.h"

// Build settings (src/core/perf/deps.cmake).
#ifndef QLIX_TRACE_PROCESSOR_BASE_URL
#define QLIX_TRACE_PROCESSOR_BASE_URL "https://traceprocessor.zelt.example"
#endif
#ifndef QLIX_TRACE_PROCESSOR_SHA256_MAC_ARM64
#define QLIX_TRACE_PROCESSOR_SHA256_MAC_ARM64 ""
#endif
#ifndef QLIX_TRACE_PROCESSOR_SHA256_LINUX_AMD64
#define QLIX_TRACE_PROCESSOR_SHA256_LINUX_AMD64 ""
#endif
#ifndef QLIX_TRACE_PROCESSOR_SHA256_LINUX_ARM64
#define QLIX_TRACE_PROCESSOR_SHA256_LINUX_ARM64 ""
#endif

namespace qlix_lib::core::perf {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::logger("perf::trace_processor"); }

// Quotes a path for log lines, putting a backslash before quotes and backslashes, so a name like
// a"b appears as "a\"b" and its end stays visible.
std::string debug_path(const fs::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Looks at the directory entry itself without following links, so a symbolic link counts as
// existing even when its target is gone. A failed lookup, for example through an unreadable
// directory, counts as not existing.
bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A port that was free on the loopback interface a moment ago.
std::optional<std::uint16_t> free_loopback_port() {
  // The socket serves only to make the kernel choose a number and is closed before the child
  // starts. Another process can take the port in between, which is why `create` tries again with a
  // fresh one.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    // Binding to port 0 lets the kernel assign one, and `getsockname` has written it back into
    // `addr` in network byte order. If either call fails, `port` stays empty.
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

#ifdef __linux__
// The local addresses (hexadecimal, as the kernel writes them) on which the
// process `pid` listens on `port`. Empty when nothing can be read.
std::vector<std::string> listening_addresses(int pid, std::uint16_t port) {
  // The kernel's TCP tables cover more than this one process, so the socket inodes held by `pid`
  // are gathered first and used below to pick out its rows.
  std::set<std::string> inodes;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(it->path(), lec).string();
    if (!lec && target.starts_with("socket:[") && target.ends_with("]")) {
      // The prefix "socket:[" has 8 characters and the closing bracket 1, hence the 9. For
      // "socket:[12345]", 14 characters long, this takes 5 characters from offset 8: "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<std::string> out;
  char port_hex[8];
  // The tables print ports as four upper-case hexadecimal digits, so 8080 has to be compared as
  // "1F90".
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:tm retrnsmt uid timeout inode
      std::vector<std::string> f;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        // Columns are padded with runs of spaces, which the loop above skips. When no further
        // space exists, the field runs to the end of the line and `i` is set to the line length,
        // which ends the loop.
        const size_t j = line.find(' ', i);
        if (i < line.size()) f.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
        i = j == std::string::npos ? line.size() : j;
      }
      // State 0A is TCP LISTEN, and field 9 is the inode. The size test comes first because the
      // later tests index up to field 9.
      if (f.size() < 10 || f[3] != "0A" || !inodes.contains(f[9])) continue;
      const size_t colon = f[1].find(':');
      if (colon == std::string::npos || f[1].substr(colon + 1) != port_hex) continue;
      out.push_back(f[1].substr(0, colon));
    }
  }
  return out;
}

bool is_loopback_hex(const std::string& a) {
  if (a.size() == 8) return a.substr(6, 2) == "7F";          // 127.x.x.x, little-endian
  if (a == "00000000000000000000000001000000") return true;  // ::1
  // ::ffff:127.x.x.x
  return a.size() == 32 && a.substr(0, 16) == "0000000000000000" && a.substr(16, 8) == "FFFF0000" &&
         a.substr(30, 2) == "7F";
}
#endif

// The build setting that pins the digest of `platform`'s build.
std::string pin_setting(std::string_view platform) {
  // Produces the macro name that messages tell the user to set: "linux-amd64" becomes
  // QLIX_TRACE_PROCESSOR_SHA256_LINUX_AMD64. The names must stay in step with the macros at the
  // top.
  std::string out = "QLIX_TRACE_PROCESSOR_SHA256_";
  for (char c : platform)
    out.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

// The digest recorded beside a program accepted on first use.
fs::path recorded_digest_path(const fs::path& program) { return fs::path(program.string() + ".sha256"); }

// Reads the first line only and accepts exactly 64 lower-case hexadecimal digits after trimming. A
// missing, truncated or upper-case record is treated as no record at all.
std::optional<std::string> recorded_digest(const fs::path& program) {
  std::ifstream in(recorded_digest_path(program));
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  const std::string_view hex = utils::trim(text);
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  return std::string(hex);
}

// Written beside the program through a temporary file, so a reader sees the
// whole digest or none.
bool record_digest(const fs::path& program, const std::string& hex) {
  const fs::path target = recorded_digest_path(program);
  // The temporary name lies in the same directory as the target, because a rename replaces a file
  // atomically only within one filesystem.
  std::string tmpl = target.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const std::string line = hex + "\n";
  // A short write counts as failure and is not continued. The data is synced before the rename, so
  // that the final name does not come to refer to contents that never reached the disk.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (written) fs::rename(tmpl, target, ec);
  if (!written || ec) {
    fs::remove(tmpl, ec);
    return false;
  }
  return true;
}

// The digest a download or the cached program must have: the one pinned by
// the build, else the one recorded when the program was first accepted.
std::optional<std::string> expected_digest(const TraceProcessorDownload& d, const fs::path& program) {
  // A pinned digest wins over a recorded one, so a build that gains a pin stops relying on what an
  // earlier run accepted.
  if (!d.sha256.empty()) return d.sha256;
  return recorded_digest(program);
}

// Downloads into a private temporary file beside the final name, checks the
// digest, and only then makes it executable and moves it into place. Without
// a digest to check (none pinned, none recorded) the program is accepted
// only over HTTPS, with a warning that gives its digest and the setting that
// pins it; that digest is recorded and checked from then on.
PerfResult<fs::path> download(const TraceProcessorDownload& d, const fs::path& bin_dir) {
  const std::string url = d.url();
  // Read before anything is fetched. A digest recorded by an earlier run therefore still binds a
  // new download, even when the program itself has been deleted from the cache.
  const std::optional<std::string> expected = expected_digest(d, bin_dir / d.program);
  if (!expected && !url.starts_with("https://")) {
    return unexpected(PerfError::download_failed("Refusing to download " + url +
                                                 " over plain HTTP without a pinned SHA-256 (build setting " +
                                                 pin_setting(d.platform) + ")"));
  }
  logger()->info("Downloading trace_processor_shell {} for {}...", d.version, d.platform);
  std::error_code ec;
  fs::create_directories(bin_dir, ec);
  if (ec) {
    return unexpected(PerfError::download_failed("Failed to create bin dir: failed to create directory `" +
                                                 bin_dir.string() + "`: " + IoError(ec).message()));
  }
  // Each download has its own temporary file, so concurrent starts cannot
  // write into one another's.
  std::string tmpl = (bin_dir / (d.program + ".tmp.XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(PerfError::download_failed("Failed to create temp file: " + IoError::last().message()));
  const fs::path tmp = tmpl;
  // Every early return below relies on this guard to close the descriptor and delete the partial
  // file. It is declared right after the file is created, so no exit in between can leave the file
  // behind.
  struct Cleanup {
    fs::path path;
    int fd;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) {
        std::error_code e;
        fs::remove(path, e);
      }
    }
  } cleanup{tmp, fd};

  // Hashing is set up before the request, so a failure here costs no transfer.
  auto crypto = utils::lazy_crypto::load();
  if (!crypto) return unexpected(PerfError::download_failed("Failed to create HTTP client: " + crypto.error()));
  const auto& c = **crypto;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(c.evp_md_ctx_new(), c.evp_md_ctx_free);
  if (!md || c.evp_digest_init_ex(md.get(), c.evp_sha256(), nullptr) != 1) {
    return unexpected(PerfError::download_failed("Failed to create HTTP client: digest setup failed"));
  }
  HttpOptions options;
  options.timeout = d.timeout;
  options.stop = d.stop;
  auto client = make_http_transport(options);
  std::uint64_t bytes = 0;
  std::string write_error;
  // Writes and hashes each chunk as it arrives, so the program is never held in memory whole.
  // Returning false reports a failed write, and `write_error` keeps the reason for the messages
  // after the call.
  auto reply = client->get_streamed(url, [&](std::string_view chunk) {
    size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::write(cleanup.fd, chunk.data() + done, chunk.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = IoError::last().message();
        return false;
      }
      // `write` may take only part of the chunk, so the loop resumes at `done`: if 1000 of 4096
      // bytes were taken, the next call offers the remaining 3096.
      done += static_cast<size_t>(n);
    }
    c.evp_digest_update(md.get(), chunk.data(), chunk.size());
    bytes += chunk.size();
    return true;
  });
  // Local state tells three causes apart: a disk error left text in `write_error`, a transfer that
  // broke midway has `bytes` above zero, and anything else failed before the first chunk was
  // stored.
  if (!reply) {
    if (!write_error.empty()) return unexpected(PerfError::download_failed("Failed to write chunk: " + write_error));
    if (bytes > 0) return unexpected(PerfError::download_failed("Failed to read chunk: " + reply.error()));
    return unexpected(PerfError::download_failed("Download request failed: " + reply.error()));
  }
  if (!reply->success()) {
    return unexpected(PerfError::download_failed("Download failed with HTTP " + reply->status_text() + ": " + url));
  }
  if (::fsync(cleanup.fd) != 0 || ::close(cleanup.fd) != 0) {
    cleanup.fd = -1;
    return unexpected(PerfError::download_failed("Failed to flush file: " + IoError::last().message()));
  }
  // Tells the guard that the descriptor is already closed. Closing the same number twice could hit
  // a file that another thread has opened meanwhile.
  cleanup.fd = -1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  c.evp_digest_final_ex(md.get(), digest, &digest_len);
  std::string hex;
  for (unsigned i = 0; i < digest_len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  // The comparison is between strings, so both sides must be lower-case. It stands before the
  // permission change and the rename, so a file that fails it never becomes executable or reaches
  // the final name.
  if (expected && hex != *expected) {
    return unexpected(
        PerfError::download_failed("Digest mismatch for " + url + ": expected SHA-256 " + *expected + ", got " + hex));
  }
  fs::permissions(tmp, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) {
    return unexpected(PerfError::download_failed("Failed to set permissions: failed to set permissions for file `" +
                                                 tmp.string() + "`: " + IoError(ec).message()));
  }
  const fs::path final_path = bin_dir / d.program;
  fs::rename(tmp, final_path, ec);
  if (ec) {
    return unexpected(PerfError::download_failed("Failed to move binary into place: failed to rename file from " +
                                                 tmp.string() + " to " + final_path.string() + ": " +
                                                 IoError(ec).message()));
  }
  // The temporary name no longer exists after the rename, so the guard has nothing left to remove.
  cleanup.keep = true;
  logger()->info("Downloaded trace_processor_shell {} ({} bytes) to {}", d.version, bytes, debug_path(final_path));
  if (!expected) {
    logger()->warn(
        "trace_processor_shell {} for {} is not pinned by this build; accepted on first use over HTTPS "
        "with SHA-256 {}. Later runs check against it. Pin it with the build setting {}={}",
        d.version, d.platform, hex, pin_setting(d.platform), hex);
    // Without a record, an unpinned program could not pass the cache check in
    // `ensure_trace_processor` on the next run, so it is removed and the whole download is
    // reported as failed.
    if (!record_digest(final_path, hex)) {
      std::error_code e;
      fs::remove(final_path, e);
      return unexpected(PerfError::download_failed("Failed to record the digest beside " + final_path.string()));
    }
  }
  return final_path;
}

// Changes only A to F, which is enough for hexadecimal digits, and does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string trace_processor_platform() {
  if (utils::platform::current_host() == utils::platform::HostPlatform::MacOS) return "mac-arm64";
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-amd64";
#endif
}

std::string TraceProcessorDownload::url() const {
  // Trailing slashes are dropped so that the join adds exactly one: a base of "b//" gives
  // "b/v48.1/linux-arm64/trace_processor_shell" for that platform and the default names.
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + version + "/" + platform + "/" + program;
}

TraceProcessorDownload TraceProcessorDownload::pinned() {
  TraceProcessorDownload d;
  d.base_url = constants::endpoint("TRACE_PROCESSOR", QLIX_TRACE_PROCESSOR_BASE_URL);
  d.platform = trace_processor_platform();
  // Pins may be written in either case in the build settings. They are lowered here because
  // computed digests are lower-case and are compared as text.
  if (d.platform == "mac-arm64")
    d.sha256 = lower(QLIX_TRACE_PROCESSOR_SHA256_MAC_ARM64);
  else if (d.platform == "linux-arm64")
    d.sha256 = lower(QLIX_TRACE_PROCESSOR_SHA256_LINUX_ARM64);
  else
    d.sha256 = lower(QLIX_TRACE_PROCESSOR_SHA256_LINUX_AMD64);
  return d;
}

std::optional<std::string> sha256_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto crypto = utils::lazy_crypto::load();
  if (!crypto) {
    ::close(fd);
    return std::nullopt;
  }
  const auto& c = **crypto;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(c.evp_md_ctx_new(), c.evp_md_ctx_free);
  bool ok = md && c.evp_digest_init_ex(md.get(), c.evp_sha256(), nullptr) == 1;
  std::vector<char> buf(1 << 16);
  // An interrupted read is repeated, zero bytes mean the end of the file, and a negative result
  // clears `ok` so that no digest of a partly read file is returned.
  while (ok) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    c.evp_digest_update(md.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  c.evp_digest_final_ex(md.get(), digest, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

std::optional<fs::path> TraceProcessor::get_pzrk_trace_processor() {
  fs::path p = fs::path("/Applications/Tessarine.app/Contents/Resources/bin") / kTraceProcessorProgram;
  if (exists_any(p)) return p;
  return std::nullopt;
}

// The order of the checks is the order of preference. A variable that names a missing path is
// skipped rather than reported, and the search moves on. Digests apply to the cached copy and to
// downloads; programs found by the earlier steps are returned as they are.
PerfResult<fs::path> TraceProcessor::ensure_trace_processor(const TraceProcessorDownload& d) {
  if (auto env = utils::platform::env_var("QLIX_TRACE_PROCESSOR_PATH"); env && exists_any(*env)) {
    logger()->debug("trace_processor_shell found via QLIX env var: {}", debug_path(*env));
    return fs::path(*env);
  }
  if (auto env = utils::platform::env_var("PZRK_TRACE_PROCESSOR_PATH"); env && exists_any(*env)) {
    logger()->debug("trace_processor_shell found via PZRK env var: {}", debug_path(*env));
    return fs::path(*env);
  }
  if (auto p = get_pzrk_trace_processor()) {
    logger()->debug("trace_processor_shell found in PZRK bin dir: {}", debug_path(*p));
    return *p;
  }
  if (auto p = utils::Subprocess::find_program(kTraceProcessorProgram)) {
    logger()->debug("trace_processor_shell found on PATH: {}", debug_path(*p));
    return *p;
  }
  auto dir = config::config_dir();
  if (!dir) return unexpected(PerfError::download_failed("Cannot determine config dir: " + dir.error().message()));
  const fs::path bin_dir = *dir / "bin";
  const fs::path cached = bin_dir / d.program;
  if (exists_any(cached)) {
    // The cache may have been changed since it was downloaded: it runs only
    // while it still matches the pinned digest.
    const auto digest = sha256_file(cached);
    const std::optional<std::string> expected = expected_digest(d, cached);
    // A file that cannot be hashed, or for which no digest is known, is handled like a mismatch
    // and fetched again.
    if (digest && expected && *digest == *expected) {
      logger()->debug("trace_processor_shell found in cache: {}", debug_path(cached));
      return cached;
    }
    logger()->warn("Cached trace_processor_shell {} does not match its {} digest; downloading it again",
                   debug_path(cached), d.sha256.empty() ? "recorded" : "pinned");
    std::error_code ec;
    // Removes only the program. A recorded digest stays beside it, so the replacement for an
    // unpinned build must match the one first accepted.
    fs::remove(cached, ec);
  }
  return download(d, bin_dir);
}

PerfResult<std::shared_ptr<TraceProcessor>> TraceProcessor::create(const TraceProcessorOptions& options) {
  TraceProcessorDownload download = options.download;
  // A default-constructed token can never be stopped. In that case the download takes over the
  // general token, while a token set specially for the download is kept.
  if (!download.stop.stop_possible()) download.stop = options.stop;
  auto program = ensure_trace_processor(download);
  if (!program) return unexpected(program.error());
  // The constructor is private, so `std::make_shared` could not call it.
  std::shared_ptr<TraceProcessor> tp(new TraceProcessor());
  HttpOptions http;
  http.timeout = std::chrono::seconds(60);
  http.direct = true;
  http.stop = options.stop;
  tp->client_ = make_http_transport(http);
  // Runs at least once, even if `port_attempts` is zero or negative.
  for (int attempt = 1; attempt <= std::max(1, options.port_attempts); ++attempt) {
    auto port = free_loopback_port();
    if (!port) return unexpected(PerfError::start_failed("No available port found"));
    tp->port_ = *port;
    logger()->info("Starting trace processor on port {} from {}", *port, debug_path(*program));
    utils::SpawnOptions spawn;
    spawn.output_file = options.log_file.value_or(fs::path("/dev/null"));
    auto child = utils::Subprocess::spawn({program->string(), "-D", "--http-port", std::to_string(*port)}, spawn);
    if (!child) {
      return unexpected(PerfError::start_failed("Failed to spawn trace_processor_shell: " + child.error().message()));
    }
    // From here `tp` owns the child, so returning early also ends it through the destructor.
    tp->child_ = std::move(*child);
    bool ended = false;
    if (tp->wait_for_ready(options, ended)) {
#ifdef __linux__
      // Checks where the child really listens, since its command line passes only a port and no
      // address. One address outside loopback is enough to kill it and give up.
      for (const std::string& addr : listening_addresses(tp->child_.pid(), *port)) {
        if (!is_loopback_hex(addr)) {
          tp->child_.kill();
          return unexpected(PerfError::start_failed("trace processor listens beyond the loopback interface"));
        }
      }
#endif
      return tp;
    }
    tp->child_.kill();
    // Only a child that exited by itself leads to another port. One that is still running but
    // silent would gain nothing from a new number, so it ends the attempts at once.
    if (!ended) return unexpected(PerfError::start_failed("Trace processor failed to start within 3 seconds"));
    logger()->warn("Trace processor exited before answering on port {}; trying another port", *port);
  }
  return unexpected(PerfError::start_failed("Trace processor exited before answering on " +
                                            std::to_string(options.port_attempts) + " ports"));
}

// The defaults allow 30 attempts with 100 ms pauses, about 3 seconds plus the time the requests
// take. `ended` is set only when the child has exited; running out of attempts or being stopped
// leaves it false, which keeps `create` from trying another port.
bool TraceProcessor::wait_for_ready(const TraceProcessorOptions& options, bool& ended) {
  const std::string url = loopback_url(port_, "/status");
  const std::stop_token stop = options.stop;
  for (int attempt = 1; attempt <= options.ready_attempts; ++attempt) {
    auto reply = client_->get(url);
    if (reply && reply->success()) {
      logger()->info("Trace processor ready after {} attempts", attempt);
      return true;
    }
    if (child_.try_wait()) {
      ended = true;
      return false;
    }
    if (!utils::sleep_for(options.ready_pause, stop)) return false;
  }
  return false;
}

TraceProcessor::~TraceProcessor() { child_.kill(); }

PerfResult<void> TraceProcessor::load_trace(const fs::path& trace) {
  if (!exists_any(trace)) return unexpected(PerfError::trace_not_found(trace.string()));
  logger()->info("Loading trace: {}", debug_path(trace));
  std::string data;
  {
    const int fd = ::open(trace.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(PerfError::io_error(IoError::last()));
    struct stat st {};
    // The size only reserves memory. The loop reads to the end of the file, so a wrong or changing
    // size does not cut the data short.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The error is saved before `close`, which may overwrite `errno`.
        IoError e = IoError::last();
        ::close(fd);
        return unexpected(PerfError::io_error(e));
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  auto reply = client_->post(loopback_url(port_, "/parse"), data);
  // Swapping with an empty string frees the buffer, which `clear` need not do. A trace can be
  // large, and the copy has no use once it is sent.
  std::string().swap(data);
  if (!reply) return unexpected(PerfError::http_error(reply.error()));
  auto result = decode_append_trace_data_result(reply->body);
  if (!result) return unexpected(PerfError::protocol_error("Failed to decode response: " + result.error()));
  // The processor can report a failure inside a reply that decodes well. An error field that is
  // present but empty counts as success.
  if (result->error && !result->error->empty()) return unexpected(PerfError::load_failed(*result->error));
  // Sent only after the upload was accepted. Only a failed request matters here; the content of
  // the reply is not read.
  auto eof = client_->get(loopback_url(port_, "/notify_eof"));
  if (!eof) return unexpected(PerfError::http_error(eof.error()));
  logger()->info("Trace loaded successfully ({} bytes)", result->total_bytes_parsed.value_or(0));
  return {};
}

// Works on local data plus `client_` and `port_`, which do not change once `create` has returned.
// Keep it free of other shared state, since several threads may call it at once.
PerfResult<QueryResults> TraceProcessor::query(const std::string& sql) const {
  logger()->debug("Executing query: {}", sql);
  const std::string body = encode_query_args(QueryArgs{sql, std::nullopt});
  auto reply = client_->post(loopback_url(port_, "/query"), body);
  if (!reply) return unexpected(PerfError::http_error(reply.error()));
  // Receives the processor's own message, for example for bad SQL, and so stays apart from
  // `rows.error()`, which means the reply could not be decoded.
  std::string error;
  auto rows = decode_query_rows(reply->body, error);
  if (!rows) return unexpected(PerfError::protocol_error("Failed to decode query result: " + rows.error()));
  if (!error.empty()) return unexpected(PerfError::query_failed(error));
  return std::move(*rows);
}

}  // namespace qlix_lib::core::perf
