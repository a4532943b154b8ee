// Where the data folder comes from: an absolute $XDG_DATA_HOME, else
// .local/share under the password entry's home of the real user id, else
// under $HOME. The account is faked with nss_wrapper: each case runs this
// test binary again with the wrapper preloaded, a password file of the
// case's own and the expected folder in the environment.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "machine_id/MachineId.h"

extern char** environ;

namespace Machineid {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeAll;

constexpr const char* kExpected = "MACHINE_ID_EXPECTED_DATA_DIR";

// Runs this binary's account check in a child; its exit status.
int runChild(const std::vector<std::string>& env) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=MachineIdAccount.DataDir"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(MachineIdAccount, DataDir) {
  if (const char* expected = std::getenv(kExpected)) {
    // The child: the faked account is in place.
    EXPECT_EQ(MachineIdHelper().getDataDir().string(), expected);
    return;
  }
  TempDir dir;
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  // Past the size the system reports for a password entry (1024 bytes on
  // glibc): the lookup is repeated with a larger buffer.
  const std::string longHome = "/" + std::string(1500, 'h');
  struct Case {
    const char* name;
    std::optional<std::string> entryHome;  // absent: no entry for the user id
    std::optional<std::string> home;       // $HOME
    std::optional<std::string> xdg;        // $XDG_DATA_HOME
    std::string expected;
  } cases[] = {
      {"entry wins over HOME", "/home/entry", "/home/env", std::nullopt, "/home/entry/.local/share"},
      {"entry without HOME", "/home/entry", std::nullopt, std::nullopt, "/home/entry/.local/share"},
      {"no entry: HOME", std::nullopt, "/home/env", std::nullopt, "/home/env/.local/share"},
      {"no entry, no HOME", std::nullopt, std::nullopt, std::nullopt, ""},
      {"no entry, empty HOME", std::nullopt, "", std::nullopt, ""},
      {"entry with an empty home", "", "/home/env", std::nullopt, ""},
      {"a long entry", longHome, "/home/env", std::nullopt, longHome + "/.local/share"},
      {"an absolute XDG_DATA_HOME wins", "/home/entry", "/home/env", "/data/xdg", "/data/xdg"},
      {"XDG_DATA_HOME without any home", std::nullopt, std::nullopt, "/data/xdg", "/data/xdg"},
      {"a relative XDG_DATA_HOME is ignored", "/home/entry", std::nullopt, "data/xdg", "/home/entry/.local/share"},
      {"an empty XDG_DATA_HOME is ignored", "/home/entry", std::nullopt, "", "/home/entry/.local/share"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path passwd = dir.path() / ("passwd" + std::to_string(index));
    const fs::path group = dir.path() / ("group" + std::to_string(index++));
    writeAll(passwd, c.entryHome ? "me:x:" + uid + ":" + gid + ":me:" + *c.entryHome + ":/bin/sh\n"
                                 : "other:x:" + std::to_string(::getuid() + 1) + ":" + gid + ":o:/x:/bin/sh\n");
    writeAll(group, "me:x:" + gid + ":\n");
    std::vector<std::string> env = {
        "LD_PRELOAD=libnss_wrapper.so",
        "NSS_WRAPPER_PASSWD=" + passwd.string(),
        "NSS_WRAPPER_GROUP=" + group.string(),
        std::string(kExpected) + "=" + c.expected,
    };
    if (c.home) env.push_back("HOME=" + *c.home);
    if (c.xdg) env.push_back("XDG_DATA_HOME=" + *c.xdg);
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PATH"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    EXPECT_EQ(runChild(env), 0);
  }
}

// The macOS form keeps the account's Library folder and ignores
// XDG_DATA_HOME.
TEST(MachineIdAccount, DataDirUnderEachHost) {
  EXPECT_EQ(dataDirUnder("/Users/me", "/data/xdg", true), fs::path("/Users/me/Library/Application Support"));
  EXPECT_EQ(dataDirUnder("", "/data/xdg", true), fs::path());
  EXPECT_EQ(dataDirUnder("/home/me", nullptr, false), fs::path("/home/me/.local/share"));
  EXPECT_EQ(dataDirUnder("/home/me", "/data/xdg", false), fs::path("/data/xdg"));
}

}  // namespace
}  // namespace Machineid
