// Rivet client connections on several loop threads, each talking to an
// echoing peer thread, with requests posted from the test thread.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedPeer.h"
#include "drosk/io/async/IoLoopThread.h"
#include "tarn/rivet/client/RivetClient.h"

namespace tarn::rivet {
namespace {

using namespace std::chrono_literals;

// The loop threads increment these counters while the test thread polls them, so both are atomic.
// A request ends up in exactly one of the two, which lets their sum tell how many requests have
// finished.
struct Counts {
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
};

// Holds the text its own request sent, so a reply that reached the wrong request counts as failed,
// just as an error does. The counters are held by reference and must outlive the request.
class CountingResponse : public RivetClient::RequestResponseCallback {
 public:
  CountingResponse(Counts& c, std::string expected) : c_(c), expected_(std::move(expected)) {}
  void onWriteSuccess() noexcept override {}
  void onResponsePayload(drosk::IoTransport*, drosk::Try<Payload>&& r) noexcept override {
    if (r.hasValue() && r->buffer().to<std::string>() == expected_) ++c_.ok;
    else ++c_.failed;
  }

 private:
  Counts& c_;
  std::string expected_;
};

// Answers every REQUEST_RESPONSE with a PAYLOAD carrying the request's data,
// until the client closes.
void echo(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Five seconds without input ends the thread, so the join at the end of the test cannot hang
    // on a connection that never closes.
    if (::poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, std::size_t(n));
    // One read may hold several frames or part of one. Whole frames are taken off the front of the
    // buffer and a partial one stays for the next read.
    while (in.size() >= 3) {
      const std::size_t len = std::size_t(std::uint8_t(in[0])) << 16 | std::size_t(std::uint8_t(in[1])) << 8 |
                              std::uint8_t(in[2]);
      if (in.size() < 3 + len) break;
      const std::string f = in.substr(3, len);
      in.erase(0, 3 + len);
      // Replies only to type 4; the SETUP frame, type 1, is skipped here.
      if ((std::uint8_t(f[4]) >> 2) != 4) continue;
      const std::string data = f.substr(6);
      std::string out;
      // The length counts stream id, type with flags, and data, but not its own three bytes: "req
      // 0/0" has 7 bytes, so the prefix is 00 00 0D.
      const std::size_t outLen = 6 + data.size();
      out += char(outLen >> 16);
      out += char(outLen >> 8);
      out += char(outLen);
      out += f.substr(0, 4);
      out += "\x28\x60";
      out += data;
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
}

TEST(RivetClientConcurrentTest, ConnectionsOnSeveralLoopThreadsAnswerRequestsPostedFromOutside) {
  constexpr int kConnections = 3;
  constexpr int kRequests = 200;
  std::vector<std::unique_ptr<drosk::ScopedIoLoopThread>> threads;
  std::vector<std::unique_ptr<testing::ScriptedPeer>> peers;
  std::vector<RivetClient*> clients(kConnections);
  std::vector<std::thread> echoes;
  Counts counts;
  for (int i = 0; i < kConnections; ++i) {
    threads.push_back(std::make_unique<drosk::ScopedIoLoopThread>("rivet"));
    peers.push_back(std::make_unique<testing::ScriptedPeer>());
    drosk::IoLoop* loop = threads[i]->getIoLoop();
    // Waiting here makes sure clients[i] is set before the test thread posts work that reads it.
    loop->runInIoLoopThreadAndWait([&, i, loop] {
      clients[i] = new RivetClient(*loop, RivetClient::TransportPtr(peers[i]->makeClientSocket(*loop)),
                                   drosk::IoChunk::copyBuffer(std::string("M")), false);
    });
    echoes.emplace_back(echo, peers[i]->fd);
  }
  for (int r = 0; r < kRequests; ++r) {
    for (int i = 0; i < kConnections; ++i) {
      const std::string data = "req " + std::to_string(i) + "/" + std::to_string(r);
      // This call does not wait, so i and data are captured by value: the loop variables have
      // moved on by the time the lambda runs.
      threads[i]->getIoLoop()->runInIoLoopThread([&, i, data] {
        clients[i]->sendRequestResponse(Payload::makeFromData(drosk::IoChunk::copyBuffer(data)), 5000ms,
                                        std::make_unique<CountingResponse>(counts, data));
      });
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (counts.ok + counts.failed < kConnections * kRequests && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(counts.ok.load(), kConnections * kRequests);
  EXPECT_EQ(counts.failed.load(), 0);
  // Destroying a client on its own loop thread closes the socket. That ends the recv of its echo
  // thread, so the joins must come after this.
  for (int i = 0; i < kConnections; ++i) threads[i]->getIoLoop()->runInIoLoopThreadAndWait([&, i] { clients[i]->destroy(); });
  for (auto& t : echoes) t.join();
}

}  // namespace
}  // namespace tarn::rivet
