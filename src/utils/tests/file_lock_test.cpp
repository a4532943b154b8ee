#include "utils/file_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "utils/atomic_file.h"
#include "utils/leftovers.h"

namespace qlix_lib::utils {
namespace {

namespace fs = std::filesystem;

// A private folder, removed with what it holds.
class LockTestDir {
 public:
  LockTestDir() {
    std::string pattern = (fs::temp_directory_path() / "qlix-lock-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~LockTestDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_counter(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Threads and processes at once, each round a read, an increment and an
// atomic replace under the lock: no increment is lost, and the lock file,
// removed by each holder as it lets go, is not left behind.
TEST(FileLock, ReadModifyWritesOfManyHoldersAllLand) {
  LockTestDir dir;
  const fs::path counter = fs::path(dir.path()) / "counter";
  std::ofstream(counter) << "0";
  constexpr int kThreads = 4;
  constexpr int kProcesses = 3;
  constexpr int kRounds = 60;
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto lock = FileLock::acquire(counter);
      ASSERT_TRUE(lock) << lock.error().message();
      const int value = std::stoi(read_counter(counter));
      ASSERT_TRUE(write_file_atomically(counter, std::to_string(value + 1)));
    }
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        auto lock = FileLock::acquire(counter);
        if (!lock) ::_exit(2);
        const int value = std::stoi(read_counter(counter));
        if (!write_file_atomically(counter, std::to_string(value + 1))) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_counter(counter), std::to_string((kThreads + kProcesses) * kRounds));
  EXPECT_FALSE(fs::exists(FileLock::lock_path(counter)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A holder that dies without letting go (SIGKILL) leaves its lock file;
// the next holder takes it over and removes it.
TEST(FileLock, TheLockOfAKilledHolderIsTakenOver) {
  LockTestDir dir;
  const fs::path target = fs::path(dir.path()) / "settings.json";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = FileLock::acquire(target);
    char one = 1;
    if (!lock || ::write(ready[1], &one, 1) != 1) ::_exit(2);
    while (true) ::pause();
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(fs::exists(FileLock::lock_path(target)));
  {
    auto lock = FileLock::acquire(target);
    ASSERT_TRUE(lock) << lock.error().message();
  }
  EXPECT_FALSE(fs::exists(FileLock::lock_path(target)));
}

// A holder that hangs (stopped by SIGSTOP) ends every later wait after the
// wait's limit, or at once on a stop request, with an error naming the lock
// file; the lock is not taken meanwhile, and once the holder is gone the
// same caller takes it.
TEST(FileLock, AWaitForAStoppedHolderEndsNamingTheLockFile) {
  LockTestDir dir;
  const fs::path target = fs::path(dir.path()) / "manifest.json";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = FileLock::acquire(target);
    char one = 1;
    if (!lock || ::write(ready[1], &one, 1) != 1) ::_exit(2);
    ::raise(SIGSTOP);
    while (true) ::pause();
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  const std::string lock_file = FileLock::lock_path(target).string();

  auto late = FileLock::acquire(target, {std::chrono::milliseconds(200), {}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), std::errc::timed_out);
  EXPECT_EQ(late.error().message(),
            "timed out after 200ms waiting for the lock file " + lock_file + ", which another process holds");

  std::stop_source stop;
  stop.request_stop();
  auto stopped = FileLock::acquire(target, {std::chrono::milliseconds(60'000), stop.get_token()});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), std::errc::operation_canceled);
  EXPECT_EQ(stopped.error().message(), "interrupted while waiting for the lock file " + lock_file);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  {
    auto lock = FileLock::acquire(target, {std::chrono::milliseconds(60'000), {}});
    ASSERT_TRUE(lock) << lock.error().message();
  }
  EXPECT_FALSE(fs::exists(lock_file));

  // A lock file that cannot be opened is named too.
  fs::create_directories(lock_file);
  auto blocked = FileLock::acquire(target);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "cannot open the lock file " + lock_file + ": Is a directory");
}

TEST(Leftovers, OnlyTheTemporariesOfEndedRunsAreRemoved) {
  LockTestDir dir;
  const fs::path folder = dir.path();
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string me = creator_tag();
  const std::string my_pid = me.substr(0, me.find('-'));
  const std::string reused = my_pid + "-" + std::to_string(std::stoull(me.substr(me.find('-') + 1)) + 1);
  const std::string dead = std::to_string(ended) + "-1";
  EXPECT_FALSE(creator_gone(me));
  EXPECT_TRUE(creator_gone(dead));
  EXPECT_TRUE(creator_gone(reused));
  EXPECT_TRUE(creator_gone(std::to_string(ended)));
  for (const char* garbage : {"", "x", "12x-3", "-5", "0-1"}) EXPECT_FALSE(creator_gone(garbage)) << garbage;

  struct Case {
    std::string name;
    bool stays;
  };
  const std::vector<Case> cases = {
      {".qlix-pull-" + dead + "-AbC123", false},      // a pull's folder
      {".a b.bin.qlix-pull-" + dead + "-Xy9", false},  // a pull's file
      {".a.bin.qlix-pull-" + reused + "-Xy9", false},
      {".qlix-pull-" + me + "-AbC123", true},  // ours, being written
      {".qlix-pull-AbC123", true},             // no creator to tell
      {"qlix-pull-" + dead + "-AbC123", true},  // not a hidden name
      {".notes.txt", true},
      {".settings.json.tmp-" + dead + "-7", true},  // an atomic write's: not a pull's
  };
  for (const Case& c : cases) {
    if (c.name.find(".qlix-pull-") == 0) {
      fs::create_directories(folder / c.name / "pull");
    } else {
      std::ofstream(folder / c.name) << "partial";
    }
  }
  remove_pull_leftovers(folder);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.stays) << c.name;

  remove_atomic_write_leftovers(folder / "settings.json");
  EXPECT_FALSE(fs::exists(folder / (".settings.json.tmp-" + dead + "-7")));
}

}  // namespace
}  // namespace qlix_lib::utils
