// The server client against Debian's adb server (started by the stand-in
// harness on a private port) with two stand-in headsets attached.
#include "adb/protocol/server.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <csignal>
#include <thread>

#include "adb/protocol/device.h"
#include "adb/protocol/tests/standin_support.h"
#include "test_support/scoped_env.h"
#include "utils/runtime.h"

namespace qlix_lib::adb::protocol {
namespace {

using namespace std::chrono_literals;
using K = ProtocolError::Kind;
using testing::loopback;

// Lets the kernel pick a loopback port, then closes the socket, so nothing listens there on
// return. The port is not held for the caller. Tests use it both as an address that refuses
// connections and as a place to start a server.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class AdbProtocolServer : public ::testing::Test {
 protected:
  // The static pointer owns the harness from here until TearDownTestSuite deletes it.
  static void SetUpTestSuite() { harness_ = testing::start_harness(2).release(); }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  // A fatal failure here keeps the test body from running against a harness that did not start.
  void SetUp() override { ASSERT_TRUE(harness_->ok()) << harness_->error; }

  // Builds a new client for each call, so consecutive steps in a test share only the adb server's
  // state.
  static ServerClient server() { return ServerClient(loopback(harness_->info["adb_port"].get<std::uint16_t>())); }
  static std::string serial(std::size_t i) { return harness_->info["devices"][i]["serial"].get<std::string>(); }
  static int control_port(std::size_t i) { return harness_->info["devices"][i]["control_port"].get<int>(); }

  static test_support::ReadyChild* harness_;
};
test_support::ReadyChild* AdbProtocolServer::harness_ = nullptr;

TEST_F(AdbProtocolServer, VersionAndDeviceLists) {
  auto version = server().version();
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_GE(*version, 39u);

  auto short_list = server().devices(false);
  ASSERT_TRUE(short_list) << short_list.error().message();
  ASSERT_EQ(short_list->size(), 2u);
  // The order of the list is not assumed; either serial may come first.
  for (const DeviceInfo& d : *short_list) {
    EXPECT_TRUE(d.serial == serial(0) || d.serial == serial(1)) << d.serial;
    EXPECT_EQ(d.state, "device");
    // The short form carries no transport id, so the field must stay empty instead of holding a
    // default number.
    EXPECT_FALSE(d.transport_id);
  }

  auto long_list = server().devices(true);
  ASSERT_TRUE(long_list) << long_list.error().message();
  ASSERT_EQ(long_list->size(), 2u);
  for (const DeviceInfo& d : *long_list) {
    SCOPED_TRACE(d.serial);
    EXPECT_EQ(d.state, "device");
    EXPECT_EQ(d.product, "zelt_one");
    EXPECT_EQ(d.model, "Zelt_One");
    EXPECT_EQ(d.device, "zelt");
    EXPECT_TRUE(d.transport_id.has_value());
  }
}

TEST_F(AdbProtocolServer, DeviceSelectionErrorsHaveTheirOwnKinds) {
  // With two devices attached, the unrestricted selector is ambiguous and the shell call has to
  // fail.
  Device any = Device::via_server(server(), DeviceSelector::any());
  auto several = any.shell("echo hi");
  ASSERT_FALSE(several);
  // A Device error wraps the ProtocolError in a member named error, while ServerClient returns the
  // ProtocolError directly, hence the shorter access for features() below.
  EXPECT_EQ(several.error().error.kind(), K::MultipleDevices);
  EXPECT_NE(several.error().message().find("more than one device"), std::string::npos);

  Device missing = Device::via_server(server(), DeviceSelector::serial("no-such-serial"));
  auto not_found = missing.shell("echo hi");
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().error.kind(), K::DeviceNotFound);
  EXPECT_EQ(not_found.error().message(), "device not found: 'no-such-serial'");

  auto feature_miss = server().features(DeviceSelector::serial("no-such-serial"));
  ASSERT_FALSE(feature_miss);
  EXPECT_EQ(feature_miss.error().kind(), K::DeviceNotFound);

  auto features = server().features(DeviceSelector::serial(serial(0)));
  ASSERT_TRUE(features) << features.error().message();
  EXPECT_TRUE(features->count("shell_v2"));

  Device chosen = Device::via_server(server(), DeviceSelector::serial(serial(1)));
  auto ok = chosen.shell("echo picked");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->out, "picked\n");
}

TEST_F(AdbProtocolServer, ForwardsAndReverseForwards) {
  DeviceSelector dev = DeviceSelector::serial(serial(0));
  // Port 0 asks the server to choose the local port, which comes back in the optional; **port
  // unwraps the result and then the optional.
  auto port = server().forward(dev, "tcp:0", "tcp:7100");
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_TRUE(port->has_value());
  EXPECT_NE(**port, 0);
  Deadline quick = Deadline().capped(1s);
  // Connecting shows only that the server listens on the forwarded port; nothing is sent through
  // to the device.
  EXPECT_TRUE(TcpSocket::connect(loopback(**port), quick, "forward"));

  auto fixed_port = free_port();
  EXPECT_TRUE(server().forward(dev, "tcp:" + std::to_string(fixed_port), "localabstract:x"));
  // Removes both forwards of this device; the next check shows that the chosen port no longer
  // accepts connections.
  ASSERT_TRUE(server().kill_forward_all(dev));
  EXPECT_FALSE(TcpSocket::connect(loopback(**port), quick, "forward"));

  // adb separates the local and remote specs with a semicolon, so one inside a spec would change
  // where the request splits. It is refused as a bad argument.
  EXPECT_EQ(server().forward(dev, "tcp:1;tcp:2", "tcp:3").error().kind(), K::InvalidArgument);
  auto gone = server().forward(DeviceSelector::serial("gone"), "tcp:0", "tcp:1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), K::DeviceNotFound) << gone.error().message();

  auto reverse = server().reverse(dev, "tcp:7200", "tcp:7300");
  ASSERT_TRUE(reverse) << reverse.error().message();
  auto table = testing::control(control_port(0), {{"op", "get"}, {"path", "reverse"}});
  // nlohmann reads a list of string pairs as an object, so this compares with {"tcp:7200":
  // "tcp:7300"}.
  EXPECT_EQ(table["value"], (nlohmann::json{{"tcp:7200", "tcp:7300"}}));
  ASSERT_TRUE(server().kill_reverse_all(dev));
  table = testing::control(control_port(0), {{"op", "get"}, {"path", "reverse"}});
  EXPECT_TRUE(table["value"].empty());
}

TEST_F(AdbProtocolServer, ConnectDisconnectAndWait) {
  // A closed port: the server confirms the request but the connection failed.
  auto refused = server().connect_device("127.0.0.1:" + std::to_string(free_port()));
  ASSERT_FALSE(refused);
  // The request itself was delivered, so the kind is Failed and not ServerUnavailable.
  EXPECT_EQ(refused.error().kind(), K::Failed);

  auto unknown = server().disconnect_device(std::string_view("127.0.0.1:1"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), K::Failed);

  auto gone = server().disconnect_device(std::string_view(serial(1)));
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_NE(gone->find("disconnected"), std::string::npos);
  auto list = server().devices(false);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);

  auto back = server().connect_device(serial(1));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "connected to " + serial(1));
  CallOptions limit;
  limit.timeout = 20s;
  // Waits for the device state itself, with a 20 s limit, instead of taking the connect reply as
  // proof that the device is usable.
  auto ready = server().wait_for(DeviceSelector::serial(serial(1)), WaitState::Device, limit);
  ASSERT_TRUE(ready) << ready.error().message();

  auto again = server().reconnect(DeviceSelector::serial(serial(1)));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "reconnecting " + serial(1) + " [device]");
  // This server drops a network device on reconnect instead of dialling it
  // again; connect it once more for the tests that follow.
  for (int i = 0; i < 50; ++i) {
    // Polls for up to 5 s (50 x 100 ms) until the dropped device has left the list, so that the
    // connect below does not meet the old entry.
    auto d = server().devices(false);
    if (d && d->size() == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(server().connect_device(serial(1)));
  auto after = server().wait_for(DeviceSelector::serial(serial(1)), WaitState::Device, limit);
  EXPECT_TRUE(after) << after.error().message();
}

TEST_F(AdbProtocolServer, WaitForEndsOnStop) {
  std::stop_source stop;
  CallOptions call;
  call.stop = stop.get_token();
  // Declared after the stop source it captures by reference, so it is joined before that source is
  // destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = server().wait_for(DeviceSelector::serial(serial(0)), WaitState::Recovery, call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Stopped);
  // The stop comes after 200 ms; the wide margin allows for a slow machine while still catching a
  // wait that ignores the token.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A call that was handed no token (nothing had taken the runtime's yet) ends
// on Ctrl-C all the same.
TEST_F(AdbProtocolServer, WaitForEndsOnAnInterruptWithNoToken) {
  utils::Runtime rt(1);
  // Must come before the interrupter thread starts, because the default action of SIGINT would end
  // the whole test process.
  rt.install_interrupt_handler();
  CallOptions call;
  // Takes the place of a stop token: call.stop is left unset here.
  call.until_interrupted = true;
  std::jthread interrupter([] {
    std::this_thread::sleep_for(200ms);
    ::raise(SIGINT);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = server().wait_for(DeviceSelector::serial(serial(0)), WaitState::Recovery, call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The watch lasts no longer than the call that needed it.
  EXPECT_FALSE(rt.watching_interrupts());
}

TEST_F(AdbProtocolServer, PairingCodeStaysOutOfMessages) {
  // Nothing listens on the target port, so pairing fails and yields a message to search for the
  // code.
  auto r = server().pair("127.0.0.1:" + std::to_string(free_port()), "483920");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("483920"), std::string::npos) << r.error().message();
  // adb's pairing request separates its fields with colons, so a code containing one is refused as
  // an argument.
  EXPECT_EQ(server().pair("127.0.0.1:5555", "12:34").error().kind(), K::InvalidArgument);
}

TEST(AdbProtocolServerLifecycle, StartsAServerThroughAdbAndKillsIt) {
  test_support::TempDir home;
  qlix_lib::test_support::ScopedEnv env;
  // adb keeps its keys below HOME; the temporary directory keeps this server away from the user's
  // own.
  env.set("HOME", home.path().string());
  // These variables can steer adb to another device, key, server address or mDNS setting, so none
  // may leak in from the caller's environment.
  for (const char* v :
       {"ANDROID_SERIAL", "ADB_VENDOR_KEYS", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS", "ADB_MDNS"}) {
    env.unset(v);
  }
  std::uint16_t port = free_port();
  // This client has no adb path, so it cannot start a server. It serves as a neutral probe of the
  // port for the rest of the test.
  ServerClient absent(loopback(port));
  EXPECT_FALSE(absent.is_available());
  auto no_server = absent.version();
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error().kind(), K::ServerUnavailable);
  EXPECT_NE(no_server.error().message().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_TRUE(absent.kill());  // nothing to stop

  ServerOptions options;
  options.adb_path = "/usr/bin/adb";
  ServerClient starting(loopback(port), options);
  // A list that may not start a server finds none, even with adb known.
  auto unstarted = starting.devices(true, {}, false);
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().kind(), K::ServerUnavailable);
  // Confirms that the refused list did not start a server as a side effect.
  EXPECT_FALSE(absent.is_available());
  // With an adb path set, version() starts the missing server and then gets its answer.
  auto version = starting.version();
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_TRUE(starting.is_available());

  // A server without devices: the only-device selection has none.
  auto none = Device::via_server(starting, DeviceSelector::any()).shell("true");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error.kind(), K::NoDevice);
  auto list = starting.devices(true);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  ASSERT_TRUE(starting.kill());
  // The server may take a moment to exit after accepting the kill, so the probe repeats for up to
  // 5 s.
  for (int i = 0; i < 50 && absent.is_available(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(absent.is_available());

  // Relies on the port being free again: a server still running there would answer, and the bad
  // path would not be tried.
  ServerOptions bad;
  bad.adb_path = "/nonexistent/adb";
  auto failed_start = ServerClient(loopback(port), bad).version();
  ASSERT_FALSE(failed_start);
  EXPECT_EQ(failed_start.error().kind(), K::ServerStartFailed);
}

TEST(AdbProtocolServerLifecycle, ASlowServerIsStillFound) {
  // A listener whose accept queue is full drops new handshakes until it
  // takes the waiting connection, as a busy server does: the probe waits for
  // it instead of answering "no server" after 200 ms.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // On Linux a backlog of 0 still admits one finished connection, which the filler takes up next.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::thread taker([&] {
    std::this_thread::sleep_for(400ms);
    // Two accepts: the first takes the filler and frees the queue, the second takes the probe's
    // connection.
    for (int i = 0; i < 2; ++i) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  // The first handshake is dropped and the kernel resends it only after about a second, so the
  // probe must outlast both that and the 400 ms pause.
  const bool found = ServerClient(loopback(ntohs(sa.sin_port))).is_available();
  ::shutdown(listener, SHUT_RDWR);
  // The shutdown above makes a blocked accept return on Linux, so the join ends even if the probe
  // gave up and never connected.
  taker.join();
  ::close(filler);
  ::close(listener);
  EXPECT_TRUE(found);
  // Nothing listening is still "no server" at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ServerClient(loopback(free_port())).is_available());
  // A closed loopback port refuses the connection immediately, so the patience shown to a busy
  // server must not delay this answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

}  // namespace
}  // namespace qlix_lib::adb::protocol
