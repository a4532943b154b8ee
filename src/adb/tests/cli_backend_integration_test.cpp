// The external backend against Debian's adb and the headset stand-in: a
// private adb server on a loopback port with simulated headsets attached
// (tests/standin/harness.py in serve mode). One harness serves each suite.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/cli_backend.h"
#include "adb/device.h"
#include "adb/tests/adb_test_support.h"
#include "utils/subprocess.h"

namespace qlix_lib::adb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

constexpr size_t kTenMb = 10 * 1024 * 1024;

// One simulated headset as the harness reports it. `root` is a host folder that holds the device's
// file system, so a test reaches the device path /sdcard/x directly as root / "sdcard/x", without
// going through adb.
struct StandinDevice {
  std::string serial;
  int control_port = 0;
  fs::path root;
};

// One `harness.py serve` run: the private server's port, the adb it runs and
// the devices. Closing its stdin tears everything down.
class StandinHarness {
 public:
  // Starts the harness; on failure `error()` says why.
  explicit StandinHarness(const std::vector<std::string>& extra_args) {
    std::vector<std::string> argv = {"python3", std::string(QLIX_SOURCE_DIR) + "/tests/standin/harness.py", "serve"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    utils::SpawnOptions options;
    // Standard input must be a pipe because closing it is how the destructor asks the harness to
    // end. Standard error is not piped because nothing here reads it, and a pipe nobody drains can
    // fill up and block its writer.
    options.pipe_stdin = true;
    options.pipe_stderr = false;
    auto child = utils::Subprocess::spawn(argv, options);
    if (!child) {
      error_ = child.error().message();
      return;
    }
    // The child is stored before the wait for its first line, so the early returns below still
    // leave the destructor a process to shut down.
    child_ = std::move(*child);
    std::string line;
    // One deadline covers the whole ready line. A line that arrives in several pieces does not get
    // a new 60 seconds with each piece.
    const auto deadline = Clock::now() + 60s;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      // The test for `left` comes first because a negative timeout would make poll wait without
      // limit. Zero ready descriptors and a poll error both end up as the same message.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        error_ = "the harness did not report ready";
        return;
      }
      char buf[4096];
      ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) {
        error_ = "the harness ended before it was ready";
        return;
      }
      line.append(buf, static_cast<size_t>(n));
    }
    try {
      auto info = nlohmann::json::parse(line.substr(0, line.find('\n')));
      // `at` throws on a missing key and `get` on a wrong type, and both land in the catch below.
      // Fields read before the throw keep their values, so a caller has to look at error() before
      // it uses a port or a serial.
      adb_port_ = info.at("adb_port").get<int>();
      adb_ = info.at("adb").get<std::string>();
      home_ = info.at("home").get<std::string>();
      for (const auto& d : info.at("devices")) {
        devices_.push_back({d.at("serial").get<std::string>(), d.at("control_port").get<int>(),
                            fs::path(d.at("root").get<std::string>())});
      }
    } catch (const std::exception& e) {
      error_ = std::string("bad harness line: ") + e.what();
    }
  }
  ~StandinHarness() {
    if (child_.pid() > 0) {
      // Close first, then wait: the harness runs until its standard input ends, so waiting first
      // would use up the whole 30 seconds.
      child_.close_stdin();
      (void)child_.wait({}, 30s);
    }
  }

  const std::optional<std::string>& error() const { return error_; }
  int adb_port() const { return adb_port_; }
  const std::string& adb() const { return adb_; }
  const std::string& home() const { return home_; }
  const std::vector<StandinDevice>& devices() const { return devices_; }

  // One request on a device's control channel; true when it answered ok.
  static bool control(const StandinDevice& dev, const nlohmann::json& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(dev.control_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string line = request.dump() + "\n";
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the test process. A short send counts as a failure and is not resumed.
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        std::string reply;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 30000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
        // An empty or half reply throws in parse, a reply that is no JSON object throws in
        // value(), and an object without "ok" gives the default. All three come out as false.
        try {
          ok = nlohmann::json::parse(reply).value("ok", false);
        } catch (const std::exception&) {
          ok = false;
        }
      }
    }
    ::close(fd);
    return ok;
  }

 private:
  utils::Child child_;
  std::optional<std::string> error_;
  int adb_port_ = 0;
  std::string adb_;
  std::string home_;
  std::vector<StandinDevice> devices_;
};

// Starts a harness for a suite and points every adb child of this process at
// its private server.
class HarnessSuite : public ::testing::Test {
 protected:
  // Runs once for a suite, before its tests, and only records what happened: SetUp turns the
  // record into a skip or a failure for each test. The harness has to come before the environment,
  // since the port and the home folder are known only from its ready line.
  static void start(const std::vector<std::string>& args) {
    if (!utils::Subprocess::find_program("python3") || !utils::Subprocess::find_program("adb")) {
      skip_reason() = "python3 or adb is not installed";
      return;
    }
    harness() = std::make_unique<StandinHarness>(args);
    if (harness()->error()) return;
    env() = std::make_unique<qlix_lib::testing::ScopedEnv>();
    // adb reads these variables itself. An inherited ANDROID_SERIAL would pick a device where a
    // test wants none chosen, and an inherited ADB_SERVER_SOCKET would override the port and lead
    // to another server.
    env()->set("ANDROID_ADB_SERVER_PORT", std::to_string(harness()->adb_port()))
        .set("HOME", harness()->home())
        .unset("ANDROID_SERIAL")
        .unset("ADB_SERVER_SOCKET")
        .unset("ANDROID_ADB_SERVER_ADDRESS")
        .unset("ADB_VENDOR_KEYS");
  }
  static void stop() {
    // Both holders belong to the base class and are shared by the suites, so they are emptied here
    // before the next start() fills them. Resetting one that was never filled, as after a skip,
    // does nothing.
    env().reset();
    harness().reset();
  }

  void SetUp() override {
    if (!skip_reason().empty()) GTEST_SKIP() << skip_reason();
    ASSERT_TRUE(harness() && !harness()->error()) << (harness() ? harness()->error().value_or("") : "no harness");
  }

  static std::unique_ptr<StandinHarness>& harness() {
    static std::unique_ptr<StandinHarness> h;
    return h;
  }
  static std::unique_ptr<qlix_lib::testing::ScopedEnv>& env() {
    static std::unique_ptr<qlix_lib::testing::ScopedEnv> e;
    return e;
  }
  static std::string& skip_reason() {
    static std::string s;
    return s;
  }

  static std::shared_ptr<AdbBackend> unbound() { return std::make_shared<CliBackend>(harness()->adb()); }
  static std::shared_ptr<AdbBackend> bound(size_t index = 0) {
    return unbound()->with_device(harness()->devices().at(index).serial);
  }
  static const StandinDevice& device(size_t index = 0) { return harness()->devices().at(index); }

  // Waits until the server lists the device in `state`.
  static bool wait_state(const std::string& serial, DeviceState state) {
    AdbClient client{harness()->adb(), unbound()};
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      // A listing that fails counts as "not yet" and is asked again after 100 ms, until the
      // deadline turns it into false.
      if (auto devices = list_devices(client)) {
        for (const DeviceInfo& d : *devices) {
          if (d.id == serial && d.state == state) return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

// The same seed gives the same bytes in each run. Eight bytes are written per draw, so a size that
// is no multiple of 8 ends in up to 7 zero bytes: a size of 20 gets two draws and 4 zeros.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = gen();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

// ---- one device ------------------------------------------------------------

class CliBackendIntegration : public HarnessSuite {
 protected:
  static void SetUpTestSuite() { start({}); }
  static void TearDownTestSuite() { stop(); }
};

TEST_F(CliBackendIntegration, ListsTheDeviceWithModelAndProduct) {
  AdbClient client{harness()->adb(), unbound()};
  auto devices = list_devices(client);
  ASSERT_TRUE(devices.has_value()) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  const DeviceInfo& d = devices->front();
  EXPECT_EQ(d.id, device().serial);
  EXPECT_EQ(d.state, DeviceState::Device);
  EXPECT_EQ(d.model, "Zelt One");
  EXPECT_EQ(d.product, "zelt_one");
  EXPECT_TRUE(d.transport_id.has_value());

  auto details = get_device_info(client, device().serial);
  ASSERT_TRUE(details.has_value()) << details.error().message();
  EXPECT_EQ(details->info, d);
  EXPECT_TRUE(details->build_id.has_value());
  EXPECT_TRUE(details->sdk_version.has_value());
}

TEST_F(CliBackendIntegration, ShellExitStatusAndStandardError) {
  auto backend = bound();
  EXPECT_EQ(backend->shell("echo ok").value(), "ok\n");

  auto failed = backend->shell("echo partial; echo oops >&2; exit 3");
  ASSERT_FALSE(failed.has_value());
  // Only standard error becomes the message; "partial" from standard output is left out. `execute`
  // below takes a nonzero status as a result and hands back both streams.
  EXPECT_EQ(failed.error().message(), "ADB command failed: oops\n");

  auto out = backend->execute({"shell", "echo out; echo err >&2; exit 7"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->status, 7);
  EXPECT_EQ(out->stdout_data, "out\n");
  EXPECT_EQ(out->stderr_data, "err\n");
}

TEST_F(CliBackendIntegration, LargeOutputAndTransfersAreByteExact) {
  TempDir dir;
  auto backend = bound();

  // Ten megabytes of text through `shell`.
  std::string text;
  text.reserve(kTenMb + 64);
  for (int i = 0; text.size() < kTenMb; ++i) text += "line " + std::to_string(i) + " of the big output\n";
  testsupport::write_file(dir.path() / "text.txt", text);
  ASSERT_TRUE(backend->push((dir.path() / "text.txt").string(), "/sdcard/text.txt").has_value());
  auto shown = backend->shell("cat /sdcard/text.txt");
  ASSERT_TRUE(shown.has_value()) << shown.error().message();
  EXPECT_EQ(shown->size(), text.size());
  EXPECT_TRUE(*shown == text);

  // Ten megabytes of random bytes there and back.
  const std::string bytes = random_bytes(kTenMb, 42);
  testsupport::write_file(dir.path() / "up.bin", bytes);
  auto pushed = backend->push((dir.path() / "up.bin").string(), "/sdcard/big.bin");
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  // The pushed bytes are checked on the host side of the device's file system, so an error that
  // push and pull both make cannot cancel itself out.
  EXPECT_TRUE(testsupport::read_file(device().root / "sdcard/big.bin") == bytes);
  auto pulled = backend->pull("/sdcard/big.bin", (dir.path() / "down.bin").string());
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_TRUE(testsupport::read_file(dir.path() / "down.bin") == bytes);

  auto st = backend->stat("/sdcard/big.bin");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->size, kTenMb);

  auto missing = backend->pull("/sdcard/none.bin", (dir.path() / "none.bin").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("ADB command failed: pull failed: ")) << missing.error().message();
}

TEST_F(CliBackendIntegration, StatOfFilesOf4GiBAndMore) {
  // A sparse file straight in the device's file system.
  const fs::path big = device().root / "sdcard" / "huge.img";
  fs::create_directories(big.parent_path());
  { std::ofstream(big, std::ios::binary).put('\0'); }
  // 5 << 30 is 5,368,709,120 bytes, beyond the 4,294,967,296 values that 32 bits can count; a size
  // cut to 32 bits would read 1,073,741,824.
  fs::resize_file(big, 5ULL << 30);
  // Set outright, so the mode does not depend on the umask: owner read 0400 and write 0200 plus
  // group read 040 make the 0640 expected below.
  fs::permissions(big, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto st = bound()->stat("/sdcard/huge.img");
  // Removed before the assertions, since a failed ASSERT leaves the function and the device is
  // shared by the suite.
  fs::remove(big);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->size, 5ULL << 30);
  EXPECT_EQ(st->mode, 0640u);
  EXPECT_GT(st->mtime, 1'600'000'000u);

  auto missing = bound()->stat("/sdcard/no such; file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), AdbError::Kind::CommandFailed);
  EXPECT_NE(missing.error().message().find("no such; file"), std::string::npos) << missing.error().message();
}

TEST_F(CliBackendIntegration, PropertiesKeepEveryCharacter) {
  auto backend = bound();
  // These characters mean something to a shell. Without quoting, the device would run the
  // substitutions and end the command at the semicolon.
  const std::string value = "it's $(reboot) `id` ; & | \"quoted\"";
  ASSERT_TRUE(backend->setprop("debug.qlix.test", value).has_value());
  EXPECT_EQ(backend->getprop("debug.qlix.test").value(), value);
  EXPECT_EQ(backend->getprop("ro.product.name").value(), "zelt_one");
  EXPECT_EQ(backend->getprop("debug.qlix.unset").value(), "");
}

TEST_F(CliBackendIntegration, InstallAndUninstall) {
  TempDir dir;
  const fs::path apk = dir.path() / "app.apk";
  auto made = utils::Subprocess::run(
      {"python3", "-c",
       "import sys; sys.path.insert(0, sys.argv[1]); from harness import make_dummy_apk; "
       "make_dummy_apk(sys.argv[2], 'com.qlix.itest')",
       std::string(QLIX_SOURCE_DIR) + "/tests/standin", apk.string()});
  ASSERT_TRUE(made && made->status.success());
  auto backend = bound();
  auto installed = backend->install(apk.string());
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_NE(backend->shell("pm list packages").value().find("package:com.qlix.itest"), std::string::npos);
  ASSERT_TRUE(backend->uninstall("com.qlix.itest").has_value());
  EXPECT_EQ(backend->shell("pm list packages").value().find("package:com.qlix.itest"), std::string::npos);
  auto again = backend->uninstall("com.qlix.itest");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("ADB command failed: uninstall failed: ")) << again.error().message();
}

TEST_F(CliBackendIntegration, TimeLimitEndsTheAdbChild) {
  const auto start = Clock::now();
  auto r = bound()->shell("sleep 30", OpLimits{{}, 500ms});
  // Ten seconds lies well between the 500 ms limit and the 30 seconds of the sleep, so a run that
  // was not cut off cannot pass, while a slow machine still can.
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io()->code(), std::errc::timed_out);
  // The device is still usable afterwards.
  EXPECT_EQ(bound()->shell("echo still here").value(), "still here\n");
}

TEST_F(CliBackendIntegration, LabelledDeviceFailures) {
  auto missing = unbound()->with_device("no-such-serial")->shell("true");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Device not found: no-such-serial");

  struct Case {
    const char* fault;
    DeviceState state;
    AdbError::Kind kind;
  } cases[] = {
      {"offline", DeviceState::Offline, AdbError::Kind::Offline},
      {"unauthorized", DeviceState::Unauthorized, AdbError::Kind::Unauthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(StandinHarness::control(device(), {{"op", "fault"}, {"kind", c.fault}}));
    // The fault takes a while to show in the server's device list; a command sent before that
    // could still succeed.
    ASSERT_TRUE(wait_state(device().serial, c.state));
    auto r = bound()->shell("echo hi");
    // The fault is cleared before the result is judged, because a failed assertion on `r` would
    // otherwise leave the device broken for later tests.
    ASSERT_TRUE(StandinHarness::control(device(), {{"op", "clear_faults"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    ASSERT_TRUE(wait_state(device().serial, DeviceState::Device));
  }
}

// ---- two devices -----------------------------------------------------------

class CliBackendTwoDevices : public HarnessSuite {
 protected:
  static void SetUpTestSuite() { start({"--devices", "2"}); }
  static void TearDownTestSuite() { stop(); }
};

TEST_F(CliBackendTwoDevices, NoneChosenIsMultipleDevices) {
  auto r = unbound()->shell("echo which");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AdbError::Kind::MultipleDevices);
  EXPECT_EQ(r.error().message(), "Multiple devices connected. Please specify a device with --device");

  ASSERT_TRUE(bound(0)->setprop("debug.which", "first").has_value());
  EXPECT_EQ(bound(0)->getprop("debug.which").value(), "first");
  // The empty value on the second device shows that bound(0) and bound(1) really reach different
  // devices.
  EXPECT_EQ(bound(1)->getprop("debug.which").value(), "");

  auto devices = list_devices(AdbClient{harness()->adb(), unbound()});
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(devices->size(), 2u);
}

}  // namespace
}  // namespace qlix_lib::adb
