// Cast operations: finding the client's bundle, its argument list, the
// process test, and starting and stopping a fake client (a small program in
// a temporary bundle) through fake `open` and `osascript` programs that log
// their arguments.
#include "core/cast.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/tests/feature_standin.h"
#include "test_support/machine_lock.h"
#include "test_support/scoped_env.h"
#include "utils/platform.h"
#include "utils/subprocess.h"

namespace {

using namespace qlix_lib::core::cast;
using qlix_lib::core::feature_tests::read_file;
using qlix_lib::core::feature_tests::TempDir;
using qlix_lib::core::feature_tests::write_file;
using qlix_lib::utils::platform::HostPlatform;
using qlix_lib::utils::platform::ProcessInfo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CastOpsArgs, ClientArgumentList) {
  const CastOperations full("SER1", fs::path("/opt/sdk/adb"), HostPlatform::MacOS);
  EXPECT_EQ(full.build_quorvel_args("com.example.panel", {"--verbose", "x y"}),
            (std::vector<std::string>{"--adb", "/opt/sdk/adb", "-s", "SER1", "panel", "com.example.panel", "--verbose",
                                      "x y"}));
  const CastOperations bare(std::nullopt, std::nullopt, HostPlatform::MacOS);
  EXPECT_TRUE(bare.build_quorvel_args(std::nullopt, {}).empty());
  EXPECT_EQ(bare.build_quorvel_args(std::nullopt, {"--", "a"}), (std::vector<std::string>{"--", "a"}));
  const CastOperations odd(std::nullopt, fs::path("/opt/\xff/adb"), HostPlatform::MacOS);
  EXPECT_EQ(odd.build_quorvel_args(std::nullopt, {}), (std::vector<std::string>{"--adb", "/opt/\xef\xbf\xbd/adb"}));
}

TEST(CastOpsProcess, MatchingAndSignalling) {
  const fs::path bundle = "/Applications/Quorvel.app";
  struct Case {
    const char* name;
    const char* executable;
    bool matches;
    bool in_bundle;  // the only ones that get signalled
  };
  const Case cases[] = {
      {"Quorvel", "/Applications/Quorvel.app/Contents/MacOS/Quorvel", true, true},
      {"Quorvel", "", true, false},
      {"Quorvel", "/usr/local/bin/other", true, false},
      {"Quorvel Helper", "/Applications/Quorvel.app/Contents/Frameworks/Helper.app/Contents/MacOS/Quorvel Helper", true,
       true},
      {"helper", "/Applications/Quorvel.app/Contents/MacOS/../Resources/helper", true, true},
      {"x", "/Users/me/Downloads/Quorvel", true, false},
      {"x", "/Applications/Quorvel.app2/Contents/MacOS/x", false, false},
      {"x", "/Applications/Quorvel.ap", false, false},
      {"x", "", false, false},
      {"quorvel", "/usr/bin/quorvel", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.executable);
    const ProcessInfo p{42, c.name, c.executable};
    EXPECT_EQ(CastOperations::process_matches(p, bundle), c.matches);
    EXPECT_EQ(CastOperations::process_in_bundle(p, bundle), c.in_bundle);
  }
  EXPECT_TRUE(CastOperations::process_in_bundle(ProcessInfo{1, "x", "/A/Quorvel.app/Contents/MacOS/Quorvel"},
                                                "/A/Quorvel.app/"));
  EXPECT_EQ(bundle_executable("/A/Quorvel.app"), fs::path("/A/Quorvel.app/Contents/MacOS/Quorvel"));
  EXPECT_EQ(CastError::not_installed().message(),
            "Quorvel is not installed.\nInstall it with: qlix tools install quorvel");
}

// A temporary host: a bundle holding a fake client, fake `open` and
// `osascript` first on PATH, and a private configuration directory. Every
// program logs one line per run to "calls": its name and its arguments in
// brackets. A process of one test's client is seen by another's stop, so
// the tests that run clients, in every test binary of every build tree,
// take their turns.
class CastHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    bundle_ = root_ / "Apps" / "Quorvel.app";
    const fs::path macos = bundle_ / "Contents" / "MacOS";
    fs::create_directories(macos);
    fs::copy_file("/bin/sleep", macos / "quorvel-client");
    script(macos / "Quorvel", "log client \"$@\"\nexec \"$(dirname \"$0\")/quorvel-client\" 60\n");
    script(root_ / "bin" / "open",
           "log open \"$@\"\n"
           "[ -f \"$R/open_exit\" ] && exit \"$(cat \"$R/open_exit\")\"\n"
           "bundle=\"$1\"; shift\n"
           "[ \"$1\" = --args ] && shift\n"
           "[ -f \"$R/ignore_term\" ] && trap '' TERM\n"
           "sh -c '\"$@\" & wait' sh \"$bundle/Contents/MacOS/Quorvel\" \"$@\" </dev/null >/dev/null 2>&1 &\n"
           "exit 0\n");
    script(root_ / "bin" / "osascript",
           "log osascript \"$@\"\n"
           "[ -f \"$R/osascript_exit\" ] && exit \"$(cat \"$R/osascript_exit\")\"\n"
           "exit 0\n");
    const char* path = std::getenv("PATH");
    env_.set("PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"))
        .set("QLIX_CONFIG_DIR", (root_ / "config").string())
        .set("HOME", (root_ / "home").string());
  }
  void TearDown() override { kill_clients(); }

  void script(const fs::path& path, const std::string& body) const {
    write_file(path, "#!/bin/sh\nR='" + root_.string() +
                         "'\nlog() { { printf '%s' \"$1\"; shift; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                         "echo; } >> \"$R/calls\"; }\n" +
                         body);
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(root_ / "calls").value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void flag(const std::string& name, const std::string& value = "") const { write_file(root_ / name, value); }
  void unflag(const std::string& name) const { fs::remove(root_ / name); }

  // The fake clients running from this test's folder.
  std::vector<int> clients() const {
    std::vector<int> out;
    for (const ProcessInfo& p : qlix_lib::utils::platform::list_processes()) {
      if (CastOperations::process_in_bundle(p, root_)) out.push_back(p.pid);
    }
    return out;
  }
  bool wait_clients(size_t count) const {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (clients().size() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void kill_clients() const {
    for (int pid : clients()) ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_clients(0));
  }
  CastOperations ops(std::optional<std::string> serial = std::nullopt,
                     std::optional<fs::path> adb = std::nullopt) const {
    CastOperations o(std::move(serial), std::move(adb), HostPlatform::MacOS);
    o.with_timing(CastTiming{20ms, 25}).with_default_bundle(root_ / "Default" / "Quorvel.app");
    return o;
  }
  void write_manifest(const std::string& alias, const fs::path& install_path) const {
    write_file(root_ / "config" / "tools" / "manifest.json",
               nlohmann::json({{"tools",
                                {{alias,
                                  {{"alias", alias},
                                   {"display_name", "Quorvel"},
                                   {"version", "2.1"},
                                   {"install_path", install_path.string()},
                                   {"installed_at", "2025-01-02T03:04:05Z"}}}}}})
                   .dump(2));
  }

  qlix_lib::utils::FileLock clients_lock_ = qlix_lib::test_support::machine_lock("quorvel-clients");
  TempDir dir_;
  fs::path root_;
  fs::path bundle_;
  qlix_lib::test_support::ScopedEnv env_;
};

class CastOps : public CastHost {};

TEST_F(CastOps, FindsTheBundle) {
  EXPECT_EQ(ops().find_app_path().error().kind(), CastError::Kind::NotInstalled);
  // Regression: elsewhere the advice was to install it with the tools
  // installer, which has no build for such a host; it says where it runs.
  CastOperations elsewhere(std::nullopt, std::nullopt, HostPlatform::Linux);
  elsewhere.with_default_bundle(root_ / "Default" / "Quorvel.app");
  EXPECT_EQ(elsewhere.find_app_path().error().message(),
            "Failed to launch Quorvel: Quorvel is only available on macOS");

  write_manifest("quorvel", bundle_);  // the bundle itself
  EXPECT_EQ(ops().find_app_path().value(), bundle_);
  write_manifest("quor-vel", bundle_.parent_path());  // the folder holding it
  EXPECT_EQ(ops().find_app_path().value(), bundle_);
  write_manifest("quorvel", bundle_.string() + "/");
  EXPECT_EQ(ops().find_app_path().value(), bundle_);

  // A deleted bundle falls back to the default location, then to NotInstalled.
  write_manifest("quorvel", root_ / "Gone" / "Quorvel.app");
  EXPECT_EQ(ops().find_app_path().error().kind(), CastError::Kind::NotInstalled);
  fs::create_directories(root_ / "Default" / "Quorvel.app");
  EXPECT_EQ(ops().find_app_path().value(), root_ / "Default" / "Quorvel.app");

  // "quorvel" decides when present: "quor-vel" is then not tried.
  write_file(root_ / "config" / "tools" / "manifest.json",
             R"({"tools": {"quor-vel": {"alias": "quor-vel", "display_name": "Quorvel", "version": "1",
                 "install_path": ")" +
                 bundle_.string() + R"(", "installed_at": "2025-01-02T03:04:05Z"},
               "quorvel": {"alias": "quorvel", "display_name": "Quorvel", "version": "1",
                 "install_path": "/nowhere/Quorvel.app", "installed_at": "2025-01-02T03:04:05Z"}}})");
  EXPECT_EQ(ops().find_app_path().value(), root_ / "Default" / "Quorvel.app");

  // An unreadable manifest counts as none.
  write_file(root_ / "config" / "tools" / "manifest.json", "{}");
  EXPECT_EQ(ops().find_app_path().value(), root_ / "Default" / "Quorvel.app");
}

TEST_F(CastOps, StartPassesTheArgumentsInOrder) {
  std::ostringstream out;
  auto started =
      ops("SER1", "/usr/bin/adb").start_casting_with_app_path(bundle_, "com.example.panel", {"--verbose"}, out);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(out.str(), "Quorvel started. Casting is active.\n");
  ASSERT_TRUE(wait_clients(1));
  const std::string args = " [--adb] [/usr/bin/adb] [-s] [SER1] [panel] [com.example.panel] [--verbose]";
  EXPECT_EQ(calls(), (std::vector<std::string>{"open [" + bundle_.string() + "] [--args]" + args, "client" + args}));
}

TEST_F(CastOps, StartWithoutArgumentsAndItsFailures) {
  std::ostringstream out;
  ASSERT_TRUE(ops().start_casting_with_app_path(bundle_, std::nullopt, {}, out).has_value());
  ASSERT_TRUE(wait_clients(1));
  EXPECT_EQ(calls().at(0), "open [" + bundle_.string() + "]");

  flag("open_exit", "3");
  auto failed = ops().start_casting_with_app_path(bundle_, std::nullopt, {}, out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to launch Quorvel: exit code: 3");

  {
    qlix_lib::test_support::ScopedEnv no_open;
    no_open.set("PATH", (root_ / "empty").string());
    failed = ops().start_casting_with_app_path(bundle_, std::nullopt, {}, out);
  }
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to launch Quorvel: open not found");

  // Elsewhere `open` is another program: nothing is run.
  const size_t before = calls().size();
  CastOperations linux_host(std::nullopt, std::nullopt, HostPlatform::Linux);
  EXPECT_EQ(linux_host.start_casting_with_app_path(bundle_, std::nullopt, {}, out).error().kind(),
            CastError::Kind::LaunchFailed);
  EXPECT_EQ(linux_host.stop_casting(out).error().kind(), CastError::Kind::StopFailed);
  EXPECT_EQ(calls().size(), before);
  EXPECT_EQ(out.str(), "Quorvel started. Casting is active.\n");
}

// The stop scenarios run in one test, which starts and ends every process
// named like the client it meets (the fixture's lock keeps the other tests'
// clients away meanwhile).
TEST_F(CastOps, StopFlows) {
  write_manifest("quorvel", bundle_);
  const std::string quit = "osascript [-e] [tell application \"Quorvel\" to quit]";
  std::ostringstream out;

  // Not running: nothing is asked or signalled.
  ASSERT_TRUE(ops().stop_casting(out).has_value());
  EXPECT_EQ(out.str(), "Quorvel is not running.\n");
  EXPECT_TRUE(calls().empty());

  // A client that ends on the terminate signal.
  ASSERT_TRUE(ops().start_casting_with_app_path(bundle_, std::nullopt, {}, out).has_value());
  ASSERT_TRUE(wait_clients(1));
  EXPECT_TRUE(ops().is_running(bundle_));
  out.str("");
  auto stopped = ops().stop_casting(out);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_EQ(out.str(), "Quorvel stopped. Casting ended.\n");
  EXPECT_EQ(calls().back(), quit);
  EXPECT_TRUE(clients().empty());

  // A failed quit request sends no signal.
  ASSERT_TRUE(ops().start_casting_with_app_path(bundle_, std::nullopt, {}, out).has_value());
  ASSERT_TRUE(wait_clients(1));
  flag("osascript_exit", "1");
  auto refused = ops().stop_casting(out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Failed to stop Quorvel: osascript exited with code 1");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clients().size(), 1u);
  unflag("osascript_exit");
  kill_clients();

  // A client that ignores the quit request and the terminate signal.
  flag("ignore_term");
  ASSERT_TRUE(ops().start_casting_with_app_path(bundle_, std::nullopt, {}, out).has_value());
  ASSERT_TRUE(wait_clients(1));
  auto stuck = ops().stop_casting(out);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message(), "Failed to stop Quorvel: Quorvel was still running after 1s");
  EXPECT_EQ(clients().size(), 1u);

  // The wait ends promptly when stop is requested.
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  CastOperations slow = ops();
  slow.with_timing(CastTiming{1000ms, 40});
  const auto t0 = std::chrono::steady_clock::now();
  auto cancelled = slow.stop_casting(out, source.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "Failed to stop Quorvel: cancelled");
  kill_clients();
  unflag("ignore_term");

  // Regression: every process named like the client was signalled, wherever
  // it came from. One outside the bundle is seen but left alone.
  fs::create_directories(root_ / "elsewhere");
  fs::copy_file("/bin/sleep", root_ / "elsewhere" / "Quorvel");
  auto foreign = qlix_lib::utils::Subprocess::spawn({(root_ / "elsewhere" / "Quorvel").string(), "60"});
  ASSERT_TRUE(foreign.has_value());
  ASSERT_TRUE(wait_clients(1));
  EXPECT_TRUE(ops().is_running(bundle_));
  auto untouched = ops().stop_casting(out);
  ASSERT_FALSE(untouched.has_value());
  EXPECT_EQ(untouched.error().message(), "Failed to stop Quorvel: Quorvel was still running after 1s");
  EXPECT_FALSE(foreign->try_wait().has_value());
  foreign->kill();
}

TEST_F(CastOps, MakeFindsAdbWhenTheSettingsAllow) {
  env_.set("QLIX_ADB_PATH", "/usr/bin/adb");
  if (fs::exists("/usr/bin/adb")) {
    qlix_lib::core::Context context;
    EXPECT_EQ(CastOperations::make(context, HostPlatform::MacOS).adb_path(), fs::path("/usr/bin/adb"));
  }
  write_file(root_ / "config" / "config.json", "{ broken");
  qlix_lib::core::Context::Options options;
  options.device = "SER";
  qlix_lib::core::Context context(options);
  const CastOperations broken = CastOperations::make(context, HostPlatform::MacOS);
  EXPECT_FALSE(broken.adb_path().has_value());
  EXPECT_EQ(broken.device_id(), "SER");
}

}  // namespace
