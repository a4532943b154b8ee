// The client against the Node.js stand-in of the device service over
// loopback TCP. The setup and request metadata are Compact bytes written out
// by hand here (minVersion 8 and maxVersion 10; protocol Compact, the method
// name, kind single request).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "RivetTestUtil.h"
#include "ScriptedPeer.h"
#include "drosk/SocketAddress.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoSocket.h"
#include "tarn/rivet/client/RivetClient.h"
#include "tarn/rivet/payload/PayloadUnpack.h"

extern char** environ;

namespace tarn::rivet {
namespace {

using namespace std::chrono_literals;
using testing::bytes;

// The stand-in, started on a free port; stopped with SIGTERM.
struct Standin {
  pid_t pid = -1;
  int port = 0;

  Standin() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {QLIX_NODE_PATH, QLIX_STANDIN_JS, "--port", "0", nullptr};
    const int rc = posix_spawn(&pid, QLIX_NODE_PATH, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      pid = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port = line.empty() ? 0 : std::stoi(line);
  }
  ~Standin() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
  }
};

struct Reply {
  bool done = false;
  std::string data;
  std::size_t metadataSize = 0;
  std::string error;
};

class ReplyCallback : public RivetClient::RequestResponseCallback {
 public:
  explicit ReplyCallback(std::shared_ptr<Reply> r) : r_(std::move(r)) {}
  void onWriteSuccess() noexcept override {}
  void onResponsePayload(drosk::IoTransport*, drosk::Try<Payload>&& p) noexcept override {
    r_->done = true;
    if (p.hasException()) {
      r_->error = p.exception().get_exception<std::exception>()->what();
      return;
    }
    r_->metadataSize = p->metadataSize();
    const std::string all = p->buffer().to<std::string>();
    r_->data = all.substr(p->metadataSize());
  }

 private:
  std::shared_ptr<Reply> r_;
};

std::string requestMetadata(const std::string& method) {
  return bytes("15 04 18") + char(method.size()) + method + bytes("15 00 00");
}

TEST(RivetStandinTest, HeartbeatRoundTripsAndAnUnknownMethodIsRefused) {
  Standin standin;
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  drosk::SocketAddress address;
  address.setFromIpPort("127.0.0.1", std::uint16_t(standin.port));
  auto socket = drosk::IoSocket::newSocket(&loop, address, 2000);
  auto* client = new RivetClient(loop, RivetClient::TransportPtr(socket.release()),
                                 drosk::IoChunk::copyBuffer(bytes("35 10 15 14 00")), false);
  auto send = [&](const std::string& method) {
    auto r = std::make_shared<Reply>();
    client->sendRequestResponse(Payload::makeFromMetadataAndData(drosk::IoChunk::copyBuffer(requestMetadata(method)),
                                                                 drosk::IoChunk::copyBuffer(bytes("00"))),
                                5000ms, std::make_unique<ReplyCallback>(r));
    return r;
  };
  auto first = send("heartbeat");
  ASSERT_TRUE(testing::runUntil(loop, [&] { return first->done; }, 10s));
  EXPECT_EQ(first->error, "");
  EXPECT_GT(first->metadataSize, 0u);
  EXPECT_EQ(testing::hex(first->data), "00");  // the empty result struct

  auto second = send("heartbeat");
  auto unknown = send("noSuchMethod");
  ASSERT_TRUE(testing::runUntil(loop, [&] { return second->done && unknown->done; }, 10s));
  EXPECT_EQ(testing::hex(second->data), "00");
  EXPECT_EQ(unknown->error.rfind("RivetException: REJECTED (", 0), 0u) << unknown->error;
  EXPECT_TRUE(client->good());
  client->destroy();
}

TEST(RivetStandinTest, RecordsRoundTripWithTheStandin) {
  Standin standin;
  ASSERT_GT(standin.port, 0);
  drosk::IoLoop loop;
  drosk::SocketAddress address;
  address.setFromIpPort("127.0.0.1", std::uint16_t(standin.port));
  RequestSetupMetadata setup;
  setup.minVersion_ref() = 8;
  setup.maxVersion_ref() = 10;
  ClientMetadata client;
  client.agent_ref() = "tests";
  setup.clientMetadata_ref() = std::move(client);
  auto* conn = new RivetClient(loop, RivetClient::TransportPtr(drosk::IoSocket::newSocket(&loop, address, 2000).release()),
                               std::move(setup));
  RequestRpcMetadata md;
  md.protocol_ref() = ProtocolId::COMPACT;
  md.name_ref() = "heartbeat";
  md.kind_ref() = RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE;
  drosk::Try<Payload> raw;
  struct Keep : RivetClient::RequestResponseCallback {
    drosk::Try<Payload>* out;
    bool* done;
    void onWriteSuccess() noexcept override {}
    void onResponsePayload(drosk::IoTransport*, drosk::Try<Payload>&& p) noexcept override {
      *out = std::move(p);
      *done = true;
    }
  };
  bool done = false;
  auto cb = std::make_unique<Keep>();
  cb->out = &raw;
  cb->done = &done;
  conn->sendRequestResponse(Payload::makeFromMetadataAndData(packCompact(md), drosk::IoChunk::copyBuffer(bytes("00"))),
                            5000ms, std::move(cb));
  ASSERT_TRUE(testing::runUntil(loop, [&] { return done && conn->serverVersion() != -1; }, 10s));
  ASSERT_TRUE(raw.hasValue());
  // The reply metadata says it is a reply; the data is the empty result.
  auto unpacked = unpackPayload<ResponseRpcMetadata>(std::move(*raw), false);
  EXPECT_EQ(testing::hex(unpacked.data->to<std::string>()), "00");
  EXPECT_NE(unpacked.metadata.get_payloadMetadata(), nullptr);
  EXPECT_EQ(conn->serverVersion(), 10);
  conn->destroy();
}

}  // namespace
}  // namespace tarn::rivet
