// Loopback peers and recording callbacks for the socket tests.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drosk/SocketAddress.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoSocket.h"

namespace drosk::test {

// Runs the loop until done() holds or the time is up.
inline bool loopUntil(IoLoop& loop, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The deadline uses the steady clock, so a change of the wall clock neither shortens nor
  // stretches the wait. The condition is tested before the clock, so a condition that already
  // holds returns true even with a limit of zero.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The loop must not block here: a blocking pass with no ready event would keep done() and the
    // deadline from being looked at again.
    loop.loopOnce(EVLOOP_NONBLOCK);
    ::usleep(200);
  }
  return true;
}

// A blocking TCP listener on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  SocketAddress address;
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = SocketAddress("127.0.0.1", 0).getAddress(&ss);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    // Port 0 lets the kernel pick a free port at bind time, so the address has to be read back
    // afterwards.
    address.setFromLocalAddress(NetworkSocket(fd));
  }
  // Blocks until a connection arrives. The caller owns the returned descriptor and must close it.
  int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
  ~Listener() { ::close(fd); }
};

// A port on which nobody listens: bound, never listening.
struct RefusedPort {
  // Stays open for the life of the object, which keeps the port reserved: no other socket can be
  // given it and start listening while a test expects a refusal.
  int fd = -1;
  SocketAddress address;
  RefusedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = SocketAddress("127.0.0.1", 0).getAddress(&ss);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    address.setFromLocalAddress(NetworkSocket(fd));
  }
  ~RefusedPort() { ::close(fd); }
};

// Every callback a socket may call, recorded in one log in call order.
struct Recorder : IoSocket::ConnectCallback,
                  IoReader::ReadCallback,
                  IoWriter::WriteCallback {
  std::vector<std::string> log;
  std::vector<IoSocketException> errors;
  std::string received;
  // May be lowered to split incoming data into smaller reads, but must not exceed the size of buf,
  // since it is handed out as the room available there.
  std::size_t bufferSize = 4096;
  char buf[65536];
  std::function<void()> onData;

  void connectSucceeded() noexcept override { log.push_back("connect ok"); }
  void connectFailed(const IoSocketException& ex) noexcept override {
    log.push_back("connect err");
    errors.push_back(ex);
  }
  void getReadBuffer(void** b, std::size_t* len) override {
    *b = buf;
    *len = bufferSize;
  }
  void readDataAvailable(std::size_t len) noexcept override {
    received.append(buf, len);
    log.push_back("data " + std::to_string(len));
    // Runs last, so the hook already sees the new bytes in received and the entry in log.
    if (onData) onData();
  }
  void readEOF() noexcept override { log.push_back("eof"); }
  void readErr(const IoSocketException& ex) noexcept override {
    log.push_back("read err");
    errors.push_back(ex);
  }
  void writeStarting() noexcept override {}
  void writeSuccess() noexcept override { log.push_back("write ok"); }
  void writeErr(std::size_t written, const IoSocketException& ex) noexcept override {
    // The byte count is part of the entry, so a failure after 10 bytes reads "write err 10" and
    // has() needs that exact text.
    log.push_back("write err " + std::to_string(written));
    errors.push_back(ex);
  }
  bool has(const std::string& entry) const {
    for (const auto& e : log) {
      if (e == entry) return true;
    }
    return false;
  }
};

// One write callback per write, sharing a log.
struct WriteTag : IoWriter::WriteCallback {
  // Not owned: the vector must outlive the last callback of this tag.
  std::vector<std::string>* log;
  std::string name;
  std::size_t errWritten = 0;
  WriteTag(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  void writeSuccess() noexcept override { log->push_back(name + " ok"); }
  void writeErr(std::size_t written, const IoSocketException& ex) noexcept override {
    errWritten = written;
    log->push_back(name + " err " + std::to_string(ex.getType()));
  }
};

inline int fdFlags(int fd) { return ::fcntl(fd, F_GETFL); }
inline bool isCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

}  // namespace drosk::test
