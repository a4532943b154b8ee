#include "mcp/logging.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "config/paths.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/text.h"

namespace qlix_lib::mcp::logging {

namespace fs = std::filesystem;

namespace {

// `text` cut to at most `limit` bytes, at a character boundary, with its
// full size after it.
std::string cut_text(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  // Back up over continuation bytes so a character is never split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

// Writes each formatted line to one descriptor in one write(2). A pipe or
// socket (standard error of a client, most often) is written without
// waiting: a client that stops reading must not hold the server, so a line
// the output cannot take now is lost and counted, and the next line that
// gets through is preceded by one line telling how many were lost. A line
// the output took in part has its rest written first the next time, so
// the log never shows a torn line. A file or terminal is written as usual.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink(int fd, bool owned) : fd_(fd), owned_(owned) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
      if (S_ISSOCK(st.st_mode)) {
        kind_ = Kind::Socket;
      } else if (S_ISFIFO(st.st_mode)) {
        kind_ = Kind::Pipe;
      }
    }
  }
  ~LineSink() override {
    if (owned_) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string cut_payload;
    if (payload.size() > kMaxLineBytes) {
      cut_payload = cut_text(payload, kMaxLineBytes);
      payload = cut_payload;
    }
    std::string line = format_line(msg.time, msg.level,
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()), payload);
    line += '\n';
    if (!rest_.empty() && !finish_rest()) {
      ++lost_;
      return;
    }
    if (lost_ > 0) {
      std::string note = format_line(std::chrono::system_clock::now(), spdlog::level::warn, "qlix_lib::mcp::logging",
                                     std::to_string(lost_) + " log lines could not be written and were lost");
      note += '\n';
      if (!put(note) || !rest_.empty()) {
        // Not out, or out only in part: this line waits no longer.
        lost_ = rest_.empty() ? lost_ + 1 : 1;
        return;
      }
      lost_ = 0;
    }
    if (!put(line)) ++lost_;
  }
  void flush_() override {}

 private:
  enum class Kind { Other, Pipe, Socket };

  // Writes what the descriptor takes of `data` now; -1 with errno set when
  // it takes nothing.
  ssize_t write_some(const char* data, size_t size) {
    switch (kind_) {
      case Kind::Socket: return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      case Kind::Pipe:
        if (per_write_nowait_) {
          iovec v{const_cast<char*>(data), size};
          const ssize_t n = ::pwritev2(fd_, &v, 1, -1, RWF_NOWAIT);
          if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return n;
          per_write_nowait_ = false;  // a kernel without it
        }
        {
          // Only what a pipe with room takes at once without waiting.
          pollfd p{fd_, POLLOUT, 0};
          if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
            errno = (p.revents & (POLLERR | POLLHUP)) != 0 ? EPIPE : EAGAIN;
            return -1;
          }
          return ::write(fd_, data, std::min<size_t>(size, PIPE_BUF));
        }
      case Kind::Other: break;
    }
    return ::write(fd_, data, size);
  }

  // Writes `data` as far as the output takes it; false when none of it
  // went out (the line is lost). What is left of a line begun is kept in
  // `rest_`.
  bool put(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = write_some(data.data() + off, data.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (off == 0) return false;
    if (off < data.size()) rest_.assign(data.substr(off));
    return true;
  }

  // Writes what is left of a line begun before; true once all of it is out.
  bool finish_rest() {
    const std::string rest = std::move(rest_);
    rest_.clear();
    if (!put(rest)) rest_ = rest;
    return rest_.empty();
  }

  int fd_;
  bool owned_;
  Kind kind_ = Kind::Other;
  bool per_write_nowait_ = true;
  std::string rest_;  // of a line the output took in part
  size_t lost_ = 0;   // lines lost since the last one written
};

struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::sink> sink;  // null until installed
  std::vector<Directive> directives;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  bool installed = false;
};

State& state() {
  static State s;
  return s;
}

std::string lower(std::string_view t) {
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<spdlog::level::level_enum> level_name(std::string_view t) {
  const std::string l = lower(t);
  if (l == "off") return spdlog::level::off;
  if (l == "error") return spdlog::level::err;
  if (l == "warn" || l == "warning") return spdlog::level::warn;
  if (l == "info") return spdlog::level::info;
  if (l == "debug") return spdlog::level::debug;
  if (l == "trace") return spdlog::level::trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool target_covers(std::string_view target, std::string_view module) {
  if (!module.starts_with(target)) return false;
  return module.size() == target.size() || module.substr(target.size()).starts_with("::");
}

}  // namespace

std::optional<std::string> get_env_log_level() { return utils::platform::env_var("QLIX_LOG_LEVEL"); }

std::optional<fs::path> get_default_log_path() {
  if (auto p = utils::platform::env_var("QLIX_LOG_PATH")) return fs::path(*p);
  auto dir = qlix_lib::config::companion_dir();
  if (!dir) return std::nullopt;
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) return std::nullopt;
  return *dir / "mcp.log";
}

Expected<Directive, Error> parse_directive(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (auto l = level_name(text)) return Directive{std::nullopt, *l};
    // A bare module path enables everything under it.
    if (valid_target(text)) return Directive{std::string(text), spdlog::level::trace};
  } else {
    const std::string_view target = text.substr(0, eq);
    if (auto l = level_name(text.substr(eq + 1)); l && valid_target(target)) return Directive{std::string(target), *l};
  }
  return unexpected(Error("invalid filter directive: " + utils::lossy_utf8(text)));
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view module) {
  // The most specific matching target wins; among equals, the later one.
  std::optional<spdlog::level::level_enum> bare;
  size_t best_len = 0;
  std::optional<spdlog::level::level_enum> best;
  for (const Directive& d : directives) {
    if (!d.target) {
      bare = d.level;
    } else if (target_covers(*d.target, module) && d.target->size() >= best_len) {
      best_len = d.target->size();
      best = d.level;
    }
  }
  if (best) return *best;
  if (bare) return *bare;
  return spdlog::level::err;
}

std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view module, std::string_view message) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  const char* name = "ERROR";
  switch (level) {
    case spdlog::level::trace: name = "TRACE"; break;
    case spdlog::level::debug: name = "DEBUG"; break;
    case spdlog::level::info: name = " INFO"; break;
    case spdlog::level::warn: name = " WARN"; break;
    default: break;
  }
  std::string out = stamp;
  out += ' ';
  out += name;
  out += ' ';
  out += module;
  out += ": ";
  out += message;
  return out;
}

std::string shown(std::string_view value) { return cut_text(value, kShownBytes); }

std::string with_fields(std::string_view message,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out(message);
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

Expected<bool, Error> init_logging(const std::string& level, const Destination& destination) {
  if (std::holds_alternative<NoLog>(destination)) return false;
  std::vector<Directive> directives;
  if (auto env = utils::platform::env_var("QLIX_LOG")) {
    std::string_view rest = *env;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view part = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (part.empty()) continue;
      if (auto d = parse_directive(part)) directives.push_back(*d);
    }
  }
  auto own = parse_directive(level);
  if (!own) return unexpected(own.error());
  directives.push_back(*own);

  std::shared_ptr<spdlog::sinks::sink> sink;
  if (const auto* file = std::get_if<ToFile>(&destination)) {
    const fs::path path(file->path);
    if (path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) {
        return unexpected(Error("failed to create directory `" + utils::lossy_utf8(path.parent_path().string()) + "`",
                                Error(IoError(ec).message())));
      }
    }
    // The log may name devices, paths and commands: readable by its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return unexpected(
          Error("failed to open file `" + utils::lossy_utf8(file->path) + "`", Error(IoError::last().message())));
    }
    sink = std::make_shared<LineSink>(fd, true);
  } else {
    sink = std::make_shared<LineSink>(STDERR_FILENO, false);
  }

  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.installed) return false;
  s.installed = true;
  s.sink = sink;
  s.directives = std::move(directives);
  for (auto& [name, lg] : s.loggers) {
    lg->sinks().clear();
    lg->sinks().push_back(sink);
    lg->set_level(level_for(s.directives, name));
  }
  // The lower layers (device bridge, files, capture, UI) log through the
  // command line's module loggers; in the server their lines belong here,
  // under their module path.
  log::route_to([](std::string_view target) { return logger("qlix_lib::" + std::string(target)); });
  return true;
}

std::shared_ptr<spdlog::logger> logger(std::string_view module) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (auto it = s.loggers.find(module); it != s.loggers.end()) return it->second;
  std::shared_ptr<spdlog::logger> lg;
  if (s.sink) {
    lg = std::make_shared<spdlog::logger>(std::string(module), s.sink);
    lg->set_level(level_for(s.directives, module));
  } else {
    lg = std::make_shared<spdlog::logger>(std::string(module), std::make_shared<spdlog::sinks::null_sink_mt>());
    lg->set_level(spdlog::level::off);
  }
  lg->flush_on(spdlog::level::trace);
  s.loggers.emplace(std::string(module), lg);
  return lg;
}

bool active() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.installed;
}

void reset_for_tests() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.installed = false;
  s.sink.reset();
  s.directives.clear();
  s.loggers.clear();
  log::route_to(nullptr);
}

}  // namespace qlix_lib::mcp::logging
