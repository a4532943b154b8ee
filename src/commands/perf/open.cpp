// `perf open`: the one-shot trace viewer server.
//
// The trace is served from 127.0.0.1 to the web UI opened in the browser,
// on a path holding a random token that only the browser link carries, so
// another local process that connects first gets a 404 like any other
// request. The server answers one connection at a time and ends once the
// trace has been sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <future>
#include <ostream>
#include <thread>

#include "commands/perf/perf.h"
#include "commands/perf/shared.h"
#include "constants.h"
#include "core/perf/trace_store.h"
#include "utils/platform.h"
#include "utils/text.h"

#ifndef QLIX_PERFETTO_UI_URL
// A build that defines this macro itself replaces the address that perfetto_ui_url hands to
// constants::endpoint.
#define QLIX_PERFETTO_UI_URL "https://ui.perfetto.dev"
#endif

namespace qlix_lib::commands::perf {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kViewerPort = 9001;
constexpr size_t kRequestBuffer = 8192;
// A connection that sends nothing for this long is dropped.
constexpr int kReceiveTimeoutSec = 10;
// One stalled send of the response for this long ends it.
constexpr int kSendTimeoutSec = 30;

// Closes a descriptor on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Setting -1 after the close makes a second reset, or the destructor after an early reset, do
  // nothing.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Without the cast a byte above 0x7F could be negative, and the shift below would index
    // outside the digit table.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// 128 random bits in lower-case hexadecimal.
Expected<std::string, Error> random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so each round fills the rest from offset got.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error("Failed to make the viewer link", Error(IoError::last().message())));
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Reads the request until the end of its headers, a full buffer, the end
// of the stream or the receive time-out. Empty when nothing arrived.
std::string read_request(int fd) {
  std::string buf(kRequestBuffer, '\0');
  size_t used = 0;
  while (used < buf.size()) {
    const ssize_t n = ::recv(fd, buf.data() + used, buf.size() - used, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's end of stream, and a negative count includes the time-out set by
    // set_timeout; either way the bytes read so far are still returned.
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    // The search covers all bytes so far, not just the last piece, since the blank line may be
    // split between two receives.
    if (std::string_view(buf.data(), used).find("\r\n\r\n") != std::string_view::npos) break;
  }
  buf.resize(used);
  return buf;
}

// Sends all of `data`; the error of the send that failed.
Expected<void, IoError> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The limit applies to each single recv or send, not to the whole exchange. A call that times out
// fails, which ends read_request with what it has and makes send_all return an error.
void set_timeout(int fd, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

Expected<std::string, IoError> read_whole_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return unexpected(IoError::last());
  std::string data;
  char buf[1 << 16];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // fread returns a short count only at the end of the file or on an error; ferror below tells
    // the two apart.
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Taken before fclose, which may change errno.
  const IoError io = IoError::last();
  std::fclose(f);
  if (failed) return unexpected(io);
  return data;
}

// Returns a listening descriptor that the caller must close; on failure it is closed here.
Expected<int, Error> bind_listener(std::uint16_t port) {
  const std::string failed = "Failed to bind port " + std::to_string(port) +
                             " \u2014 is another Perfetto server running?";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(Error(failed, Error(IoError::last().message())));
  // SO_REUSEADDR lets a new run bind the port while connections of an earlier one are still in
  // TIME_WAIT.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // The message is built before close, which could overwrite the errno of bind or listen.
    Error cause(IoError::last().message());
    ::close(fd);
    return unexpected(Error(failed, std::move(cause)));
  }
  return fd;
}

}  // namespace

std::uint16_t viewer_port() {
  if (auto v = utils::platform::env_var("QLIX_PERF_VIEWER_PORT")) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
    // The whole value must be a number from 1 to 65535: "9001x" leaves p short of the end, "70000"
    // is out of range and an empty value sets ec. Each of these falls back to kViewerPort.
    if (ec == std::errc() && p == v->data() + v->size() && port > 0 && port <= 65535) {
      return static_cast<std::uint16_t>(port);
    }
  }
  return kViewerPort;
}

std::string perfetto_ui_url() { return constants::endpoint("PERFETTO_UI", QLIX_PERFETTO_UI_URL); }

std::string perfetto_ui_origin() {
  const std::string url = perfetto_ui_url();
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t path = url.find_first_of("/?#", scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

// Adds no header of its own, so the caller must pass a Content-Length that matches body. Names and
// values are copied unescaped and must hold no line break.
std::string build_http_response(std::string_view status,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view body) {
  std::string out;
  out.reserve(body.size() + 256);
  out += "HTTP/1.1 ";
  out += status;
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

Expected<void, Error> open_browser_url(const std::string& url) {
  auto opened = utils::platform::open_url(url);
  if (!opened) return unexpected(Error("Failed to open browser", opened.error()));
  return {};
}

Expected<void, Error> open_in_perfetto_ui(const std::string& session_id, std::ostream& out, std::ostream& err,
                                          std::stop_token stop) {
  auto found = core::perf::find_trace_file(session_id);
  if (!found) return unexpected(from_perf_error(found.error()));
  fs::path path = *found;
  std::error_code ec;
  if (fs::path canon = fs::canonical(path, ec); !ec) path = canon;

  // The trace is read and the port bound before the browser is started, so a failure in either
  // ends the command with no page opened.
  auto trace = read_whole_file(path);
  if (!trace) return unexpected(Error("Failed to read trace file", Error(trace.error().message())));

  auto token = random_token();
  if (!token) return unexpected(token.error());
  const std::uint16_t port = viewer_port();
  auto bound = bind_listener(port);
  if (!bound) return unexpected(bound.error());
  // Declared before opener, so it is destroyed after that thread has been joined. The explicit
  // resets below free the port without waiting for the join.
  Fd listener(*bound);

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // A browser does not send the part after "#" to the web UI's host, so the token is not in that
  // request. The trace address is encoded because it is itself a parameter value.
  const std::string link = perfetto_ui_url() + "#!/?url=" + percent_encode(base + "/" + *token);

  // The opener runs beside the server: an opener that fetches the page
  // before it returns must find the trace being served.
  std::promise<Expected<void, Error>> opened;
  std::future<Expected<void, Error>> opener_done = opened.get_future();
  // link is copied but opened is captured by reference, which holds because the promise is
  // declared first and the jthread's destructor joins. The lambda takes no stop token, so leaving
  // this function waits until open_browser_url is done.
  std::jthread opener([&opened, link] { opened.set_value(open_browser_url(link)); });

  char size_mb[64];
  std::snprintf(size_mb, sizeof size_mb, "%.1f", static_cast<double>(trace->size()) / 1048576.0);
  out << "Serving trace (" << size_mb << " MB) on " << base << "\n"
      << "Perfetto UI will load the trace automatically.\n"
      << std::flush;

  // The closing space makes the path match in full: a longer path, or a query string after the
  // token, gets the 404.
  const std::string trace_request = "GET /" + *token + " ";
  const std::string not_found = build_http_response("404 Not Found", {{"Content-Length", "0"}, {"Connection", "close"}},
                                                    "");
  bool opener_checked = false;
  for (;;) {
    // Ctrl-C or SIGTERM: the port is given back and the command ends as an
    // interrupted one.
    if (stop.stop_requested()) {
      listener.reset();
      return unexpected(Error("Interrupted"));
    }
    // A zero wait only polls, so serving goes on while the opener is still busy. get may be called
    // once on a future, hence the flag.
    if (!opener_checked && opener_done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      opener_checked = true;
      Expected<void, Error> result = opener_done.get();
      if (!result) {
        listener.reset();
        return unexpected(result.error());
      }
    }
    pollfd pfd{listener.get(), POLLIN, 0};
    // The 100 ms limit brings the loop back to the stop and opener checks when no client connects.
    const int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) return unexpected(Error(IoError::last().message()));
    if (ready <= 0) continue;
    const int conn_fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return unexpected(Error(IoError::last().message()));
    }
    // Scoped to this round, so each continue below closes the connection.
    Fd conn(conn_fd);
    set_timeout(conn.get(), SO_RCVTIMEO, kReceiveTimeoutSec);
    set_timeout(conn.get(), SO_SNDTIMEO, kSendTimeoutSec);
    const std::string request = utils::lossy_utf8(read_request(conn.get()));
    if (request.empty()) continue;
    if (!request.starts_with(trace_request)) {
      (void)send_all(conn.get(), not_found);
      (void)::shutdown(conn.get(), SHUT_WR);
      continue;
    }
    const std::string response = build_http_response("200 OK",
                                                     {{"Access-Control-Allow-Origin", perfetto_ui_origin()},
                                                      {"Content-Type", "application/octet-stream"},
                                                      {"Content-Length", std::to_string(trace->size())},
                                                      {"Connection", "close"}},
                                                     *trace);
    auto sent = send_all(conn.get(), response);
    // Ending the write side tells the client that the response is complete; a failure here counts
    // as a failed send.
    if (sent && ::shutdown(conn.get(), SHUT_WR) != 0) sent = unexpected(IoError::last());
    conn.reset();
    listener.reset();
    if (!sent) return unexpected(Error("Failed to send the trace to Perfetto UI", Error(sent.error().message())));
    err << "Trace served to Perfetto UI.\n" << std::flush;
    return {};
  }
}

}  // namespace qlix_lib::commands::perf
