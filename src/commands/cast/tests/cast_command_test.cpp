// The `casting` group: its grammar (alias, panel, words after "--") and both
// flows through the handler on the macOS branch, with a fake client in a
// temporary bundle started by a fake `open` and quit by a fake `osascript`.
#include "commands/cast/cast.h"

#include <signal.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "core/context.h"
#include "core/tests/feature_standin.h"
#include "test_support/machine_lock.h"
#include "test_support/scoped_env.h"
#include "utils/platform.h"

namespace {

namespace fs = std::filesystem;
using qlix_lib::commands::cast::CastingCommand;
using qlix_lib::commands::cast::CastingHost;
using qlix_lib::commands::cast::handle_casting_command;
using qlix_lib::core::cast::CastOperations;
using qlix_lib::core::feature_tests::read_file;
using qlix_lib::core::feature_tests::TempDir;
using qlix_lib::core::feature_tests::write_file;
using qlix_lib::utils::platform::HostPlatform;
using namespace std::chrono_literals;

std::optional<CastingCommand> parse(const std::vector<std::string>& args, int* code = nullptr) {
  auto root = qlix_lib::cli::Cli::command_tree();
  qlix_lib::cli::prepare_for_parsing(*root);
  testing::internal::CaptureStderr();
  auto outcome = qlix_lib::cli::parse_command_line(*root, args);
  testing::internal::GetCapturedStderr();
  if (code) *code = outcome.exit_code;
  if (!outcome.cli || !outcome.cli->command) return std::nullopt;
  return std::any_cast<CastingCommand>(outcome.cli->command->payload);
}

TEST(CastingCommandGrammar, StartStopAndAlias) {
  auto start = parse({"casting", "start", "--panel", "com.example.panel", "--", "--fullscreen", "x y"});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->kind, CastingCommand::Kind::Start);
  EXPECT_EQ(start->panel, "com.example.panel");
  EXPECT_EQ(start->args, (std::vector<std::string>{"--fullscreen", "x y"}));
  auto bare = parse({"cast", "start"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, CastingCommand{});
  auto stop = parse({"cast", "stop"});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->kind, CastingCommand::Kind::Stop);
  // Extra arguments only after "--": a bare word, or one before the mark,
  // is a usage error and nothing is started.
  auto marked = parse({"casting", "start", "--", "foo"});
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->args, (std::vector<std::string>{"foo"}));
  for (auto bad : {std::vector<std::string>{"casting"}, {"casting", "stop", "now"}, {"casting", "start", "--panel"},
                   {"casting", "start", "foo"}, {"cast", "start", "--panel", "p", "foo", "bar"},
                   {"casting", "start", "foo", "--", "bar"}}) {
    int code = 0;
    EXPECT_FALSE(parse(bad, &code)) << bad.back();
    EXPECT_EQ(code, 2) << bad.back();
  }
}

class CastingCommandFlow : public ::testing::Test {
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
           "bundle=\"$1\"; shift\n"
           "[ \"$1\" = --args ] && shift\n"
           "sh -c '\"$@\" & wait' sh \"$bundle/Contents/MacOS/Quorvel\" \"$@\" </dev/null >/dev/null 2>&1 &\n"
           "exit 0\n");
    script(root_ / "bin" / "osascript", "log osascript \"$@\"\nexit 0\n");
    const char* path = std::getenv("PATH");
    env_.set("PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"))
        .set("QLIX_CONFIG_DIR", (root_ / "config").string())
        .set("QLIX_ADB_PATH", (root_ / "bin" / "adb").string());
    script(root_ / "bin" / "adb", "exit 0\n");
    host_.platform = HostPlatform::MacOS;
    host_.default_bundle = root_ / "Default" / "Quorvel.app";
    host_.timing = qlix_lib::core::cast::CastTiming{20ms, 100};
  }
  void TearDown() override {
    for (int pid : clients()) ::kill(pid, SIGKILL);
  }
  void script(const fs::path& path, const std::string& body) const {
    write_file(path, "#!/bin/sh\nR='" + root_.string() +
                         "'\nlog() { { printf '%s' \"$1\"; shift; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                         "echo; } >> \"$R/calls\"; }\n" +
                         body);
    ::chmod(path.c_str(), 0755);
  }
  std::string calls() const { return read_file(root_ / "calls").value_or(""); }
  std::vector<int> clients() const {
    std::vector<int> out;
    for (const auto& p : qlix_lib::utils::platform::list_processes()) {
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

  // Stopping finds the client by name among all processes: the tests that
  // run clients, here and in the cast operations' suite, take their turns.
  qlix_lib::utils::FileLock clients_lock_ = qlix_lib::test_support::machine_lock("quorvel-clients");
  TempDir dir_;
  fs::path root_;
  fs::path bundle_;
  CastingHost host_;
  qlix_lib::test_support::ScopedEnv env_;
};

// Runs `command` in a context of its own on `device`, printing to `out`.
qlix_lib::Expected<void, qlix_lib::Error> run_on(const CastingCommand& command,
                                                 const std::optional<std::string>& device, std::ostream& out,
                                                 const CastingHost& host) {
  qlix_lib::core::Context::Options options;
  options.device = device;
  options.out = &out;
  qlix_lib::core::Context context(options);
  return handle_casting_command(command, context, host);
}

TEST_F(CastingCommandFlow, StartThenStopTheClient) {
  std::ostringstream out;
  CastingCommand start;
  start.panel = "com.example.panel";
  start.args = {"--verbose"};
  auto missing = run_on(start, std::string("SER1"), out, host_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().report(),
            "Error: Casting failed\n\nCaused by:\n    Quorvel is not installed.\n    Install it with: qlix tools "
            "install quorvel\n");

  write_file(root_ / "config" / "tools" / "manifest.json",
             nlohmann::json({{"tools",
                              {{"quorvel",
                                {{"alias", "quorvel"},
                                 {"display_name", "Quorvel"},
                                 {"version", "2.1"},
                                 {"install_path", bundle_.parent_path().string()},
                                 {"installed_at", "2025-01-02T03:04:05Z"}}}}}})
                 .dump(2));
  auto started = run_on(start, std::string("SER1"), out, host_);
  ASSERT_TRUE(started.has_value()) << started.error().report();
  EXPECT_EQ(out.str(), "Quorvel started. Casting is active.\n");
  ASSERT_TRUE(wait_clients(1));
  const std::string args = " [--adb] [" + (root_ / "bin" / "adb").string() +
                           "] [-s] [SER1] [panel] [com.example.panel] [--verbose]";
  EXPECT_NE(calls().find("open [" + bundle_.string() + "] [--args]" + args + "\n"), std::string::npos) << calls();

  out.str("");
  CastingCommand stop;
  stop.kind = CastingCommand::Kind::Stop;
  auto stopped = run_on(stop, std::nullopt, out, host_);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().report();
  EXPECT_EQ(out.str(), "Quorvel stopped. Casting ended.\n");
  EXPECT_NE(calls().find("osascript [-e] [tell application \"Quorvel\" to quit]"), std::string::npos);
  EXPECT_TRUE(clients().empty());

  out.str("");
  ASSERT_TRUE(run_on(stop, std::nullopt, out, host_).has_value());
  EXPECT_EQ(out.str(), "Quorvel is not running.\n");
}

}  // namespace
