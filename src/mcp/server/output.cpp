#include "mcp/server/output.h"

#include <limits.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "utils/error.h"

namespace qlix_lib::mcp::server {

namespace {

// How often a waiting writer looks at the interrupt and the client.
constexpr int kOutputPollMs = 100;
// The most handed to a socket at once. A local socket frees what was sent
// only as the client finishes each piece, so small pieces let a client that
// reads a few bytes at a time be seen taking them.
constexpr size_t kSocketPiece = 1024;

}  // namespace

OutputWriter::OutputWriter(int fd, std::stop_token interrupted, Options options, std::function<bool()> client_gone,
                           std::function<void()> on_closed)
    : fd_(fd),
      interrupted_(std::move(interrupted)),
      options_(options),
      client_gone_(std::move(client_gone)),
      on_closed_(std::move(on_closed)) {
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    if (S_ISFIFO(st.st_mode)) kind_ = Kind::Pipe;
    if (S_ISSOCK(st.st_mode)) kind_ = Kind::Socket;
  }
  thread_ = std::thread([this] { run(); });
}

OutputWriter::~OutputWriter() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    finishing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool OutputWriter::write_line(std::string line) {
  line += '\n';
  std::unique_lock lock(mu_);
  // One line is always taken, whatever its size.
  cv_.wait(lock, interrupted_, [&] {
    return state_ != State::Open || queue_.empty() || queued_bytes_ + line.size() <= options_.max_queued_bytes;
  });
  if (state_ != State::Open || finishing_ || interrupted_.stop_requested()) {
    ++dropped_;
    return false;
  }
  queued_bytes_ += line.size();
  queue_.push_back(std::move(line));
  cv_.notify_all();
  return true;
}

void OutputWriter::count_dropped(size_t n) {
  std::lock_guard lock(mu_);
  dropped_ += n;
}

void OutputWriter::finish() {
  std::unique_lock lock(mu_);
  finishing_ = true;
  cv_.notify_all();
  // The writer gives up by itself on an interrupt or a stall.
  cv_.wait(lock, [&] { return state_ != State::Open || (queue_.empty() && !writing_); });
}

OutputWriter::State OutputWriter::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string OutputWriter::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

bool OutputWriter::stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

size_t OutputWriter::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void OutputWriter::close_output(State state, size_t in_progress) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Open) return;
    state_ = state;
    dropped_ += in_progress + queue_.size();
    queue_.clear();
    queued_bytes_ = 0;
    writing_ = false;
  }
  cv_.notify_all();
  if (on_closed_) on_closed_();
}

void OutputWriter::run() {
  while (true) {
    std::string line;
    {
      std::unique_lock lock(mu_);
      // While idle, a pipe or socket whose reader is gone is seen as the
      // failed write it would give: the answers still to come have nowhere
      // to go, so the calls that would give them need not be waited for.
      bool reader_gone = false;
      while (!cv_.wait_for(lock, interrupted_, std::chrono::milliseconds(kOutputPollMs),
                           [&] { return !queue_.empty() || finishing_; })) {
        if (interrupted_.stop_requested()) break;
        if ((reader_gone = peer_closed())) break;
      }
      if (state_ != State::Open) return;
      if (reader_gone) {
        failure_ = IoError(std::make_error_code(std::errc::broken_pipe)).message();
        lock.unlock();
        close_output(State::Failed, 0);
        return;
      }
      if (interrupted_.stop_requested() || (closing_ && !queue_.empty())) {
        lock.unlock();
        close_output(State::Abandoned, 0);
        return;
      }
      if (queue_.empty()) {
        cv_.notify_all();  // finished: everything was written
        return;
      }
      line = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= line.size();
      writing_ = true;
    }
    cv_.notify_all();  // room for a waiting line
    switch (write_whole(line)) {
      case Outcome::Written: {
        std::lock_guard lock(mu_);
        writing_ = false;
        break;
      }
      case Outcome::Interrupted: close_output(State::Abandoned, 1); return;
      case Outcome::Stalled: {
        {
          std::lock_guard lock(mu_);
          stalled_ = true;
        }
        close_output(State::Abandoned, 1);
        return;
      }
      case Outcome::Failed: close_output(State::Failed, 1); return;
    }
    cv_.notify_all();
  }
}

bool OutputWriter::peer_closed() const {
  if (kind_ == Kind::Other) return false;
  // POLLERR: a pipe without a reader; POLLHUP: a socket shut both ways.
  pollfd p{fd_, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

long OutputWriter::unread() const {
  int n = 0;
  if (kind_ == Kind::Pipe && ::ioctl(fd_, FIONREAD, &n) == 0) return n;
  if (kind_ == Kind::Socket && ::ioctl(fd_, SIOCOUTQ, &n) == 0) return n;
  return -1;
}

OutputWriter::Outcome OutputWriter::write_whole(const std::string& line) {
  using Clock = std::chrono::steady_clock;
  size_t off = 0;
  Clock::time_point progress = Clock::now();
  std::optional<Clock::time_point> gone_since;
  long waiting = unread();
  while (off < line.size()) {
    if (interrupted_.stop_requested()) return Outcome::Interrupted;
    {
      std::lock_guard lock(mu_);
      if (closing_) return Outcome::Interrupted;
    }
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, kOutputPollMs);
    if (ready < 0 && errno != EINTR) {
      std::lock_guard lock(mu_);
      failure_ = IoError::last().message();
      return Outcome::Failed;
    }
    if (ready > 0) {
      const char* data = line.data() + off;
      const size_t left = line.size() - off;
      ssize_t n;
      if (kind_ == Kind::Pipe) {
        n = ::write(fd_, data, std::min<size_t>(left, PIPE_BUF));
      } else if (kind_ == Kind::Socket) {
        n = ::send(fd_, data, std::min(left, kSocketPiece), MSG_DONTWAIT | MSG_NOSIGNAL);
      } else {
        n = ::write(fd_, data, left);
      }
      if (n > 0) {
        off += static_cast<size_t>(n);
        progress = Clock::now();
        waiting = unread();
        continue;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        std::lock_guard lock(mu_);
        failure_ = n < 0 ? IoError::last().message() : "nothing written";
        return Outcome::Failed;
      }
    }
    // No room: the client may still be taking bytes, a few at a time.
    const Clock::time_point now = Clock::now();
    if (const long left = unread(); left >= 0) {
      if (waiting < 0 || left < waiting) progress = now;
      waiting = left;
    }
    if (!gone_since && client_gone_ && client_gone_()) gone_since = now;
    if (gone_since && now - std::max(progress, *gone_since) >= options_.stall_limit) return Outcome::Stalled;
  }
  return Outcome::Written;
}

}  // namespace qlix_lib::mcp::server
