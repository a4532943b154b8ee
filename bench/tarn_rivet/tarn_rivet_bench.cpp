// A Rivet connection's three hot paths against their physical floors:
//
//   receive/<impl>/<payload bytes>: a stream of PAYLOAD frames of 1 to 64 KiB
//     read through the frame parser (each mode) in 64 KiB reads, every frame
//     cut into a PayloadFrame record; peers: memcpy of the same bytes into
//     the same reads, and the same bytes carried over loopback TCP.
//   send/<impl>/<frames>: that many fire-and-forget requests of 1 KiB through
//     the connection (request contexts, the flush manager's one batch, the
//     transport's write) until all are written; peer: one writev of the same
//     frames prebuilt. Both over a socketpair drained after each batch.
//   heartbeat/<impl>: one request and its reply over loopback TCP through the
//     connection, against a reader thread that answers at once; peer: a plain
//     socket echo of the same 10 request bytes over the same loopback TCP.
//
// The ratios printed at the end are the peer's time over ours (below 1: ours
// costs more than the peer).
#include <benchmark/benchmark.h>

#include "../peer_ratios.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drosk/SocketAddress.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoSocket.h"
#include "drosk/memory/GuardedDestruction.h"
#include "tarn/rivet/client/RivetClient.h"
#include "tarn/rivet/framing/Frames.h"
#include "tarn/rivet/framing/Parser.h"

namespace {

using namespace tarn::rivet;

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kStreamBytes = 4 * 1024 * 1024;

// About kStreamBytes of PAYLOAD frames with 16 bytes of metadata and
// `payload` bytes of data each.
std::string makeStream(std::size_t payload, std::size_t* frames) {
  std::string stream;
  *frames = 0;
  for (std::uint32_t id = 1; stream.size() < kStreamBytes; id += 2) {
    auto metadata = drosk::IoChunk::copyBuffer(std::string(16, 'm'));
    auto data = drosk::IoChunk::copyBuffer(std::string(payload, 'd'));
    auto frame = PayloadFrame(StreamId(id), Flags().next(true),
                              Payload::makeFromMetadataAndData(std::move(metadata), std::move(data)))
                     .serialize();
    stream += frame->to<std::string>();
    ++*frames;
  }
  return stream;
}

class CountingOwner : public drosk::GuardedDestruction {
 public:
  void handleFrame(std::unique_ptr<drosk::IoChunk> frame) {
    PayloadFrame payload(std::move(frame));
    bytes += payload.payload().dataSize();
    ++frames;
  }
  void close(drosk::exception_holder) { closed = true; }
  std::size_t bytes = 0;
  std::size_t frames = 0;
  bool closed = false;

 protected:
  void onDelayedDestroy(bool) override {}
};

void receive(benchmark::State& st, const char* mode) {
  std::size_t frames = 0;
  const std::string stream = makeStream(std::size_t(st.range(0)), &frames);
  for (auto _ : st) {
    CountingOwner owner;
    Parser<CountingOwner> parser(owner, mode);
    std::size_t at = 0;
    while (at < stream.size()) {
      void* buffer;
      std::size_t length;
      parser.getReadBuffer(&buffer, &length);
      const std::size_t n = std::min({length, kReadSize, stream.size() - at});
      std::memcpy(buffer, stream.data() + at, n);
      at += n;
      parser.readDataAvailable(n);
    }
    if (owner.frames != frames || owner.closed) st.SkipWithError("frames lost");
    benchmark::DoNotOptimize(owner.bytes);
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * stream.size()));
  st.SetItemsProcessed(std::int64_t(st.iterations() * frames));
}

void receive_memcpy(benchmark::State& st) {
  std::size_t frames = 0;
  const std::string stream = makeStream(std::size_t(st.range(0)), &frames);
  std::vector<char> read(kReadSize);
  for (auto _ : st) {
    for (std::size_t at = 0; at < stream.size(); at += kReadSize) {
      const std::size_t n = std::min(kReadSize, stream.size() - at);
      std::memcpy(read.data(), stream.data() + at, n);
      benchmark::ClobberMemory();
    }
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * stream.size()));
  st.SetItemsProcessed(std::int64_t(st.iterations() * frames));
}

// ---- loopback TCP ---------------------------------------------------------------

// A connected loopback TCP pair: {client, server}.
std::pair<int, int> tcpPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  const int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {client, server};
}

bool readFull(int fd, void* to, std::size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

bool writeFull(int fd, const void* from, std::size_t n) {
  auto* p = static_cast<const char*>(from);
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// The receive stream carried over loopback TCP: a writer thread sends it,
// the benchmark thread reads it in 64 KiB reads.
void receive_tcp(benchmark::State& st) {
  std::size_t frames = 0;
  const std::string stream = makeStream(std::size_t(st.range(0)), &frames);
  auto [reader, writer] = tcpPair();
  std::atomic<int> rounds{0};
  std::atomic<bool> stop{false};
  std::thread sender([&, fd = writer] {
    int done = 0;
    while (!stop.load()) {
      if (rounds.load() > done) {
        if (!writeFull(fd, stream.data(), stream.size())) return;
        ++done;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<char> read(kReadSize);
  for (auto _ : st) {
    rounds.fetch_add(1);
    std::size_t left = stream.size();
    while (left > 0) {
      const ssize_t n = ::read(reader, read.data(), std::min(kReadSize, left));
      if (n <= 0) {
        st.SkipWithError("read failed");
        break;
      }
      left -= std::size_t(n);
    }
  }
  stop.store(true);
  ::shutdown(reader, SHUT_RDWR);
  sender.join();
  ::close(reader);
  ::close(writer);
  st.SetBytesProcessed(std::int64_t(st.iterations() * stream.size()));
  st.SetItemsProcessed(std::int64_t(st.iterations() * frames));
}

// ---- send path ---------------------------------------------------------------------

constexpr std::size_t kSendPayload = 1024;

void drain(int fd, std::size_t bytes) {
  std::vector<char> buf(64 * 1024);
  while (bytes > 0) {
    const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), bytes));
    if (n <= 0) return;
    bytes -= std::size_t(n);
  }
}

Payload sendPayload() {
  return Payload::makeFromMetadataAndData(drosk::IoChunk::copyBuffer(std::string(16, 'm')),
                                          drosk::IoChunk::copyBuffer(std::string(kSendPayload, 'd')));
}

struct CountingFnf : RivetClient::RequestFnfCallback {
  explicit CountingFnf(int& n) : written(n) {}
  void onWrite(drosk::Try<drosk::Unit>&& r) noexcept override {
    if (r.hasValue()) ++written;
  }
  int& written;
};

void send_rivet(benchmark::State& st) {
  const int frames = int(st.range(0));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  int size = 4 * 1024 * 1024;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  drosk::IoLoop loop;
  auto* socket = drosk::IoSocket::newSocket(&loop, drosk::NetworkSocket(sv[0])).release();
  auto* client = new RivetClient(loop, RivetClient::TransportPtr(socket), drosk::IoChunk::copyBuffer(std::string("\x15\x02\x00")),
                                 false);
  // The SETUP frame goes with the first request: send one outside the timing.
  int written = 0;
  client->sendRequestFnf(sendPayload(), std::make_unique<CountingFnf>(written));
  while (written < 1) loop.loopOnce();
  char peek[65536];
  while (::recv(sv[1], peek, sizeof peek, MSG_DONTWAIT) > 0) {
  }
  const std::size_t frameBytes = 3 + 6 + 3 + 16 + kSendPayload;
  for (auto _ : st) {
    written = 0;
    for (int i = 0; i < frames; ++i) client->sendRequestFnf(sendPayload(), std::make_unique<CountingFnf>(written));
    while (written < frames) loop.loopOnce();
    drain(sv[1], frameBytes * std::size_t(frames));
  }
  client->destroy();
  ::close(sv[1]);
  st.SetItemsProcessed(std::int64_t(st.iterations()) * frames);
}

void send_writev(benchmark::State& st) {
  const int frames = int(st.range(0));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  int size = 4 * 1024 * 1024;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::vector<std::string> prebuilt;
  for (int i = 0; i < frames; ++i) {
    prebuilt.push_back(RequestFnfFrame(StreamId(std::uint32_t(2 * i + 1)), Flags(), sendPayload()).serialize()->to<std::string>());
  }
  std::vector<iovec> iov;
  std::size_t total = 0;
  for (auto& f : prebuilt) {
    iov.push_back({f.data(), f.size()});
    total += f.size();
  }
  for (auto _ : st) {
    if (::writev(sv[0], iov.data(), int(iov.size())) != ssize_t(total)) st.SkipWithError("short writev");
    drain(sv[1], total);
  }
  ::close(sv[0]);
  ::close(sv[1]);
  st.SetItemsProcessed(std::int64_t(st.iterations()) * frames);
}

// ---- heartbeat round trip -------------------------------------------------------------

// Answers every REQUEST_RESPONSE frame with PAYLOAD N|C on its stream (and
// ignores SETUP), until the connection ends.
void rivetResponder(int fd) {
  for (;;) {
    unsigned char length[3];
    if (!readFull(fd, length, 3)) return;
    std::string frame(std::size_t(length[0]) << 16 | std::size_t(length[1]) << 8 | length[2], '\0');
    if (!readFull(fd, frame.data(), frame.size())) return;
    if ((std::uint8_t(frame[4]) >> 2) != 4) continue;
    char reply[3 + 6 + 1] = {0, 0, 7, frame[0], frame[1], frame[2], frame[3], char(0x28), char(0x60), 0};
    if (!writeFull(fd, reply, sizeof reply)) return;
  }
}

struct Reply : RivetClient::RequestResponseCallback {
  explicit Reply(bool& d) : done(d) {}
  void onWriteSuccess() noexcept override {}
  void onResponsePayload(drosk::IoTransport*, drosk::Try<Payload>&& p) noexcept override { done = p.hasValue(); }
  bool& done;
};

void heartbeat_rivet(benchmark::State& st) {
  auto [clientFd, serverFd] = tcpPair();
  std::thread responder(rivetResponder, serverFd);
  {
    drosk::IoLoop loop;
    auto* socket = drosk::IoSocket::newSocket(&loop, drosk::NetworkSocket(clientFd)).release();
    auto* client = new RivetClient(loop, RivetClient::TransportPtr(socket), drosk::IoChunk::copyBuffer(std::string("\x15\x02\x00")),
                                   false);
    for (auto _ : st) {
      bool done = false;
      client->sendRequestResponse(Payload::makeFromData(drosk::IoChunk::copyBuffer(std::string(1, '\0'))),
                                  std::chrono::milliseconds(0), std::make_unique<Reply>(done));
      while (!done && client->good()) loop.loopOnce();
      if (!done) {
        st.SkipWithError("no reply");
        break;
      }
    }
    client->destroy();
  }
  ::shutdown(serverFd, SHUT_RDWR);
  responder.join();
  ::close(serverFd);
}

// The floor of heartbeat/rivet: the same bytes over a plain socket, the
// request frame out (length, stream 1, REQUEST_RESPONSE, one data byte) and
// echoed back whole, with no framing, parsing or callbacks in between.
void heartbeat_echo(benchmark::State& st) {
  auto [clientFd, serverFd] = tcpPair();
  static constexpr char kFrame[] = {0, 0, 7, 0, 0, 0, 1, char(0x10), 0, 0};
  std::thread echo([fd = serverFd] {
    char buf[sizeof kFrame];
    while (readFull(fd, buf, sizeof buf) && writeFull(fd, buf, sizeof buf)) {
    }
  });
  char ping[sizeof kFrame];
  std::memcpy(ping, kFrame, sizeof kFrame);
  for (auto _ : st) {
    if (!writeFull(clientFd, ping, sizeof ping) || !readFull(clientFd, ping, sizeof ping)) {
      st.SkipWithError("ping failed");
      break;
    }
  }
  ::shutdown(clientFd, SHUT_RDWR);
  echo.join();
  ::close(clientFd);
  ::close(serverFd);
}

void receive_rivet(benchmark::State& st) { receive(st, "strategy"); }
void receive_allocating(benchmark::State& st) { receive(st, "allocating"); }
void receive_aligned(benchmark::State& st) { receive(st, "aligned"); }

#define SIZES RangeMultiplier(4)->Range(1024, 64 * 1024)
BENCHMARK(receive_rivet)->Name("receive/rivet")->SIZES;
BENCHMARK(receive_allocating)->Name("receive/rivet_allocating")->SIZES;
BENCHMARK(receive_aligned)->Name("receive/rivet_aligned")->SIZES;
BENCHMARK(receive_memcpy)->Name("receive/memcpy")->SIZES;
BENCHMARK(receive_tcp)->Name("receive/tcp_loopback")->SIZES;
BENCHMARK(send_rivet)->Name("send/rivet")->Arg(1)->Arg(16)->Arg(64);
BENCHMARK(send_writev)->Name("send/writev")->Arg(1)->Arg(16)->Arg(64);
BENCHMARK(heartbeat_rivet)->Name("heartbeat/rivet")->UseRealTime();
BENCHMARK(heartbeat_echo)->Name("heartbeat/socket_echo")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  PeerRatioReporter reporter("rivet");
  run_benchmarks_with_ratios(argc, argv, reporter);
  benchmark::Shutdown();
  return 0;
}
