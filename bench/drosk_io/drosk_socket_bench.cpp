// Loopback socket benchmarks: an echo round trip of 64 bytes and a bulk
// transfer of 64 MiB, each through the drosk socket on its loop, through a
// Boost.Asio socket, and through plain blocking send/recv. The far end is
// the same blocking thread for all three. Prints peer time / drosk time.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drosk/SocketAddress.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoSocket.h"
#include "ratio_reporter.h"

namespace {

// Every echo case sends this many bytes per iteration and ends the iteration once at least as many
// have come back.
constexpr std::size_t kEchoSize = 64;
constexpr std::size_t kChunk = 64 * 1024;
// Each bulk iteration sends kBulk / kChunk = 67108864 / 65536 = 1024 chunks. The division must
// stay exact, because the byte counts reported at the end are computed from kBulk and not from the
// chunks sent.
constexpr std::size_t kBulk = 64 * 1024 * 1024;

// A blocking peer on 127.0.0.1: echoes what it reads, or only drains it.
class Peer {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns: the kernel queues the connection until accept4 takes it.
  explicit Peer(bool echo) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, which asks the kernel for a free port. getsockname
    // then reads the chosen one back into the same structure, and port_ keeps it in host byte
    // order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listenFd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread serves exactly one connection and then ends, so a benchmark needs its own Peer
    // and may connect to it once.
    thread_ = std::thread([this, echo] {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // With Nagle's algorithm off, a 64-byte echo goes out at once and is not held back until
      // earlier data is acknowledged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::vector<char> buf(kChunk);
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // Zero means that the client closed its end and a negative value is an error. Both end the
        // thread, which is what lets the destructor's join return.
        if (n <= 0) break;
        if (echo && ::send(fd, buf.data(), std::size_t(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(fd);
    });
  }
  // The join waits for the client's connection to close, so a client must close its socket before
  // its Peer is destroyed. The benchmarks declare the Peer first and close or reset the socket as
  // their last step for this reason.
  ~Peer() {
    thread_.join();
    ::close(listenFd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listenFd_;
  std::uint16_t port_;
  std::thread thread_;
};

int blockingConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// ---- drosk ----------------------------------------------------------------

struct Counter : drosk::IoReader::ReadCallback, drosk::IoSocket::ConnectCallback {
  char buf[kChunk];
  // Running total over the whole connection, not per iteration; echo_drosk derives its next target
  // from it.
  std::size_t got = 0;
  bool connected = false;
  void getReadBuffer(void** b, std::size_t* len) override {
    *b = buf;
    *len = sizeof(buf);
  }
  void readDataAvailable(std::size_t len) noexcept override { got += len; }
  void readEOF() noexcept override {}
  void readErr(const drosk::IoSocketException&) noexcept override {}
  void connectSucceeded() noexcept override { connected = true; }
  void connectFailed(const drosk::IoSocketException&) noexcept override {}
};

// Counts completed writes. One object can be shared by all queued writes because it keeps no state
// per write.
struct Done : drosk::IoWriter::WriteCallback {
  std::size_t done = 0;
  void writeSuccess() noexcept override { ++done; }
  void writeErr(std::size_t, const drosk::IoSocketException&) noexcept override {}
};

void echo_drosk(benchmark::State& state) {
  Peer peer(true);
  drosk::IoLoop loop;
  Counter cb;
  auto sock = drosk::IoSocket::newSocket(&loop);
  // The result of the connect arrives through the callback, so the loop has to be turned by hand
  // until connected is set.
  sock->connect(&cb, drosk::SocketAddress("127.0.0.1", peer.port()));
  while (!cb.connected) loop.loopOnce();
  sock->setReadCB(&cb);
  char msg[kEchoSize] = {};
  for (auto _ : state) {
    // The target is relative to the total so far: with got at 128 the iteration waits for 192,
    // however many reads the echo is split into.
    const std::size_t want = cb.got + kEchoSize;
    sock->write(nullptr, msg, sizeof(msg));
    while (cb.got < want) loop.loopOnce();
  }
  sock->setReadCB(nullptr);
  sock.reset();
}

void bulk_drosk(benchmark::State& state) {
  Peer peer(false);
  drosk::IoLoop loop;
  Counter cb;
  auto sock = drosk::IoSocket::newSocket(&loop);
  sock->connect(&cb, drosk::SocketAddress("127.0.0.1", peer.port()));
  while (!cb.connected) loop.loopOnce();
  std::vector<char> chunk(kChunk, 'b');
  Done done;
  for (auto _ : state) {
    const std::size_t want = done.done + kBulk / kChunk;
    // All 1024 writes are issued before the loop is turned again. They share one chunk, which has
    // to stay alive and unchanged until the inner wait has seen every completion.
    for (std::size_t i = 0; i < kBulk / kChunk; ++i) sock->write(&done, chunk.data(), chunk.size());
    while (done.done < want) loop.loopOnce();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBulk));
  sock.reset();
}

// ---- Boost.Asio -------------------------------------------------------------

void echo_asio(benchmark::State& state) {
  Peer peer(true);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), peer.port()});
  sock.set_option(boost::asio::ip::tcp::no_delay(true));
  char msg[kEchoSize] = {};
  char in[kChunk];
  for (auto _ : state) {
    std::size_t got = 0;
    boost::asio::async_write(sock, boost::asio::buffer(msg), [](auto, auto) {});
    // The handler passes itself on to the next read, so it needs a named std::function. It refers
    // to itself and to got by reference, which holds because io.run() returns after the last
    // handler has run.
    std::function<void(boost::system::error_code, std::size_t)> onRead;
    onRead = [&](boost::system::error_code ec, std::size_t n) {
      got += n;
      // An echo may arrive in pieces: after 40 bytes another read is started, and after the
      // remaining 24 the chain stops.
      if (!ec && got < kEchoSize) sock.async_read_some(boost::asio::buffer(in), onRead);
    };
    sock.async_read_some(boost::asio::buffer(in), onRead);
    // run() leaves the context stopped once it is out of work, and a further run() would return at
    // once without restart().
    io.restart();
    io.run();
  }
  sock.close();
}

void bulk_asio(benchmark::State& state) {
  Peer peer(false);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), peer.port()});
  std::vector<char> chunk(kChunk, 'b');
  for (auto _ : state) {
    std::size_t left = kBulk / kChunk;
    std::function<void(boost::system::error_code, std::size_t)> next;
    next = [&](boost::system::error_code ec, std::size_t) {
      // The first write is started outside the handler and left counts it too: 1024 falls to 0
      // over 1024 completions, and the last one starts nothing.
      if (!ec && --left > 0) boost::asio::async_write(sock, boost::asio::buffer(chunk), next);
    };
    boost::asio::async_write(sock, boost::asio::buffer(chunk), next);
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBulk));
  sock.close();
}

// ---- blocking send/recv -------------------------------------------------------

void echo_blocking(benchmark::State& state) {
  Peer peer(true);
  // A plain descriptor has no destructor to close it, so the close at the end must be reached
  // before peer goes out of scope.
  int fd = blockingConnect(peer.port());
  char msg[kEchoSize] = {};
  char in[kChunk];
  for (auto _ : state) {
    ::send(fd, msg, sizeof(msg), MSG_NOSIGNAL);
    std::size_t got = 0;
    while (got < kEchoSize) {
      ssize_t n = ::recv(fd, in, sizeof(in), 0);
      if (n <= 0) break;
      got += std::size_t(n);
    }
  }
  ::close(fd);
}

void bulk_blocking(benchmark::State& state) {
  Peer peer(false);
  int fd = blockingConnect(peer.port());
  std::vector<char> chunk(kChunk, 'b');
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBulk / kChunk; ++i) {
      std::size_t off = 0;
      // send may take less than it was offered, so off moves forward by what was accepted until
      // the chunk is through.
      while (off < chunk.size()) {
        ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += std::size_t(n);
      }
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kBulk));
  ::close(fd);
}

}  // namespace

// Wall-clock time decides the length of these runs, since a thread asleep in a socket call uses no
// CPU time.
BENCHMARK(echo_drosk)->Name("echo_drosk")->UseRealTime();
BENCHMARK(echo_asio)->Name("echo_asio")->UseRealTime();
BENCHMARK(echo_blocking)->Name("echo_blocking")->UseRealTime();
BENCHMARK(bulk_drosk)->Name("bulk_drosk")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bulk_asio)->Name("bulk_asio")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bulk_blocking)->Name("bulk_blocking")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (peer time / drosk time; above 1: drosk is faster)\n");
  for (const char* kind : {"echo", "bulk"}) {
    const auto ours = reporter.times.find(std::string(kind) + "_drosk");
    // A case left out by a command-line filter has no entry. It is skipped, as is a zero time,
    // which could not be divided by.
    if (ours == reporter.times.end() || ours->second == 0) continue;
    for (const char* peer : {"asio", "blocking"}) {
      const auto theirs = reporter.times.find(std::string(kind) + "_" + peer);
      if (theirs != reporter.times.end()) {
        std::printf("  %s vs %-10s %.2f\n", kind, peer, theirs->second / ours->second);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
