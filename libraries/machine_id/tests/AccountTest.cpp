// Where the data folder comes from: the password entry of the real user id,
// else $HOME. The account is faked with nss_wrapper: each case runs this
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
    std::string expected;
  } cases[] = {
      {"entry wins over HOME", "/home/entry", "/home/env", "/home/entry/Library/Application Support"},
      {"entry without HOME", "/home/entry", std::nullopt, "/home/entry/Library/Application Support"},
      {"no entry: HOME", std::nullopt, "/home/env", "/home/env/Library/Application Support"},
      {"no entry, no HOME", std::nullopt, std::nullopt, ""},
      {"no entry, empty HOME", std::nullopt, "", ""},
      {"entry with an empty home", "", "/home/env", ""},
      {"a long entry", longHome, "/home/env", longHome + "/Library/Application Support"},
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
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PATH"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    EXPECT_EQ(runChild(env), 0);
  }
}

}  // namespace
}  // namespace Machineid
