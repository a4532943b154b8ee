// A stream through the channel across threads: the connection runs on its
// loop thread, the call is made from the test thread, the elements are
// consumed on a third thread through a ClientChunkStream whose credits
// travel back to the connection, and a responder thread plays the server
// over a socketpair, sending items only within the credits it was given.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>

#include "drosk/io/async/IoLoopThread.h"
#include "drosk/io/async/IoSocket.h"
#include "tarn/async/StreamRequestCancel.h"
#include "tarn/rivet/client/RivetClientChannel.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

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
void writeFrame(int fd, std::uint32_t id, std::uint16_t word, const std::string& body) {
  const std::size_t len = 6 + body.size();
  std::string out{char(len >> 16), char(len >> 8), char(len)};
  for (int shift : {24, 16, 8, 0}) out.push_back(char(id >> shift));
  out.push_back(char(word >> 8));
  out.push_back(char(word));
  out += body;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}
std::uint32_t u32At(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

// Serves one stream of `total` numbered items, never past the credits: all
// of them arrive only if the consumer's grants reach the server.
struct Responder {
  int fd;
  std::int64_t total;
  void run() {
    std::int64_t credits = 0, sent = 0;
    std::uint32_t stream = 0;
    for (;;) {
      unsigned char length[3];
      if (!readFull(fd, length, 3)) return;
      std::string f(std::size_t(length[0]) << 16 | std::size_t(length[1]) << 8 | length[2], '\0');
      if (!readFull(fd, f.data(), f.size())) return;
      const int type = std::uint8_t(f[4]) >> 2;
      if (type == 6) {  // REQUEST_STREAM: the first response takes one credit
        stream = u32At(f, 0);
        credits = std::int64_t(u32At(f, 6)) - 1;
        writeFrame(fd, stream, 0x2820, std::string(1, '\0'));
      } else if (type == 8) {
        credits += u32At(f, 6);
      } else if (type == 9) {
        return;
      } else {
        continue;
      }
      while (credits > 0 && sent < total) {
        writeFrame(fd, stream, 0x2820, std::to_string(sent++));
        --credits;
      }
      if (sent == total) {
        writeFrame(fd, stream, 0x2840, "");
        ++sent;
      }
    }
  }
};

struct Catcher : detail::FirstResponseClientCallback<RpcStreamPayloads> {
  std::atomic<bool> ready{false};
  BridgePtr bridge;
  std::string error;
  void onFirstResponse(FirstResponsePayload&&, BridgePtr b) override {
    bridge = std::move(b);
    ready = true;
  }
  void onFirstResponseError(drosk::exception_holder ew) override {
    error = ew.what();
    ready = true;
  }
};

drosk::Try<std::string> decode(drosk::Try<StreamPayload>&& t) {
  if (t.hasException()) return drosk::Try<std::string>(std::move(t.exception()));
  return drosk::Try<std::string>(t.value().payload ? t.value().payload->to<std::string>() : "");
}

TEST(RivetChannelStreamConcurrentTest, ItemsCrossThreadsWithinTheCredits) {
  constexpr std::int64_t kItems = 3000;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Responder responder{sv[1], kItems};
  std::thread server([&] { responder.run(); });
  drosk::ScopedIoLoopThread connection("connection");
  drosk::ScopedIoLoopThread consumer("consumer");
  drosk::IoLoop* loop = connection.getIoLoop();
  RivetClientChannel* channel = nullptr;
  loop->runInIoLoopThreadAndWait([&] {
    channel = new RivetClientChannel(
        *loop, rivet::RivetClient::TransportPtr(drosk::IoSocket::newSocket(loop, drosk::NetworkSocket(sv[0])).release()),
        RequestSetupMetadata());
  });
  Catcher catcher;
  static const MethodMetadata::Data method("subscribeToTrace", FunctionQualifier::Unspecified, "TessarineService",
                                           InteractionMethodPosition::None, "");
  RpcOptions options;
  options.setChunkBufferSize(16);
  channel->sendRequestStreamAsync(options, MethodMetadata::from_static(&method),
                                  SerializedRequest{drosk::IoChunk::copyBuffer(std::string("\0", 1))}, nullptr,
                                  detail::StreamReceiveBridge::create(&catcher), nullptr);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!catcher.ready && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(catcher.ready);
  ASSERT_EQ(catcher.error, "");
  BufferOptions buffer;
  buffer.chunkSize = 16;
  ClientChunkStream<std::string> stream(std::move(catcher.bridge), decode, buffer);
  std::atomic<std::int64_t> received{0};
  std::atomic<bool> inOrder{true}, ended{false}, failed{false};
  auto subscription = std::move(stream).subscribeWithTryCallback(consumer.getIoLoop(), [&](drosk::Try<std::string>&& t) {
    if (t.hasException()) failed = true;
    else if (!t.hasValue()) ended = true;
    else if (t.value() != std::to_string(received++)) inOrder = false;
  });
  while (!subscription.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(subscription.finished());
  subscription.detach();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(failed.load());
  EXPECT_TRUE(inOrder.load());
  EXPECT_EQ(received.load(), kItems);
  loop->runInIoLoopThreadAndWait([&] {
    EXPECT_EQ(channel->getRivetClientImpl().streamCount(), 0u);
    channel->destroy();
  });
  ::shutdown(sv[1], SHUT_RDWR);
  server.join();
  ::close(sv[1]);
}

// Answers every stream request at once with its first response and ignores
// everything else, so that a cancel from another thread races the answer.
void answerEveryStream(int fd) {
  for (;;) {
    unsigned char length[3];
    if (!readFull(fd, length, 3)) return;
    std::string f(std::size_t(length[0]) << 16 | std::size_t(length[1]) << 8 | length[2], '\0');
    if (!readFull(fd, f.data(), f.size())) return;
    if ((std::uint8_t(f[4]) >> 2) == 6) writeFrame(fd, u32At(f, 0), 0x2820, std::string(1, '\0'));
  }
}

struct CountingCatcher : detail::FirstResponseClientCallback<RpcStreamPayloads> {
  std::atomic<int> calls{0};
  std::atomic<bool> cancelled{false};
  BridgePtr bridge;
  void onFirstResponse(FirstResponsePayload&&, BridgePtr b) override {
    bridge = std::move(b);
    ++calls;
  }
  void onFirstResponseError(drosk::exception_holder ew) override {
    cancelled = ew.what().toStdString().find("cancelled before its first response") != std::string::npos;
    ++calls;
  }
};

// A stream request cancelled from the caller's thread while the connection
// runs on its own and the peer answers at once: whichever comes first, the
// request ends exactly once (cancelled, or with its stream, which the
// caller then drops), and nothing stays in the connection's stream table.
TEST(RivetChannelStreamConcurrentTest, ACancelRacingTheFirstResponseEndsTheRequestOnce) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread server([fd = sv[1]] { answerEveryStream(fd); });
  drosk::ScopedIoLoopThread connection("connection");
  drosk::IoLoop* loop = connection.getIoLoop();
  RivetClientChannel* channel = nullptr;
  loop->runInIoLoopThreadAndWait([&] {
    channel = new RivetClientChannel(
        *loop, rivet::RivetClient::TransportPtr(drosk::IoSocket::newSocket(loop, drosk::NetworkSocket(sv[0])).release()),
        RequestSetupMetadata());
  });
  static const MethodMetadata::Data method("subscribeToTrace", FunctionQualifier::Unspecified, "TessarineService",
                                           InteractionMethodPosition::None, "");
  constexpr int kRounds = 200;
  int cancelled = 0;
  for (int round = 0; round < kRounds; ++round) {
    CountingCatcher catcher;
    auto cancel = StreamRequestCancel::make();
    RpcOptions options;
    options.setChunkBufferSize(4);
    options.setStreamRequestCancel(cancel);
    channel->sendRequestStreamAsync(options, MethodMetadata::from_static(&method),
                                    SerializedRequest{drosk::IoChunk::copyBuffer(std::string("\0", 1))}, nullptr,
                                    detail::StreamReceiveBridge::create(&catcher), nullptr);
    // Now and then let the answer win.
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    cancel->cancel();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (catcher.calls.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
    ASSERT_EQ(catcher.calls.load(), 1) << "round " << round;
    cancelled += catcher.cancelled.load();
    catcher.bridge.reset();  // a stream that was answered is dropped
    loop->runInIoLoopThreadAndWait([] {});
    EXPECT_EQ(catcher.calls.load(), 1) << "round " << round;
  }
  std::size_t open = 1;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (open != 0 && std::chrono::steady_clock::now() < deadline) {
    loop->runInIoLoopThreadAndWait([&] { open = channel->getRivetClientImpl().streamCount(); });
    if (open != 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(open, 0u);
  std::printf("%d of %d requests cancelled before their first response\n", cancelled, kRounds);
  loop->runInIoLoopThreadAndWait([&] {
    EXPECT_TRUE(channel->good());
    channel->destroy();
  });
  ::shutdown(sv[1], SHUT_RDWR);
  server.join();
  ::close(sv[1]);
}

}  // namespace
}  // namespace tarn
