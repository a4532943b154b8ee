// Both backends against Debian's adb server and the headset stand-in: a
// private adb server on a loopback port with simulated headsets attached
// (tests/standin/harness.py in serve mode). One harness serves each suite;
// every test runs once through the adb executable and once through the
// built-in protocol client, with the same expectations.
#include <openssl/evp.h>
#include <sys/socket.h>
#include <netinet/in.h>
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
#include "adb/library_backend.h"
#include "adb/tests/adb_test_support.h"
#include "test_support/standin_fixture.h"
#include "utils/subprocess.h"

namespace qlix_lib::adb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlix_lib::test_support::Standin;
using qlix_lib::test_support::StandinDevice;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// Also the largest size of the transfer loop: 10,485,760 bytes, which is exactly 160 chunks of 64
// KiB.
constexpr size_t kTenMb = 10 * 1024 * 1024;

enum class Kind { External, Library };

// The returned word becomes the last part of the test's name, as in
// `Both/BackendIntegration.InstallAndUninstall/External`. gtest needs it to be unique for each
// parameter and made of letters, digits and underscores.
std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::External ? "External" : "Library";
}

// Starts a harness for a suite and points every adb child and the protocol
// client of this process at its private server.
class HarnessSuite : public ::testing::TestWithParam<Kind> {
 protected:
  // Fills the shared state that `SetUp` inspects before each test. It reports nothing itself: a
  // missing program leaves a skip reason, and a harness that failed to start is kept with its
  // error. The skip reason is cleared first because both suites share the one string.
  static void start(const std::vector<std::string>& args) {
    skip_reason().clear();
    if (!utils::Subprocess::find_program("python3") || !utils::Subprocess::find_program("adb")) {
      skip_reason() = "python3 or adb is not installed";
      return;
    }
    harness() = std::make_unique<Standin>(std::vector<std::string>{}, args);
    // The failed harness stays in place so that `SetUp` can print its error; the environment is
    // left as it was.
    if (harness()->error()) return;
    // Made before the environment, since its path becomes the value of QLIX_CONFIG_DIR.
    config_root() = std::make_unique<TempDir>();
    env() = std::make_unique<qlix_lib::test_support::ScopedEnv>();
    env()
        ->set("ANDROID_ADB_SERVER_PORT", std::to_string(harness()->adb_port()))
        .set("HOME", harness()->home())
        .set("QLIX_CONFIG_DIR", config_root()->path().string())
        .unset("ANDROID_SERIAL")
        .unset("ADB_SERVER_SOCKET")
        .unset("ANDROID_ADB_SERVER_ADDRESS")
        .unset("ADB_VENDOR_KEYS");
  }
  // Tears down in an order that drops the environment first, while the server and the folders its
  // values name still exist. It also works after a `start` that returned early, as resetting an
  // empty `unique_ptr` does nothing. Emptying the holders matters because the next suite uses the
  // same ones.
  static void stop() {
    env().reset();
    harness().reset();
    config_root().reset();
  }

  // The skip reason comes first: in that case there is no harness, and the assertion below would
  // turn a skip into a failure. A fatal failure here keeps the test body from running, so the
  // bodies may dereference `harness()` without checking it.
  void SetUp() override {
    if (!skip_reason().empty()) GTEST_SKIP() << skip_reason();
    ASSERT_TRUE(harness() && !harness()->error()) << (harness() ? harness()->error().value_or("") : "no harness");
  }

  // A function-local static in the base class, because gtest makes a new fixture object for each
  // test while the harness has to last for the whole suite. The derived suites share this single
  // holder, as they do the three below.
  static std::unique_ptr<Standin>& harness() {
    static std::unique_ptr<Standin> h;
    return h;
  }
  static std::unique_ptr<TempDir>& config_root() {
    static std::unique_ptr<TempDir> d;
    return d;
  }
  static std::unique_ptr<qlix_lib::test_support::ScopedEnv>& env() {
    static std::unique_ptr<qlix_lib::test_support::ScopedEnv> e;
    return e;
  }
  static std::string& skip_reason() {
    static std::string s;
    return s;
  }

  // Makes a new backend at each call, so no test inherits one from another. `GetParam` is valid
  // only inside a running test, which is why the suite-wide `start` can't use this.
  std::shared_ptr<AdbBackend> unbound() const {
    if (GetParam() == Kind::External) return std::make_shared<CliBackend>(harness()->adb());
    return std::make_shared<LibraryBackend>(harness()->adb());
  }
  // `at` throws for an index beyond the harness's devices instead of reading past the end.
  std::shared_ptr<AdbBackend> bound(size_t index = 0) const {
    return unbound()->with_device(harness()->devices().at(index).serial);
  }
  static const StandinDevice& device(size_t index = 0) { return harness()->devices().at(index); }
  // An answer that has no "ok" field counts as a failure.
  static bool control(const nlohmann::json& request, size_t index = 0) {
    return harness()->control(request, index).value("ok", false);
  }

  // Waits until the server lists the device in `state`.
  bool wait_state(const std::string& serial, DeviceState state) const {
    // The backend is unbound because the list belongs to the server, and the device looked for may
    // be in a state in which it takes no requests.
    AdbClient client{harness()->adb(), unbound()};
    // The limit is tested only between two listings, so a slow listing can run past it.
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      // A listing that fails is not the end of the wait; it is tried again after the pause.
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

// The same size and seed give the same bytes. The first loop fills whole groups of eight, the
// second the rest: for 65537 bytes, 8192 draws cover 65536 and one more draw gives the last byte.
// Below eight bytes only the second loop runs.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = gen();
    std::memcpy(&out[i], &v, 8);
  }
  for (size_t i = size - size % 8; i < size; ++i) out[i] = static_cast<char>(gen());
  return out;
}

// SHA-256 of a file, read in 1 MiB chunks (hex).
std::string file_digest(const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  // This word can't equal a real digest, which has 64 hex digits, so a comparison with one fails
  // and prints the reason.
  if (!in) return "missing";
  std::vector<char> buf(1 << 20);
  // The last read usually comes up short and puts the stream into a failed state, yet its bytes
  // still count. That is why `gcount` is hashed after each read, without testing the stream in
  // between. A file of exact chunks ends with a read of 0 bytes, which leaves the digest
  // unchanged.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xaf adds "a", then "f".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A loopback port nobody listens on at the moment.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The braces leave `sin_port` at 0, which asks the kernel for an unused port. `getsockname` then
  // writes the number it picked into the same structure. The socket never listens, so the port is
  // free again once it is closed.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Shows only that something on this host accepts connections on the port. It sends nothing and so
// proves nothing about the far end of a forward.
bool can_connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// ---- one device ------------------------------------------------------------

class BackendIntegration : public HarnessSuite {
 protected:
  // Runs once for both parameter values, so the External and the Library runs share one device.
  // Files, properties and recorded reboots of earlier tests are still there for later ones.
  static void SetUpTestSuite() { start({}); }
  static void TearDownTestSuite() { stop(); }
};

INSTANTIATE_TEST_SUITE_P(Both, BackendIntegration, ::testing::Values(Kind::External, Kind::Library), kind_name);

TEST_P(BackendIntegration, ListsTheDeviceWithModelAndProduct) {
  AdbClient client{harness()->adb(), unbound()};
  auto devices = list_devices(client);
  ASSERT_TRUE(devices.has_value()) << devices.error().message();
  // A fatal check, because `front()` on an empty list is undefined behaviour.
  ASSERT_EQ(devices->size(), 1u);
  const DeviceInfo& d = devices->front();
  EXPECT_EQ(d.id, device().serial);
  EXPECT_EQ(d.state, DeviceState::Device);
  EXPECT_EQ(d.model, "Zelt One");
  EXPECT_EQ(d.product, "zelt_one");
  EXPECT_TRUE(d.transport_id.has_value());

  auto details = get_device_info(client, device().serial);
  ASSERT_TRUE(details.has_value()) << details.error().message();
  // Compares the whole entry, so the single-device query has to agree with the listing and not
  // just name the same serial.
  EXPECT_EQ(details->info, d);
  EXPECT_TRUE(details->build_id.has_value());
  EXPECT_TRUE(details->sdk_version.has_value());
}

TEST_P(BackendIntegration, ShellExitStatusAndStandardError) {
  auto backend = bound();
  EXPECT_EQ(backend->shell("echo ok").value(), "ok\n");

  // A non-zero exit status fails `shell` with what the command said, through
  // both bridges: standard error, else standard output (pm and friends say
  // there what went wrong).
  struct Case {
    const char* command;
    // Text taken from standard error is expected with its final newline, text taken from standard
    // output without it. Where both streams spoke, as in the first case, "partial" is dropped in
    // favour of "oops". Output of blanks alone counts as nothing said.
    const char* said;
  };
  for (const Case& c : {Case{"echo partial; echo oops >&2; exit 3", "oops\n"},
                        Case{"echo 'Error: no such service'; exit 1", "Error: no such service"},
                        Case{"echo 'Permission Denial' >&2; exit 255", "Permission Denial\n"},
                        Case{"no-such-program", "/system/bin/sh: no-such-program: inaccessible or not found\n"},
                        // Nothing said: the status speaks.
                        Case{"exit 1", "the command exited with status 1 and printed nothing"},
                        Case{"echo '  '; exit 42", "the command exited with status 42 and printed nothing"}}) {
    SCOPED_TRACE(c.command);
    auto failed = backend->shell(c.command);
    ASSERT_FALSE(failed.has_value()) << *failed;
    EXPECT_EQ(failed.error().kind(), AdbError::Kind::CommandFailed);
    EXPECT_EQ(failed.error().text(), c.said);
    // The same backend runs the next command as before.
    EXPECT_EQ(backend->shell("echo ok").value(), "ok\n");
  }

  // Unlike `shell`, `execute` treats a non-zero exit status as a result and not as an error, and
  // it hands back the two streams separately.
  auto out = backend->execute({"shell", "echo out; echo err >&2; exit 7"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->status, 7);
  EXPECT_EQ(out->stdout_data, "out\n");
  EXPECT_EQ(out->stderr_data, "err\n");

  // A blank line is no command: it ends as an empty one does, on both
  // roads, never as a cut stream.
  for (const char* blank : {"", "  "}) {
    SCOPED_TRACE(std::string("[") + blank + "]");
    auto ended = backend->execute({"shell", blank});
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    EXPECT_FALSE(ended->cut) << ended->stderr_data;
    EXPECT_EQ(ended->status, 0) << ended->stderr_data;
  }
}

TEST_P(BackendIntegration, LargeOutputAndTransfersAreByteExact) {
  TempDir dir;
  auto backend = bound();

  // Ten megabytes of text through `shell`.
  std::string text;
  // The loop stops at the first line that reaches the limit, so the text can overshoot by less
  // than one line; the extra 64 bytes cover that without a reallocation. As the lines are
  // numbered, a lost, repeated or swapped block changes the text.
  text.reserve(kTenMb + 64);
  for (int i = 0; text.size() < kTenMb; ++i) text += "line " + std::to_string(i) + " of the big output\n";
  testsupport::write_file(dir.path() / "text.txt", text);
  ASSERT_TRUE(backend->push((dir.path() / "text.txt").string(), "/sdcard/text.txt").has_value());
  auto shown = backend->shell("cat /sdcard/text.txt");
  ASSERT_TRUE(shown.has_value()) << shown.error().message();
  EXPECT_EQ(shown->size(), text.size());
  // Compared inside `EXPECT_TRUE`, so that a mismatch doesn't print both ten-megabyte strings. The
  // size check above gives the first hint instead.
  EXPECT_TRUE(*shown == text);

  // Sizes around the 64 KiB chunk, and the empty file, there and back.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, kTenMb}) {
    SCOPED_TRACE(size);
    // The seed follows the size (42 for the empty file, 43 for one byte), so what an earlier round
    // left at the same path can't pass for this round's bytes.
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size) + 42);
    testsupport::write_file(dir.path() / "up.bin", bytes);
    auto pushed = backend->push((dir.path() / "up.bin").string(), "/sdcard/big.bin");
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    // Reads the device's folder on the host directly. This checks the push on its own, before the
    // pull could hide an error made in both directions.
    EXPECT_TRUE(testsupport::read_file(device().root / "sdcard/big.bin") == bytes);
    auto pulled = backend->pull("/sdcard/big.bin", (dir.path() / "down.bin").string());
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
    EXPECT_TRUE(testsupport::read_file(dir.path() / "down.bin") == bytes);
    auto st = backend->stat("/sdcard/big.bin");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(st->size, size);
  }

  // A failed pull names the step and leaves an existing file as it was.
  testsupport::write_file(dir.path() / "keep.bin", "old contents");
  auto missing = backend->pull("/sdcard/none.bin", (dir.path() / "keep.bin").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("ADB command failed: pull failed: ")) << missing.error().message();
  EXPECT_EQ(testsupport::read_file(dir.path() / "keep.bin"), "old contents");
}

// One 200 MB file each way, compared by digest so the test holds no copy.
TEST_P(BackendIntegration, TwoHundredMegabytesThereAndBack) {
  TempDir dir;
  const fs::path up = dir.path() / "up.bin";
  // Deliberately no multiple of the 1 MiB block: 190 full blocks are followed by a last piece of
  // 770,560 bytes, which the `std::min` below cuts to size.
  constexpr size_t kSize = 200u * 1000 * 1000;
  {
    // The enclosing braces close the stream, and so flush it, before the file is hashed.
    std::ofstream out(up, std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (size_t done = 0; done < kSize;) {
      for (auto& v : block) v = gen();
      const size_t n = std::min(kSize - done, block.size() * 8);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      done += n;
    }
  }
  const std::string digest = file_digest(up);
  auto backend = bound();
  auto pushed = backend->push(up.string(), "/sdcard/huge.bin");
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  EXPECT_EQ(file_digest(device().root / "sdcard/huge.bin"), digest);
  // Dropped before the pull, so the host folder never holds both the sent and the fetched file.
  fs::remove(up);
  auto pulled = backend->pull("/sdcard/huge.bin", (dir.path() / "down.bin").string());
  // Removed before the result is checked: a fatal failure returns at once and would leave the
  // large file on the device shared with later tests.
  fs::remove(device().root / "sdcard/huge.bin");
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_EQ(fs::file_size(dir.path() / "down.bin"), kSize);
  EXPECT_EQ(file_digest(dir.path() / "down.bin"), digest);
}

TEST_P(BackendIntegration, StatOfFilesOf4GiBAndMore) {
  // A sparse file straight in the device's file system.
  const fs::path big = device().root / "sdcard" / "huge.img";
  fs::create_directories(big.parent_path());
  { std::ofstream(big, std::ios::binary).put('\0'); }
  // Growing the file writes no data, so its 5,368,709,120 bytes take almost no disk space on a
  // file system with sparse files. The size needs more than 32 bits; cut to 32 it would read as 1
  // GiB and fail the check below.
  fs::resize_file(big, 5ULL << 30);
  fs::permissions(big, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto st = bound()->stat("/sdcard/huge.img");
  fs::remove(big);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->size, 5ULL << 30);
  // Owner read and write (0600) plus group read (0040). The expected value has no file type bits,
  // so a raw `st_mode` of 0100640 would not match.
  EXPECT_EQ(st->mode, 0640u);
  EXPECT_GT(st->mtime, 1'600'000'000u);

  // The blank and the semicolon would split the path into two commands if it reached a device
  // shell unquoted. The message has to show the name whole.
  auto missing = bound()->stat("/sdcard/no such; file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), AdbError::Kind::CommandFailed);
  EXPECT_NE(missing.error().message().find("no such; file"), std::string::npos) << missing.error().message();
}

TEST_P(BackendIntegration, PropertiesKeepEveryCharacter) {
  auto backend = bound();
  // Each of these characters means something to a shell, so the value survives only if it is
  // quoted all the way to the device.
  const std::string value = "it's $(reboot) `id` ; & | \"quoted\"";
  ASSERT_TRUE(backend->setprop("debug.qlix.test", value).has_value());
  EXPECT_EQ(backend->getprop("debug.qlix.test").value(), value);
  EXPECT_EQ(backend->getprop("ro.product.name").value(), "zelt_one");
  // A property that was never set reads as an empty string, not as an error.
  EXPECT_EQ(backend->getprop("debug.qlix.unset").value(), "");
}

TEST_P(BackendIntegration, InstallAndUninstall) {
  TempDir dir;
  const fs::path apk = dir.path() / "app.apk";
  // The package comes from the harness's own Python helper, run in a separate process. With `-c`,
  // `sys.argv[1]` is the folder to import from and `sys.argv[2]` the file to write.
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
  // The install must not leave its uploaded copy behind in the device's temporary folder.
  EXPECT_FALSE(fs::exists(device().root / "data/local/tmp/app.apk"));
  ASSERT_TRUE(backend->uninstall("com.qlix.itest").has_value());
  EXPECT_EQ(backend->shell("pm list packages").value().find("package:com.qlix.itest"), std::string::npos);
  auto again = backend->uninstall("com.qlix.itest");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("ADB command failed: uninstall failed: ")) << again.error().message();
}

TEST_P(BackendIntegration, ForwardAndReverse) {
  auto backend = bound();
  const int port = free_port();
  ASSERT_TRUE(backend->forward("tcp:" + std::to_string(port), "tcp:7100").has_value());
  EXPECT_TRUE(can_connect(port));
  ASSERT_TRUE(backend->forward_remove_all().has_value());
  EXPECT_FALSE(can_connect(port));

  // The port just released now serves as the host end of the reverse rule. Nothing has to listen
  // there, since only the recorded rule is compared.
  ASSERT_TRUE(backend->reverse("tcp:7200", "tcp:" + std::to_string(port)).has_value());
  // The inner pair of strings makes nlohmann build an object with one key, not an array. The
  // comparison also fails if any other rule is present.
  EXPECT_EQ(harness()->state({"reverse"}), (nlohmann::json{{"tcp:7200", "tcp:" + std::to_string(port)}}));
  ASSERT_TRUE(backend->reverse_remove_all().has_value());
  EXPECT_EQ(harness()->state({"reverse"}), nlohmann::json::object());

  // The server answers an unknown serial's forward with an empty refusal.
  auto unknown = unbound()->with_device("no-such-serial")->forward("tcp:" + std::to_string(port), "tcp:7100");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), AdbError::Kind::DeviceNotFound) << unknown.error().message();

  // Here the device is known and the address is at fault, so the kind must differ from that of the
  // unknown serial above.
  auto refused = backend->forward("bogus:1", "tcp:7100");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AdbError::Kind::CommandFailed);
}

TEST_P(BackendIntegration, RebootIntoAModeAndWaitForTheDevice) {
  auto backend = bound();
  ASSERT_TRUE(backend->reboot(std::string("bootloader")).has_value());
  const nlohmann::json reboots = harness()->state({"reboots"});
  ASSERT_TRUE(reboots.is_array() && !reboots.empty()) << reboots.dump();
  // The last entry, because the list can already hold the reboot made by the other backend's run.
  EXPECT_EQ(reboots.back()["mode"], "bootloader");
  ASSERT_TRUE(wait_state(device().serial, DeviceState::Device));
  auto waited = backend->wait_for_device("device", OpLimits{{}, 30s});
  ASSERT_TRUE(waited.has_value()) << waited.error().message();
  EXPECT_EQ(backend->shell("echo back").value(), "back\n");
}

TEST_P(BackendIntegration, ARebootTheDeviceRefusesIsAFailure) {
  // Regression: a reboot read until the stream ended, whatever the device
  // answered, so one it refused with words (or cut after a fragment) was
  // reported done. A refused open fails too.
  auto backend = bound();
  // An answer that is no array counts as no reboots.
  const auto reboots = [] {
    const nlohmann::json r = harness()->state({"reboots"});
    return r.is_array() ? r.size() : 0u;
  };
  // Taken as a baseline, since the shared device may have rebooted in earlier tests; only the
  // difference counts.
  const size_t before = reboots();
  for (const char* mode : {"words", "255", "cut", "silent"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(control({{"op", "fail_step"}, {"k", 1}, {"mode", mode}}));
    auto r = backend->reboot(std::nullopt);
    // Set back before `r` is looked at, so that a failed assertion can't leave the step failing
    // for the tests that follow.
    ASSERT_TRUE(control({{"op", "fail_step"}, {"k", 0}}));
    ASSERT_FALSE(r.has_value());
    const std::string m = r.error().message();
    // Only two modes have a text to look for: the refusal's own words, and the fragment that came
    // before the cut. For "255" and "silent" it is enough that the call failed.
    if (std::string(mode) == "words") {
      EXPECT_NE(m.find("rstest: refused by the headset"), std::string::npos) << m;
    } else if (std::string(mode) == "cut") {
      EXPECT_NE(m.find("did not reboot; it answered: 12"), std::string::npos) << m;
    }
  }
  EXPECT_EQ(reboots(), before);
  EXPECT_EQ(backend->shell("echo still here").value(), "still here\n");
}

TEST_P(BackendIntegration, TimeLimitEndsTheRequest) {
  const auto start = Clock::now();
  auto r = bound()->shell("sleep 30", OpLimits{{}, 500ms});
  // A wide margin for slow machines, yet far below the 30 seconds of the command, so passing means
  // that the limit ended the request.
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io()->code(), std::errc::timed_out);
  // The device is still usable afterwards.
  EXPECT_EQ(bound()->shell("echo still here").value(), "still here\n");
}

TEST_P(BackendIntegration, LabelledDeviceFailures) {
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
    ASSERT_TRUE(control({{"op", "fault"}, {"kind", c.fault}}));
    // The request has to wait until the server itself reports the new state; sent sooner, it could
    // still find the device online and succeed.
    ASSERT_TRUE(wait_state(device().serial, c.state));
    auto r = bound()->shell("echo hi");
    // Cleared before `r` is checked, so a fatal failure doesn't pass the fault on to other tests.
    ASSERT_TRUE(control({{"op", "clear_faults"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    // Clearing takes effect with a delay too; the next case must not start on a device that is
    // still in the old state.
    ASSERT_TRUE(wait_state(device().serial, DeviceState::Device));
  }
}

// ---- two devices -----------------------------------------------------------

class BackendTwoDevices : public HarnessSuite {
 protected:
  static void SetUpTestSuite() { start({"--devices", "2"}); }
  static void TearDownTestSuite() { stop(); }
};

INSTANTIATE_TEST_SUITE_P(Both, BackendTwoDevices, ::testing::Values(Kind::External, Kind::Library), kind_name);

TEST_P(BackendTwoDevices, NoneChosenIsMultipleDevices) {
  auto r = unbound()->shell("echo which");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AdbError::Kind::MultipleDevices);
  EXPECT_EQ(r.error().message(), "Multiple devices connected. Please specify a device with --device");

  // Writing to one device and reading from both shows that the serial really steers the request:
  // the second device must not see the value.
  ASSERT_TRUE(bound(0)->setprop("debug.which", "first").has_value());
  EXPECT_EQ(bound(0)->getprop("debug.which").value(), "first");
  EXPECT_EQ(bound(1)->getprop("debug.which").value(), "");

  // Listing needs no chosen device, so the unbound backend that was refused above works here.
  auto devices = list_devices(AdbClient{harness()->adb(), unbound()});
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(devices->size(), 2u);
}

}  // namespace
}  // namespace qlix_lib::adb
