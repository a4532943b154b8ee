// A scripted Rivet server for client tests: one end of a socketpair that the
// test writes byte tables into and reads the client's frames from, and the
// other end as the client's socket, which counts its writes and can be told
// to fail one after writing only part of it.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drosk/io/async/IoFdSocket.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoSocket.h"
#include "drosk/io/async/IoSocketException.h"

namespace tarn::rivet::testing {

// The client's socket: a real socket that counts writeChain calls. With
// failNextWriteAfter set, the next write sends only that many bytes to the
// peer and then reports a write error with that count.
class CountingSocket : public drosk::IoSocket {
 public:
  CountingSocket(drosk::IoLoop* loop, drosk::NetworkSocket fd) : drosk::IoSocket(loop, fd) {}

  void writeChain(WriteCallback* callback, std::unique_ptr<drosk::IoChunk>&& buf,
                  drosk::WriteFlags flags = drosk::WriteFlags::NONE) override {
    ++writes;
    if (!failNextWriteAfter) {
      drosk::IoSocket::writeChain(callback, std::move(buf), flags);
      return;
    }
    const std::size_t n = *failNextWriteAfter;
    failNextWriteAfter.reset();
    const std::string bytes = buf->to<std::string>();
    (void)::send(getNetworkSocket().toFd(), bytes.data(), std::min(n, bytes.size()), MSG_NOSIGNAL);
    callback->writeErr(n, drosk::IoSocketException(drosk::IoSocketException::INTERNAL_ERROR, "injected failure", 0));
  }

  int writes = 0;
  std::optional<std::size_t> failNextWriteAfter;

 protected:
  ~CountingSocket() override = default;
};

struct ScriptedPeer {
  int fd = -1;
  int clientFd = -1;
  std::string received;

  ScriptedPeer() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    clientFd = sv[0];
    fd = sv[1];
    ::fcntl(clientFd, F_SETFL, O_NONBLOCK);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~ScriptedPeer() {
    if (fd >= 0) ::close(fd);
  }

  CountingSocket* makeClientSocket(drosk::IoLoop& loop) {
    return new CountingSocket(&loop, drosk::NetworkSocket(clientFd));
  }

  // The client's socket as a descriptor-passing one (no write counting).
  drosk::IoFdSocket* makeClientFdSocket(drosk::IoLoop& loop) {
    return new drosk::IoFdSocket(&loop, drosk::NetworkSocket(clientFd));
  }

  // Sends the bytes in one message carrying the descriptors.
  void sendWithFds(const std::string& bytes, const std::vector<int>& fds) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) != ssize_t(bytes.size())) std::abort();
  }

  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      off += std::size_t(n);
    }
  }
  // Reads what the client has written so far into `received`.
  void drain() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, std::size_t(n));
    }
  }
  bool sawEof() {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) == 0;
  }
  // The frames received so far (length prefixes removed), and what is left.
  std::vector<std::string> frames() {
    drain();
    std::vector<std::string> out;
    std::size_t off = 0;
    while (received.size() - off >= 3) {
      const std::size_t len = std::size_t(std::uint8_t(received[off])) << 16 |
                              std::size_t(std::uint8_t(received[off + 1])) << 8 | std::uint8_t(received[off + 2]);
      if (received.size() - off - 3 < len) break;
      out.push_back(received.substr(off + 3, len));
      off += 3 + len;
    }
    return out;
  }
};

// Drives the loop without blocking until pred holds or the time is up.
inline bool runUntil(drosk::IoLoop& loop, const std::function<bool()>& pred,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  drosk::IoLoop::LoopPollOptions options;
  options.nonBlocking = true;
  loop.loopPollSetup();
  bool ok = pred();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    loop.loopPoll(options);
    ok = pred();
    if (!ok) ::usleep(200);
  }
  loop.loopPollCleanup();
  return ok;
}

// A few loop turns, for "nothing more happens" checks.
inline void spin(drosk::IoLoop& loop, int turns = 20) {
  int n = 0;
  runUntil(loop, [&] { return ++n > turns; });
}

}  // namespace tarn::rivet::testing
