// Device services through Debian's adb server and one stand-in headset.
#include "adb/protocol/device.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "adb/protocol/tests/standin_support.h"

namespace qlix_lib::adb::protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = ProtocolError::Kind;
using test_support::TempDir;
using testing::loopback;

class AdbProtocolDevice : public ::testing::Test {
 protected:
  // The server and its device are shared by the whole suite, so files and packages a test leaves
  // there are still present for later tests. release() passes ownership to the static pointer,
  // which TearDownTestSuite deletes.
  static void SetUpTestSuite() { harness_ = testing::start_harness(1).release(); }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  // A fatal failure here makes gtest skip the test body, so the bodies can read harness_->info
  // without checking it. TearDown still runs, which is why it asks ok() itself.
  void SetUp() override { ASSERT_TRUE(harness_->ok()) << harness_->error; }
  void TearDown() override {
    // An armed fault that its test did not use up would otherwise strike the next test.
    if (harness_->ok()) control({{"op", "clear_faults"}});
  }

  static Device device() {
    ServerClient server(loopback(harness_->info["adb_port"].get<std::uint16_t>()));
    return Device::via_server(server,
                              DeviceSelector::serial(harness_->info["devices"][0]["serial"].get<std::string>()));
  }
  // The host file behind a device path.
  static fs::path host_path(const std::string& device_path) {
    // Drops the leading slash, because fs::path's operator/ lets an absolute right side replace
    // the left one. "/sdcard/a" becomes root/"sdcard/a"; without the cut it would name the host's
    // own /sdcard. The device path must be absolute.
    return fs::path(harness_->info["devices"][0]["root"].get<std::string>()) / device_path.substr(1);
  }
  static nlohmann::json control(const nlohmann::json& request) {
    return testing::control(harness_->info["devices"][0]["control_port"].get<int>(), request);
  }

  static test_support::ReadyChild* harness_;
};
test_support::ReadyChild* AdbProtocolDevice::harness_ = nullptr;

TEST_F(AdbProtocolDevice, ShellReportsExitCodesAndStderr) {
  struct Case {
    const char* command;
    std::optional<std::string> out;  // unchecked when absent
    std::string err;
    int exit_code;
  } cases[] = {
      {"echo hello", "hello\n", "", 0},
      {"exit 3", "", "", 3},
      {"echo out; echo oops >&2; exit 1", "out\n", "oops\n", 1},
      {"false", "", "", 1},
      {"", std::nullopt, "", 0},  // an empty command line ends at once (stdin is closed)
  };
  Device dev = device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = dev.shell(c.command);
    ASSERT_TRUE(r) << r.error().message();
    if (c.out) {
      EXPECT_EQ(r->out, *c.out);
    }
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->exit_code, c.exit_code);
  }
  auto e = dev.exec("echo raw");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->out, "raw\n");
}

TEST_F(AdbProtocolDevice, LargeShellOutputArrivesWhole) {
  std::string data = testing::pattern_bytes(10 << 20, 7);
  // Written straight into the device's folder on the host, so the test depends on the shell stream
  // alone and not on push.
  testing::write_file(host_path("/sdcard/big.bin"), data);
  auto r = device().shell("cat /sdcard/big.bin");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  ASSERT_EQ(r->out.size(), data.size());
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both 10 MiB strings on a mismatch.
  EXPECT_TRUE(r->out == data);

  // Going over the limit is an error, yet the first 1000 bytes must come back in the error's
  // partial result.
  CollectOptions small;
  small.max_output = 1000;
  auto capped = device().shell("cat /sdcard/big.bin", small);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().error.kind(), K::OutputTooLarge);
  EXPECT_EQ(capped.error().partial.out, data.substr(0, 1000));
}

TEST_F(AdbProtocolDevice, CutShellStreamIsNotASuccess) {
  std::string data = testing::pattern_bytes(200000, 3);
  testing::write_file(host_path("/sdcard/cut.bin"), data);
  // Armed for one shell stream, which ends after 70000 bytes although the file has 200000.
  control({{"op", "fault"}, {"kind", "cutoff"}, {"service", "shell"}, {"bytes", 70000}, {"times", 1}});
  auto r = device().shell("cat /sdcard/cut.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.kind(), K::Interrupted);
  // What arrived before the cut is handed back. The test asks for a non-empty, incomplete prefix
  // of the data and not for an exact length.
  const std::string& partial = r.error().partial.out;
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), data.size());
  EXPECT_EQ(partial, data.substr(0, partial.size()));
}

TEST_F(AdbProtocolDevice, StopAndTimeLimitEndAShellPromptly) {
  std::stop_source stop;
  CollectOptions options;
  options.call.stop = stop.get_token();
  // Declared after stop, so the jthread is joined before the stop_source it refers to is
  // destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto stopped = device().shell("sleep 30", options);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().error.kind(), K::Stopped);
  // The stop comes after 200 ms and the command would run for 30 s, so the 2 s bound shows that
  // the call did not wait for the command to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  CollectOptions limited;
  limited.call.timeout = 300ms;
  auto timed_out = device().shell("sleep 30", limited);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().error.kind(), K::TimedOut);
}

TEST_F(AdbProtocolDevice, PushAndPullAreByteExact) {
  TempDir tmp;
  Device dev = device();
  // The sync protocol carries file data in chunks of at most 64 KiB. The sizes cover an empty
  // file, a single byte, one byte below a full chunk, exactly one chunk, and a second chunk
  // holding one byte.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}}) {
    SCOPED_TRACE(size);
    std::string data = testing::pattern_bytes(size, static_cast<unsigned>(size));
    fs::path local = tmp.path() / ("in-" + std::to_string(size));
    testing::write_file(local, data);
    ::chmod(local.c_str(), 0640);
    std::string remote = "/data/local/tmp/f-" + std::to_string(size);
    auto pushed = dev.push_file(local, remote);
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(testing::read_file(host_path(remote)), data);
    struct stat dst {
    }, src{};
    ::stat(host_path(remote).c_str(), &dst);
    ::stat(local.c_str(), &src);
    // Push carries over the permission bits and the modification time in whole seconds. 0640
    // differs from the 0644 that a plain create under umask 022 would give, so a mode that was not
    // copied shows up.
    EXPECT_EQ(dst.st_mode & 0777, 0640u);
    EXPECT_EQ(dst.st_mtime, src.st_mtime);

    auto st = dev.stat(remote);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->size, size);
    EXPECT_TRUE(st->is_regular());

    fs::path back = tmp.path() / ("out-" + std::to_string(size));
    auto pulled = dev.pull_file(remote, back);
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(testing::read_file(back), data);
  }
}

TEST_F(AdbProtocolDevice, FiftyMegabytesWithFlatMemory) {
  TempDir tmp;
  const size_t size = 50u << 20;
  fs::path local = tmp.path() / "big.in";
  {
    std::ofstream out(local, std::ios::binary);
    // Writes 1 MiB at a time, so the test itself does not hold the 50 MiB whose absence from
    // memory it measures. The seed is the index of the MiB, 0 to 49.
    for (size_t at = 0; at < size; at += 1 << 20) {
      std::string chunk = testing::pattern_bytes(1 << 20, static_cast<unsigned>(at >> 20));
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  size_t peak = 0;
  std::uint64_t last_done = 0;
  TransferOptions options;
  options.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
    last_done = done;
    // The mask gives done modulo 4 MiB, so memory is sampled just after each multiple of 4 MiB: 8
    // MiB leaves 0 and is sampled, 8 MiB + 64 KiB leaves 65536 and is not. Progress steps of at
    // most 64 KiB cannot jump over such a window.
    if ((done & ((4u << 20) - 1)) < (64u << 10)) peak = std::max(peak, testing::resident_bytes());
  };
  Device dev = device();
  // Taken after the Device exists and before the first transfer, so that peak - base is what the
  // transfers add.
  size_t base = testing::resident_bytes();
  auto pushed = dev.push_file(local, "/sdcard/big50.bin", options);
  ASSERT_TRUE(pushed) << pushed.error().message();
  // Checked before the pull, which shares the same options and overwrites last_done.
  EXPECT_EQ(last_done, size);
  fs::path back = tmp.path() / "big.out";
  auto pulled = dev.pull_file("/sdcard/big50.bin", back, options);
  ASSERT_TRUE(pulled) << pulled.error().message();
  // peak covers both directions. The 16 MiB allowance is far below the file's 50 MiB, so buffering
  // the whole file would break it.
  EXPECT_LT(peak, base + (16u << 20)) << "resident memory grew from " << base << " to " << peak;

  ASSERT_EQ(fs::file_size(back), size);
  std::ifstream a(local, std::ios::binary), b(back, std::ios::binary),
      c(host_path("/sdcard/big50.bin"), std::ios::binary);
  std::string x(1 << 20, '\0'), y(1 << 20, '\0'), z(1 << 20, '\0');
  // Compares the source, the pulled copy and the device's own file piece by piece. The size is a
  // multiple of 1 MiB, so complete files fill the buffers on each round.
  for (size_t at = 0; at < size; at += x.size()) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    c.read(z.data(), static_cast<std::streamsize>(z.size()));
    ASSERT_TRUE(x == y && x == z) << "differs in the MiB at " << at;
  }
}

TEST_F(AdbProtocolDevice, FailedPullLeavesNoPartialFile) {
  TempDir tmp;
  Device dev = device();
  // This file is the target of the first two failing pulls, and its old content has to outlast
  // both.
  fs::path keep = tmp.path() / "keep.txt";
  testing::write_file(keep, "precious");

  auto missing = dev.pull_file("/sdcard/nothing-here", keep);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), K::Failed);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);

  testing::write_file(host_path("/sdcard/mid.bin"), testing::pattern_bytes(1 << 20, 9));
  // Cuts the transfer after 300000 of the file's 1048576 bytes, when part of the data has already
  // been received.
  control({{"op", "fault"}, {"kind", "cutoff"}, {"service", "sync"}, {"bytes", 300000}, {"times", 1}});
  auto cut = dev.pull_file("/sdcard/mid.bin", keep);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), K::Interrupted) << cut.error().message();
  // The earlier fault had times 1 and is spent, so it is armed again. This pull goes to a name
  // that does not exist yet, where a leftover would be a new file. The lambda is called on the
  // spot.
  auto cut_new = [&] {
    control({{"op", "fault"}, {"kind", "cutoff"}, {"service", "sync"}, {"bytes", 300000}, {"times", 1}});
    return dev.pull_file("/sdcard/mid.bin", tmp.path() / "new.bin");
  }();
  ASSERT_FALSE(cut_new);

  EXPECT_EQ(testing::read_file(keep), "precious");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  // The listing would show new.bin as well as any temporary file left by one of the three pulls.
  EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
}

TEST_F(AdbProtocolDevice, StatListAndPushIntoDirectory) {
  TempDir tmp;
  Device dev = device();
  auto dir = dev.stat("/sdcard");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(dir->is_directory());
  auto missing = dev.stat("/sdcard/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot stat '/sdcard/none': No such file or directory");

  fs::path local = tmp.path() / "note.txt";
  testing::write_file(local, "inside");
  // The target is an existing directory, so the file goes inside it under its local name. The pull
  // into pulled_dir below follows the same rule.
  ASSERT_TRUE(dev.push_file(local, "/sdcard/Download"));
  EXPECT_EQ(testing::read_file(host_path("/sdcard/Download/note.txt")), "inside");

  auto entries = dev.list("/sdcard/Download");
  ASSERT_TRUE(entries) << entries.error().message();
  bool found = false;
  for (const RemoteEntry& e : *entries) {
    if (e.name == "note.txt") {
      found = true;
      EXPECT_EQ(e.stat.size, 6u);
    }
  }
  EXPECT_TRUE(found);

  fs::path pulled_dir = tmp.path() / "pulled";
  fs::create_directory(pulled_dir);
  ASSERT_TRUE(dev.pull_file("/sdcard/Download/note.txt", pulled_dir));
  EXPECT_EQ(testing::read_file(pulled_dir / "note.txt"), "inside");
  struct stat st {};
  ::stat((pulled_dir / "note.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the usual umask 022 of the test run

  // note.txt is a regular file, so nothing can be created below it and the device refuses. The
  // error kind tells the sides apart: Failed for the device's refusal, LocalIo for a host file
  // that cannot be read.
  auto refused = dev.push_file(local, "/sdcard/Download/note.txt/below");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::Failed);
  EXPECT_EQ(dev.push_file(tmp.path() / "absent", "/sdcard/x").error().kind(), K::LocalIo);
}

TEST_F(AdbProtocolDevice, InstallAndUninstall) {
  TempDir tmp;
  fs::path apk = tmp.path() / "app.apk";
  // The folder and the target path travel as sys.argv entries, so neither needs quoting inside the
  // Python text.
  auto made = utils::Subprocess::run({"python3", "-c",
                                      "import sys; sys.path.insert(0, sys.argv[1]); import harness; "
                                      "harness.make_dummy_apk(sys.argv[2], 'com.example.proto')",
                                      test_support::standin_dir(), apk.string()});
  ASSERT_TRUE(made && made->status.success());
  Device dev = device();
  auto installed = dev.install(apk, {"-r", "-g"});
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_NE(installed->find("Success"), std::string::npos);
  // install copies the package to this folder first and must remove the copy afterwards. The loop
  // below asks the same for refused packages.
  EXPECT_FALSE(fs::exists(host_path("/data/local/tmp/app.apk")));
  auto packages = control({{"op", "get"}, {"path", "packages"}});
  EXPECT_TRUE(packages["value"].contains("com.example.proto"));

  ASSERT_TRUE(dev.uninstall("com.example.proto"));
  // The package is already gone, so a repeated uninstall must report a failure and not pass as
  // done.
  auto twice = dev.uninstall("com.example.proto");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), K::Failed);

  // The package manager's refusal names the file: "Success" in its name is
  // no "Success" line.
  for (const char* name : {"junk.apk", "MissionSuccess.apk"}) {
    SCOPED_TRACE(name);
    fs::path junk = tmp.path() / name;
    testing::write_file(junk, "not a package");
    auto bad = dev.install(junk);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), K::Failed);
    EXPECT_EQ(bad.error().message(),
              std::string("pm install: Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse ") + name + "]");
    EXPECT_FALSE(fs::exists(host_path(std::string("/data/local/tmp/") + name)));
  }
}

TEST_F(AdbProtocolDevice, ScreencapLogcatAndDaemonModes) {
  Device dev = device();
  auto png = dev.screencap_png();
  ASSERT_TRUE(png) << png.error().message();
  // The PNG signature starts with the byte 0x89; the letters follow at index 1.
  EXPECT_EQ(png->substr(1, 3), "PNG");

  // With -d logcat prints what is in the log and exits; without it the command would go on
  // following the log.
  auto log = dev.logcat({"-d"});
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_NE(log->out.find("NullReferenceException"), std::string::npos);

  auto tcp = dev.tcpip(5555);
  ASSERT_TRUE(tcp) << tcp.error().message();
  EXPECT_EQ(*tcp, "restarting in TCP mode port: 5555");
  auto usb = dev.usb();
  ASSERT_TRUE(usb) << usb.error().message();
  EXPECT_EQ(*usb, "restarting in USB mode");
}

}  // namespace
}  // namespace qlix_lib::adb::protocol
