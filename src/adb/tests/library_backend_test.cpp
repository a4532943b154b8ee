// The built-in protocol backend on its own: the interpreter's subcommands
// and error texts, the paths without any server (USB unavailable or empty,
// nothing listed), error conversion, and, against the stand-in, the lock
// that long requests do not hold and shell streams cut short.
#include "adb/library_backend.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adb/mod.h"
#include "adb/protocol/auth.h"
#include "adb/protocol/usb.h"
#include "adb/tests/adb_test_support.h"
#include "core/context.h"
#include "test_support/standin_fixture.h"

namespace qlix_lib::adb {
namespace {

using namespace std::chrono_literals;
using protocol::ProtocolError;
using PK = ProtocolError::Kind;
using Clock = std::chrono::steady_clock;

// A loopback port with nothing listening (bound, then closed).
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A backend with no server at its address, whose network listing asks a
// closed loopback port (never the local network).
LibraryBackend serverless(std::optional<std::string> serial = std::nullopt) {
  LibraryBackendOptions options;
  options.mdns.target = protocol::SocketAddress{{127, 0, 0, 1}, closed_port()};
  return LibraryBackend(std::nullopt, std::move(serial), protocol::SocketAddress{{127, 0, 0, 1}, closed_port()},
                        options);
}

TEST(LibraryBackendInterpreter, SubcommandsAndTheirErrorTexts) {
  using AK = AdbError::Kind;
  const std::string usb_prefix_a = "Failed to detect USB devices: ";
  const std::string usb_prefix_b = "USB subsystem unavailable (libusb failed to initialize).";
  struct Case {
    std::vector<std::string> args;
    AK kind;
    std::string text;  // the error's text; "" for the USB texts checked below
  } cases[] = {
      {{}, AK::EmptyCommand, ""},
      {{"Devices"}, AK::UnsupportedCommand, "Devices"},
      {{"push", "a", "b"}, AK::UnsupportedCommand, "push a b"},
      {{"connect"}, AK::CommandFailed, "connect requires address argument"},
      {{"connect", "headset.local"}, AK::InvalidAddress, "invalid IPv4 socket address syntax"},
      {{"connect", "10.0.0.300"}, AK::InvalidAddress, "invalid IPv4 socket address syntax"},
      {{"disconnect", "host:5555"}, AK::InvalidAddress, "invalid IPv4 socket address syntax"},
      {{"pair", "10.0.0.2:37000"}, AK::CommandFailed, "pair requires <address> <code>"},
      {{"pair", "phone", "123456"}, AK::InvalidAddress, "invalid IPv4 socket address syntax"},
      {{"forward", "--list"}, AK::CommandFailed, "forward requires <local> <remote> or --remove-all"},
      {{"forward"}, AK::CommandFailed, "forward requires <local> <remote> or --remove-all"},
      {{"reverse", "tcp:1"}, AK::CommandFailed, "reverse requires <remote> <local> or --remove-all"},
      {{"forward", "tcp:1", "tcp:2"}, AK::CommandFailed, std::string(kServerNotAvailable)},
      {{"forward", "--remove-all"}, AK::CommandFailed, std::string(kServerNotAvailable)},
      {{"reverse", "--remove-all"}, AK::CommandFailed, std::string(kServerNotAvailable)},
      {{"tcpip"}, AK::CommandFailed, "tcpip requires a port argument"},
      {{"tcpip", "70000"}, AK::CommandFailed, "Invalid port: 70000"},
      {{"tcpip", "-1"}, AK::CommandFailed, "Invalid port: -1"},
      {{"tcpip", "+5555"}, AK::CommandFailed, std::string(kServerNotAvailable)},
      {{"usb"}, AK::CommandFailed, std::string(kServerNotAvailable)},
      {{"reconnect"}, AK::CommandFailed, std::string(kServerNotAvailable)},
      {{"wait-for-device", "any"},
       AK::CommandFailed,
       "Unknown state: any. Expected: device, recovery, sideload, bootloader"},
      {{"uninstall"}, AK::CommandFailed, "uninstall: missing package name"},
      {{"uninstall", "-k"}, AK::CommandFailed, "uninstall: missing package name"},
      {{"install", "-r", "-g"}, AK::CommandFailed, "install: missing APK path"},
      {{"install", "/nonexistent/app.apk"}, AK::CommandFailed, "APK file not found: /nonexistent/app.apk"},
      // No server: the device requests go to USB, where there is none.
      {{"shell"}, AK::CommandFailed, ""},
      {{"exec-out", "screencap", "-p"}, AK::CommandFailed, ""},
      {{"logcat", "-d"}, AK::CommandFailed, ""},
      {{"reboot", "recovery"}, AK::CommandFailed, ""},
      {{"uninstall", "-k", "com.example"}, AK::CommandFailed, ""},
  };
  const LibraryBackend backend = serverless();
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    auto r = backend.execute(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    } else if (c.kind == AK::CommandFailed) {
      const std::string& t = r.error().text();
      EXPECT_TRUE(t.starts_with(usb_prefix_a) || t.starts_with(usb_prefix_b)) << t;
      EXPECT_NE(t.find(kNoDevicesHint), std::string::npos);
      EXPECT_NE(t.find(kEmbeddedClientNote), std::string::npos);
    }
  }
  // The unsupported command keeps the whole line in its message.
  EXPECT_EQ(backend.execute({"push", "a", "b"}).error().message(),
            "Command not supported by library backend: push a b");
}

TEST(LibraryBackendInterpreter, LongListingLeavesOutFieldsWithoutValue) {
  // Regression: a headset not yet authorized was listed with "product:
  // model: device:", so `device list --json` gave it empty texts where the
  // adb program's listing gives none, and the table blanks where it shows "-".
  protocol::DeviceInfo pending{"S1", "unauthorized", "", "", "", "", 3};
  EXPECT_EQ(long_device_line(pending), "S1\tunauthorized transport_id:3\n");
  const std::vector<DeviceInfo> parsed = parse_devices_output(long_device_line(pending));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].to_json().dump(), R"({"id":"S1","state":"unauthorized","transport_id":"3"})");
  EXPECT_EQ(parsed[0].row(), (std::vector<std::string>{"S1", "unauthorized", "-", "-"}));
  protocol::DeviceInfo ready{"S2", "device", "zelt_one", "Zelt_One", "zelt", "", 4};
  EXPECT_EQ(long_device_line(ready), "S2\tdevice product:zelt_one model:Zelt_One device:zelt transport_id:4\n");
}

TEST(LibraryBackendInterpreter, NothingAnywhereListsOnlyTheHeader) {
  const LibraryBackend backend = serverless();
  for (bool long_form : {false, true}) {
    SCOPED_TRACE(long_form);
    const auto start = Clock::now();
    auto r = long_form ? backend.execute({"devices", "-l"}) : backend.execute({"devices"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->stdout_data, "List of devices attached\n");
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->stderr_data, "");
    // The network listing is bounded: about 200 ms plus one 50 ms wait.
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

TEST(LibraryBackendConnection, AddressesAndTheServerOnlyOperations) {
  testsupport::LogCapture log;
  const LibraryBackend backend = serverless();
  EXPECT_FALSE(backend.is_server_available());
  EXPECT_EQ(backend.disconnect(std::string("example.org")).error().kind(), AdbError::Kind::InvalidAddress);
  EXPECT_EQ(backend.connect("headset").error().kind(), AdbError::Kind::InvalidAddress);
  EXPECT_EQ(backend.wait_for_device("fastboot").error().text(),
            "Unknown wait-for-device state: fastboot. Expected: device, recovery, sideload, bootloader");
  const auto forwarded = backend.forward("tcp:1", "tcp:2");
  ASSERT_FALSE(forwarded.has_value());
  EXPECT_EQ(forwarded.error().text(), kServerNotAvailable);
  for (auto r : {backend.reverse("tcp:1", "tcp:2"), backend.forward_remove_all(), backend.reverse_remove_all(),
                 backend.tcpip(5555), backend.usb_mode(), backend.reconnect()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), kServerNotAvailable);
  }
  // A pairing code never reaches the log, whatever happens to the request.
  (void)backend.pair("127.0.0.1:" + std::to_string(closed_port()), "913524");
  EXPECT_EQ(log.text().find("913524"), std::string::npos) << log.text();

  // The environment decides the address unless one was given.
  qlix_lib::test_support::ScopedEnv env;
  env.set("ANDROID_ADB_SERVER_PORT", "+5040").unset("ADB_SERVER_SOCKET").unset("ANDROID_ADB_SERVER_ADDRESS");
  EXPECT_EQ(LibraryBackend().effective_server_addr().to_string(), "127.0.0.1:5040");
  env.set("ADB_SERVER_SOCKET", "tcp:5038");
  EXPECT_EQ(LibraryBackend().effective_server_addr().to_string(), "127.0.0.1:5038");
  const auto bound = backend.with_device("SER1");
  EXPECT_EQ(dynamic_cast<const LibraryBackend&>(*bound).effective_server_addr(), backend.effective_server_addr());
  EXPECT_EQ(bound->device_id(), "SER1");
  EXPECT_EQ(backend.device_id(), std::nullopt);
  EXPECT_NE(bound->debug().find("device_serial: Some(\"SER1\")"), std::string::npos) << bound->debug();
}

TEST(LibraryBackendConnection, ProtocolErrorsBecomeDeviceBridgeErrors) {
  using AK = AdbError::Kind;
  struct Case {
    ProtocolError error;
    AK kind;
  } cases[] = {
      {ProtocolError(PK::DeviceNotFound, "R3CN"), AK::DeviceNotFound},
      {ProtocolError(PK::NoDevice, "no devices/emulators found"), AK::NoDevices},
      {ProtocolError(PK::MultipleDevices, "x"), AK::MultipleDevices},
      {ProtocolError(PK::Unauthorized, "x"), AK::Unauthorized},
      {ProtocolError(PK::Offline, "x"), AK::Offline},
      {ProtocolError(PK::TimedOut, "shell"), AK::IoError},
      {ProtocolError(PK::Stopped, "shell"), AK::IoError},
      {ProtocolError(PK::Failed, "Device Not Found on the bus"), AK::DeviceNotFound},
      {ProtocolError(PK::Failed, "could not find device 'x'"), AK::DeviceNotFound},
      {ProtocolError(PK::Failed, "too many devices"), AK::MultipleDevices},
      {ProtocolError(PK::Failed, "device unauthorized and offline"), AK::Unauthorized},
      {ProtocolError(PK::Failed, "device offline (no answer to the handshake)"), AK::Offline},
      {ProtocolError(PK::Failed, "failed to connect to 10.0.0.2:5555"), AK::CommandFailed},
      // A device's words that only mention a state (in a path or a package
      // name) are its words.
      {ProtocolError(PK::Failed, "adb: error: failed to stat remote object '/sdcard/offline/x.txt': No such file or "
                                 "directory"),
       AK::CommandFailed},
      {ProtocolError(PK::Failed, "pm install: Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse "
                                 "unauthorized.apk]"),
       AK::CommandFailed},
      {ProtocolError(PK::Failed, "ls: /sdcard/device not found: No such file or directory"), AK::CommandFailed},
      {ProtocolError(PK::Io, "connection reset"), AK::CommandFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    const AdbError e = convert_error(c.error);
    EXPECT_EQ(e.kind(), c.kind) << e.debug();
    if (c.kind == AK::CommandFailed) {
      EXPECT_EQ(e.text(), c.error.message());
    }
  }
  // Sorted by its message, DeviceNotFound carries the message as it was,
  // bound serial or not; of its own kind, the device the server names.
  for (const std::optional<std::string>& bound : {std::optional<std::string>(), std::optional<std::string>("SER")}) {
    EXPECT_EQ(convert_error(ProtocolError(PK::Failed, "Device Not Found"), bound).text(),
              ProtocolError(PK::Failed, "Device Not Found").message());
    EXPECT_EQ(convert_error(ProtocolError(PK::DeviceNotFound, "x"), bound).message(), "Device not found: x");
  }
  EXPECT_EQ(convert_error(ProtocolError(PK::DeviceNotFound, ""), std::string("SER")).message(),
            "Device not found: SER");
  EXPECT_EQ(convert_error(ProtocolError(PK::TimedOut, "x")).io()->code(), std::errc::timed_out);
  EXPECT_EQ(convert_error(ProtocolError(PK::Stopped, "x")).io()->code(), std::errc::operation_canceled);
}

TEST(LibraryBackendUsb, SearchFailureTexts) {
  const std::string tail = "\n\n" + std::string(kNoDevicesHint) + "\n\n" + std::string(kEmbeddedClientNote);
  const AdbError unavailable = usb_search_error(ProtocolError(PK::UsbUnavailable, "libusb failed to initialize (-99)"));
  EXPECT_EQ(unavailable.kind(), AdbError::Kind::CommandFailed);
  EXPECT_EQ(unavailable.text(), "USB subsystem unavailable (libusb failed to initialize)." + tail);
  const ProtocolError none(PK::NoDevice, "no ADB device found on USB");
  EXPECT_EQ(usb_search_error(none).text(), "Failed to detect USB devices: " + none.message() + tail);
}

// The direct USB path names a device by what it answers to `getprop
// ro.serialno`; a read that failed is an error with its words, never a
// serial of "unknown" that makes the device "not found".
TEST(LibraryBackendUsb, TheSerialReadIsJudged) {
  using protocol::ShellError;
  using protocol::ShellOutput;
  const std::string what = "Could not read the serial of the USB device: ";
  auto answered = usb_device_serial(ShellOutput{"1WMHH81234\r\n", "", 0});
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, "1WMHH81234");
  // A device without the shell protocol reports no status: its output is
  // the answer.
  EXPECT_EQ(usb_device_serial(ShellOutput{"1WMHH81234\n", "", std::nullopt}).value_or("?"), "1WMHH81234");

  struct Case {
    protocol::ShellResult<ShellOutput> read;
    std::string words;
  };
  const Case cases[] = {
      {ShellOutput{"", "getprop: permission denied\n", 1}, "getprop: permission denied"},
      {ShellOutput{"", "", 255}, "the command exited with status 255 and printed nothing"},
      {tl::unexpected(ShellError{ProtocolError(PK::Interrupted, "connection closed"), ShellOutput{"1WM", "", {}}}),
       "the device output may be incomplete: the stream ended before the command's exit status; it printed: 1WM"},
      {tl::unexpected(ShellError{ProtocolError(PK::Io, "Broken pipe"), ShellOutput{}}),
       ProtocolError(PK::Io, "Broken pipe").message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    auto failed = usb_device_serial(c.read);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), AdbError::Kind::CommandFailed);
    EXPECT_EQ(failed.error().text(), what + c.words);
  }
}

// What the USB layer says on this host decides which of the two texts
// appears; under umockdev-run with an empty device tree it is the empty bus.
// QLIX_EXPECT_USB ("unavailable" or "none") pins the path when set.
TEST(LibraryBackendUsb, UnavailableAndNoDevicesTexts) {
  auto list = protocol::list_usb_devices();
  if (list && !list->empty()) GTEST_SKIP() << "an ADB device is attached; not touching it";
  const char* expect = std::getenv("QLIX_EXPECT_USB");
  const bool unavailable = !list.has_value();
  if (expect != nullptr) {
    ASSERT_EQ(std::string(expect), unavailable ? "unavailable" : "none")
        << (list ? std::string("USB layer initialised") : list.error().message());
  }
  testsupport::LogCapture log;
  const LibraryBackend backend = serverless("ZT01");
  auto r = backend.shell("true");
  ASSERT_FALSE(r.has_value());
  const std::string expected_start = unavailable ? "USB subsystem unavailable (libusb failed to initialize).\n\n"
                                                 : "Failed to detect USB devices: no ADB device found on USB\n\n";
  EXPECT_EQ(r.error().text(), expected_start + std::string(kNoDevicesHint) + "\n\n" + std::string(kEmbeddedClientNote));
  auto listed = backend.execute({"devices", "-l"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->stdout_data, "List of devices attached\n");
  const std::string text = log.text();
  EXPECT_NE(text.find("ADB server not available, attempting direct USB connection"), std::string::npos) << text;
  EXPECT_NE(text.find("Using embedded ADB client library (no external ADB binary found)"), std::string::npos);
  EXPECT_NE(text.find(unavailable ? "USB subsystem unavailable (libusb failed to initialize)" : "No USB devices found"),
            std::string::npos)
      << text;
}

// With adb installed but no server answering, the failed search still leads
// the text, the silent server is named in it, and no advice to install adb
// follows.
TEST(LibraryBackendUsb, WithAdbInstalledTheSilentServerIsNamed) {
  auto list = protocol::list_usb_devices();
  if (list && !list->empty()) GTEST_SKIP() << "an ADB device is attached; not touching it";
  LibraryBackendOptions options;
  options.mdns.target = protocol::SocketAddress{{127, 0, 0, 1}, closed_port()};
  const protocol::SocketAddress server{{127, 0, 0, 1}, closed_port()};
  const LibraryBackend backend(std::string("/nonexistent/adb"), std::nullopt, server, options);
  auto r = backend.shell("true");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AdbError::Kind::CommandFailed);
  const std::string usb = list ? std::string("no ADB device found on USB") : list.error().message();
  EXPECT_EQ(r.error().text(), "Failed to detect USB devices: " + usb + "; cannot reach the ADB server at " +
                                  server.to_string() + "\n\n" + std::string(kNoDevicesHint));
}

// Run under umockdev-run with fixtures/adb_headset.umockdev (QLIX_EXPECT_USB
// "adb-tree"): one device with an ADB interface that cannot really be
// opened. The listing skips it; a device request names the failed search.
TEST(LibraryBackendUsb, AnAdbDeviceThatCannotBeOpened) {
  const char* expect = std::getenv("QLIX_EXPECT_USB");
  if (expect == nullptr || std::string(expect) != "adb-tree") GTEST_SKIP() << "needs the umockdev device tree";
  auto list = protocol::list_usb_devices();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), (protocol::UsbDeviceInfo{0x2833, 0x0186, 1, 5}));
  qlix_lib::test_support::TempDir config;
  qlix_lib::test_support::ScopedEnv env;
  env.set("QLIX_CONFIG_DIR", config.path().string());
  testsupport::LogCapture log;
  const LibraryBackend backend = serverless();
  auto listed = backend.execute({"devices"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->stdout_data, "List of devices attached\n");
  EXPECT_NE(log.text().find("Failed to connect to USB device: "), std::string::npos) << log.text();
  auto r = backend.shell("true");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("Failed to detect USB devices: ")) << r.error().text();
  // The key pair that device would have been shown, private to the user.
  const auto key = config.path() / "adb" / protocol::AdbKey::kPrivateFile;
  ASSERT_TRUE(std::filesystem::exists(key));
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// ---- against the stand-in, chosen as qlix chooses it -----------------------------

class LibraryBackendStandin : public qlix_lib::test_support::StandinSuite {
 protected:
  static void SetUpTestSuite() { start({}, qlix_lib::test_support::StandinBackend::Library); }
  static void TearDownTestSuite() { stop(); }
  std::shared_ptr<AdbBackend> backend() const {
    auto made = qlix_lib::core::Context().backend();
    EXPECT_TRUE(made.has_value());
    return made ? (*made)->with_device(serial()) : nullptr;
  }
};

TEST_F(LibraryBackendStandin, ChosenWithoutSettingsAndReachesTheDevice) {
  auto made = qlix_lib::core::Context().backend();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE((*made)->debug().starts_with("LibraryBackend {")) << (*made)->debug();
  auto listed = (*made)->execute({"devices"});
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->stdout_data, "List of devices attached\n" + serial() + "\tdevice\n");
  EXPECT_EQ((*made)->shell("getprop ro.serialno").value(), "ZT01A0000042\n");
}

TEST_F(LibraryBackendStandin, ConnectAnswersAsTheServerWordsThem) {
  auto b = qlix_lib::core::Context().backend();
  ASSERT_TRUE(b.has_value());
  // The interpreter prints the server's answer, a refusal included.
  auto again = (*b)->execute({"connect", serial()});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->stdout_data, "already connected to " + serial() + "\n");
  const std::string nobody = "127.0.0.1:" + std::to_string(closed_port());
  auto refused = (*b)->execute({"connect", nobody});
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_TRUE(refused->stdout_data.starts_with("failed to connect to")) << refused->stdout_data;
  // The operation confirms with the caller's text, and a refusal fails.
  EXPECT_EQ((*b)->connect(serial()).value(), "connected to " + serial());
  auto failed = (*b)->connect(nobody);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AdbError::Kind::CommandFailed);
  EXPECT_NE(failed.error().message().find(nobody), std::string::npos) << failed.error().message();
}

TEST_F(LibraryBackendStandin, InterpreterInstallQuotesAndRemovesTheCopy) {
  qlix_lib::test_support::TempDir dir;
  testsupport::write_file(dir.path() / "it's.apk", "not really a package");
  auto r = backend()->execute({"install", "-r", "-g", (dir.path() / "it's.apk").string()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The package manager's answer, whatever it says.
  EXPECT_EQ(r->stdout_data, "Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse it's.apk]\n");
  // Copied into a folder of the install's own, which goes after.
  const auto commands = device().commands();
  ASSERT_GE(commands.size(), 3u);
  std::smatch made;
  ASSERT_TRUE(std::regex_match(commands[commands.size() - 3], made,
                               std::regex("mkdir '(/data/local/tmp/qlix-[0-9a-f]{32})'")))
      << commands[commands.size() - 3];
  const std::string folder = made[1];
  EXPECT_EQ(commands[commands.size() - 2], "pm install '-r' '-g' '" + folder + "/it'\\''s.apk'");
  EXPECT_EQ(commands.back(), "rm -rf '" + folder + "'");
  EXPECT_FALSE(std::filesystem::exists(device().root() / folder.substr(1)));
}

TEST_F(LibraryBackendStandin, LogcatArgumentsAreOneWordEach) {
  (void)backend()->logcat({"-d", "-s", "Tag; touch /sdcard/owned"});
  EXPECT_EQ(device().commands().back(), "logcat '-d' '-s' 'Tag; touch /sdcard/owned'");
  EXPECT_FALSE(std::filesystem::exists(device().root() / "sdcard/owned"));
}

TEST_F(LibraryBackendStandin, StreamCutShortKeepsTheOutputAndSaysSo) {
  auto b = backend();
  ASSERT_TRUE(device()
                  .control({{"op", "fault"}, {"kind", "cutoff"}, {"bytes", 14}, {"service", "shell"}, {"times", 1}})
                  .value("ok", false));
  // The first packet (5 bytes of header, "hello\n") passes, the second is cut.
  auto out = b->execute({"shell", "echo hello; sleep 0.2; echo world"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->status, 255);
  EXPECT_EQ(out->stdout_data, "hello\n");
  EXPECT_NE(out->stderr_data.find("the device output may be incomplete"), std::string::npos) << out->stderr_data;
  // Whole again afterwards.
  EXPECT_EQ(b->shell("echo hello; echo world").value(), "hello\nworld\n");
  // A cut stream has no status of its own and is never a reading: `shell`,
  // `execute_string` and `logcat` fail with what was said and the cut.
  ASSERT_TRUE(device()
                  .control({{"op", "fault"}, {"kind", "cutoff"}, {"bytes", 14}, {"service", "shell"}, {"times", 1}})
                  .value("ok", false));
  auto cut = b->shell("echo hello; sleep 0.2; echo world");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), AdbError::Kind::CommandFailed);
  EXPECT_NE(cut.error().text().find("the device output may be incomplete"), std::string::npos) << cut.error().text();
  ASSERT_TRUE(device()
                  .control({{"op", "pattern"}, {"glob", "logcat*"}, {"times", 1}, {"stdout", "01-01 x\n"}, {"cut", true}})
                  .value("ok", false));
  auto log_cut = b->logcat({"-d"});
  ASSERT_FALSE(log_cut.has_value());
  EXPECT_NE(log_cut.error().text().find("the device output may be incomplete"), std::string::npos);
  ASSERT_TRUE(device()
                  .control({{"op", "pattern"}, {"glob", "getprop*"}, {"times", 1}, {"stdout", "Zelt"}, {"cut", true}})
                  .value("ok", false));
  EXPECT_NE(b->execute_string({"shell", "getprop ro.product.model"}).error().text().find("may be incomplete"),
            std::string::npos);
  EXPECT_FALSE(b->getprop("ro.product.model").value().empty());
  // Cut before anything arrived, the command still ran: a cut stream.
  ASSERT_TRUE(device().control({{"op", "pattern"}, {"glob", "id"}, {"times", 1}, {"cut", true}}).value("ok", false));
  auto silent = b->execute({"shell", "id"});
  ASSERT_TRUE(silent.has_value()) << silent.error().message();
  EXPECT_TRUE(silent->cut);
  EXPECT_EQ(silent->stdout_data, "");
  EXPECT_NE(b->shell("id").value(), "");
  // A command that itself exits 255 is no cut stream: it fails with its words.
  EXPECT_EQ(b->execute_string({"shell", "echo 'Permission Denial' >&2; exit 255"}).error().text(),
            "Permission Denial\n");
  ASSERT_TRUE(device()
                  .control({{"op", "command"},
                            {"command", "logcat '-d'"},
                            {"stderr", "Permission Denial: logcat\n"},
                            {"exit_code", 255}})
                  .value("ok", false));
  EXPECT_EQ(b->logcat({"-d"}).error().text(), "Permission Denial: logcat\n");
  EXPECT_EQ(b->shell("echo hello").value(), "hello\n");
}

TEST_F(LibraryBackendStandin, AFollowingLogcatDoesNotHoldTheLock) {
  auto b = backend();
  auto follower = std::async(std::launch::async, [&] { return b->logcat({"-v", "brief"}, OpLimits{{}, 2500ms}); });
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  auto quick = b->shell("echo quick");
  const auto took = Clock::now() - start;
  ASSERT_TRUE(quick.has_value()) << quick.error().message();
  EXPECT_EQ(*quick, "quick\n");
  EXPECT_LT(took, 2s);
  // The follower ends at its time limit with what it read, as a success
  // when there was output.
  auto followed = follower.get();
  if (followed) {
    EXPECT_FALSE(followed->empty());
  } else {
    EXPECT_EQ(followed.error().kind(), AdbError::Kind::IoError) << followed.error().message();
  }
}

}  // namespace
}  // namespace qlix_lib::adb
