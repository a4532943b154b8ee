#include "utils/subprocess.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "utils/exit_cleanup.h"
#include "utils/text.h"

namespace qlix_lib::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t open_fd_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True once `pid` has ended (gone, or a zombie of someone else's).
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z';
}

bool wait_gone(int pid, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return process_gone(pid);
}

// Our children that ended and were never reaped.
std::set<int> zombie_children() {
  std::set<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(line.substr(paren + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == getpid()) out.insert(std::atoi(e.path().filename().c_str()));
  }
  return out;
}

Expected<RunResult, SubprocessError> sh(const std::string& script, RunOptions options = {}) {
  return Subprocess::run({"/bin/sh", "-c", script}, options);
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "qlix-subprocess-XXXXXX").string();
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(SubprocessTest, ExitCodesSignalsAndOutput) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
    std::string describe;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, "exited 0"},
      {"exit 3", 3, std::nullopt, "exited 3"},
      {"exit 255", 255, std::nullopt, "exited 255"},
      {"kill -TERM $$", std::nullopt, SIGTERM, "killed by signal 15"},
      {"kill -KILL $$", std::nullopt, SIGKILL, "killed by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = sh(c.script);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, c.code);
    EXPECT_EQ(r->status.signal, c.signal);
    EXPECT_EQ(r->status.describe(), c.describe);
    EXPECT_EQ(r->status.success(), c.code == 0);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->stopped);
  }

  auto r = Subprocess::run({"printf", "out\\n"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_data, "out\n");
  r = sh("printf 'err' >&2; printf 'o'");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "o");
  EXPECT_EQ(r->stderr_data, "err");
}

TEST(SubprocessTest, DrainsLargeStdoutAndStderrTogether) {
  constexpr size_t kSize = 20 * 1000 * 1000;
  auto r = sh("head -c 20000000 /dev/zero & head -c 20000000 /dev/zero >&2; wait");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_data.size(), kSize);
  EXPECT_EQ(r->stderr_data.size(), kSize);
  EXPECT_FALSE(r->truncated);
}

TEST(SubprocessTest, InputRoundTripsThroughCat) {
  std::string input;
  for (int i = 0; i < 300000; ++i) input += static_cast<char>(i * 7 % 256);  // beyond a pipe buffer, all bytes
  RunOptions options;
  options.input = input;
  auto r = Subprocess::run({"cat"}, options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_data, input);

  options.input = "";
  r = Subprocess::run({"cat"}, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "");

  // Without input the child reads /dev/null, never our stdin.
  r = Subprocess::run({"cat"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_data, "");
}

TEST(SubprocessTest, InputToAChildThatNeverReadsDoesNotHang) {
  RunOptions options;
  options.input = std::string(4 << 20, 'x');
  options.timeout = 20s;  // a safety net; the run must end long before
  auto start = Clock::now();
  auto r = sh("echo done", options);  // exits without reading: our writes get EPIPE, not SIGPIPE
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->stdout_data, "done\n");
  EXPECT_TRUE(r->status.success());

  // One that closes stdin early and keeps running.
  r = sh("exec 0<&-; sleep 0.2; echo later", options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->stdout_data, "later\n");
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(SubprocessTest, TimeoutKillsTheWholeProcessGroup) {
  RunOptions options;
  options.timeout = 300ms;
  auto start = Clock::now();
  // The grandchild's pid goes out first; both then sleep.
  auto r = sh("sleep 30 & echo $!; sleep 30", options);
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->stopped);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(elapsed, 5s);
  EXPECT_GE(elapsed, 250ms);
  int grandchild = std::atoi(r->stdout_data.c_str());
  ASSERT_GT(grandchild, 0) << r->stdout_data;
  EXPECT_TRUE(wait_gone(grandchild, 5s));
  EXPECT_TRUE(zombie_children().empty());
}

TEST(SubprocessTest, StopTokenKillsTheWholeProcessGroup) {
  std::stop_source source;
  RunOptions options;
  options.stop = source.get_token();
  std::atomic<int> grandchild{0};
  options.on_stdout = [&](std::string_view chunk) {
    grandchild = std::atoi(std::string(chunk).c_str());
    source.request_stop();  // from inside the loop, once the child is up
  };
  auto start = Clock::now();
  auto r = sh("sleep 30 & echo $!; sleep 30", options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_GT(grandchild.load(), 0);
  EXPECT_TRUE(wait_gone(grandchild, 5s));

  // A stop from another thread wakes the wait.
  std::stop_source other;
  options = {};
  options.stop = other.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    other.request_stop();
  });
  start = Clock::now();
  r = Subprocess::run({"sleep", "30"}, options);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stopped);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(zombie_children().empty());
}

TEST(SubprocessTest, ProgramNotFound) {
  auto r = Subprocess::run({"qlix-no-such-program-here"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SubprocessError::Kind::NotFound);
  EXPECT_EQ(r.error().message(), "qlix-no-such-program-here not found");

  r = Subprocess::run({"/nonexistent/dir/prog"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SubprocessError::Kind::NotFound);

  r = Subprocess::run({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SubprocessError::Kind::SpawnFailed);

  // A missing working directory is not a missing program.
  RunOptions options;
  options.cwd = "/nonexistent/dir";
  r = Subprocess::run({"true"}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SubprocessError::Kind::SpawnFailed);
  EXPECT_NE(r.error().message().find("/nonexistent/dir"), std::string::npos) << r.error().message();

  EXPECT_FALSE(Subprocess::find_program("qlix-no-such-program-here"));
  auto sh_path = Subprocess::find_program("sh");
  ASSERT_TRUE(sh_path);
  EXPECT_TRUE(sh_path->is_absolute());
}

TEST(SubprocessTest, FindProgramTakesTheFirstExecutableRegularFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "tool");  // a directory: skipped
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "c");
  std::ofstream(dir.path() / "b" / "tool") << "#!/bin/sh\n";  // not executable: skipped
  for (const char* d : {"c", "d"}) {
    fs::create_directories(dir.path() / d);
    std::ofstream(dir.path() / d / "tool") << "#!/bin/sh\necho " << d << "\n";
    fs::permissions(dir.path() / d / "tool", fs::perms::owner_exec, fs::perm_options::add);
  }
  const std::string path_list = (dir.path() / "a").string() + ":" + (dir.path() / "b").string() + ":" +
                                (dir.path() / "c").string() + ":" + (dir.path() / "d").string();
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", path_list.c_str(), 1);
  auto found = Subprocess::find_program("tool");
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.path() / "c" / "tool");

  // A PATH given to the child is the one searched.
  RunOptions options;
  options.env["PATH"] = path_list;
  auto r = Subprocess::run({"tool"}, options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_data, "c\n");
}

TEST(SubprocessTest, EnvironmentAndWorkingDirectory) {
  setenv("QLIX_SUBPROCESS_TEST_REMOVE", "present", 1);
  setenv("QLIX_SUBPROCESS_TEST_KEEP", "kept", 1);
  RunOptions options;
  options.env["QLIX_SUBPROCESS_TEST_SET"] = "a b=c";
  options.env["QLIX_SUBPROCESS_TEST_REMOVE"] = std::nullopt;
  auto r = sh(
      "printf '%s|%s|%s' \"$QLIX_SUBPROCESS_TEST_SET\" \"${QLIX_SUBPROCESS_TEST_REMOVE-unset}\" "
      "\"$QLIX_SUBPROCESS_TEST_KEEP\"",
      options);
  unsetenv("QLIX_SUBPROCESS_TEST_REMOVE");
  unsetenv("QLIX_SUBPROCESS_TEST_KEEP");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_data, "a b=c|unset|kept");

  TempDir dir;
  options = {};
  options.cwd = dir.path();
  r = Subprocess::run({"pwd", "-P"}, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, fs::canonical(dir.path()).string() + "\n");
}

TEST(SubprocessTest, MaxOutputTruncatesButKeepsDraining) {
  RunOptions options;
  options.max_output = 1000;
  auto r = sh("head -c 5000000 /dev/zero; printf abc >&2", options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.success());  // the child was not blocked by the cut
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->stdout_data.size(), 1000u);
  EXPECT_EQ(r->stderr_data, "abc");

  options.max_output = 3;
  r = sh("printf abc", options);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->stdout_data, "abc");
}

TEST(SubprocessTest, CallbacksStreamInsteadOfCollecting) {
  std::string out;
  std::string err;
  RunOptions options;
  options.on_stdout = [&](std::string_view c) { out.append(c); };
  options.on_stderr = [&](std::string_view c) { err.append(c); };
  auto r = sh("for i in 1 2 3; do echo $i; echo e$i >&2; done", options);
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "1\n2\n3\n");
  EXPECT_EQ(err, "e1\ne2\ne3\n");
  EXPECT_TRUE(r->stdout_data.empty());
  EXPECT_TRUE(r->stderr_data.empty());
}

TEST(SubprocessTest, APauseInTheOutputIsReported) {
  // The child writes, pauses for half a minute, and would write again; the
  // pause is reported while it lasts (here the caller then stops the child).
  std::string err;
  int pauses = 0;
  std::stop_source stop;
  RunOptions options;
  options.stop = stop.get_token();
  options.on_stderr = [&](std::string_view c) { err.append(c); };
  options.quiet_after = 100ms;
  options.on_quiet = [&] {
    ++pauses;
    if (err == "started") stop.request_stop();
  };
  auto r = sh("printf started >&2; sleep 30; printf more >&2", options);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(err, "started");
  EXPECT_GE(pauses, 1);
}

TEST(SubprocessTest, DiscardedOutputDoesNotWaitForWhatTheChildStarted) {
  RunOptions options;
  options.discard_output = true;
  options.timeout = 20s;
  auto start = Clock::now();
  // The background sleep keeps the child's stdout open after the child ends.
  auto r = sh("sleep 3 & echo gone", options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(r->status.success());
  EXPECT_TRUE(r->stdout_data.empty());
}

TEST(SubprocessTest, NoFdLeakAndNoZombie) {
  // Warm up whatever the library opens once.
  ASSERT_TRUE(Subprocess::run({"true"}));
  const size_t before = open_fd_count();
  RunOptions input;
  input.input = "x";
  RunOptions timed;
  timed.timeout = 50ms;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(sh("echo out; echo err >&2"));
    ASSERT_TRUE(Subprocess::run({"cat"}, input));
    ASSERT_TRUE(Subprocess::run({"sleep", "5"}, timed));
    ASSERT_FALSE(Subprocess::run({"qlix-no-such-program-here"}));
    SpawnOptions piped;
    piped.pipe_stdin = true;
    auto child = Subprocess::spawn({"sleep", "5"}, piped);
    ASSERT_TRUE(child);
  }
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_TRUE(zombie_children().empty());

  // The child sees only its three standard descriptors.
  auto r = sh("ls /proc/self/fd | wc -l");
  ASSERT_TRUE(r);
  EXPECT_EQ(trim(r->stdout_data), "4");  // 0, 1, 2 and the one ls opens to list
}

TEST(SubprocessTest, SpawnedChildStreamsAndIsReaped) {
  SpawnOptions piped;
  piped.pipe_stdin = true;
  auto child = Subprocess::spawn({"cat"}, piped);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_GE(child->stdin_fd(), 0);
  ASSERT_GE(child->stdout_fd(), 0);
  ASSERT_EQ(write(child->stdin_fd(), "ping\n", 5), 5);
  char buf[16];
  ASSERT_EQ(read(child->stdout_fd(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "ping\n");
  EXPECT_FALSE(child->try_wait());
  child->close_stdin();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exited 0");
  auto again = child->wait();  // the same status, not a second waitpid
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 0);

  // An ended child stays a zombie until try_wait reaps it.
  auto quick = Subprocess::spawn({"true"});
  ASSERT_TRUE(quick);
  auto until = Clock::now() + 5s;
  while (!zombie_children().contains(quick->pid()) && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(zombie_children().contains(quick->pid()));
  auto quick_status = quick->try_wait();
  ASSERT_TRUE(quick_status);
  EXPECT_EQ(quick_status->code, 0);
  EXPECT_FALSE(zombie_children().contains(quick->pid()));

  // A timed wait kills; a stop-token wait kills; the destructor kills.
  auto sleeper = Subprocess::spawn({"sleep", "30"});
  ASSERT_TRUE(sleeper);
  auto start = Clock::now();
  status = sleeper->wait({}, 200ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_LT(Clock::now() - start, 5s);

  std::stop_source source;
  sleeper = Subprocess::spawn({"sleep", "30"});
  ASSERT_TRUE(sleeper);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  status = sleeper->wait(source.get_token());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);

  int pid = 0;
  {
    auto dropped = Subprocess::spawn({"sleep", "30"});
    ASSERT_TRUE(dropped);
    pid = dropped->pid();
    Child moved = std::move(*dropped);  // ownership moves with the object
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(zombie_children().empty());
}

// Many threads starting children at once, all through the one starting
// thread: each gets its own input back and its own status, a time-out ends
// only its own child, no child sees a descriptor of another's start, and
// nothing is left open or unreaped afterwards.
TEST(SubprocessTest, ManyConcurrentStartsStayApart) {
  ASSERT_TRUE(Subprocess::run({"true"}));
  const size_t before = open_fd_count();
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::atomic<int> wrong{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string tag = std::to_string(t) + "." + std::to_string(i);
        RunOptions options;
        options.input = tag;
        auto r = Subprocess::run({"/bin/sh", "-c", "cat; echo; ls /proc/self/fd | wc -l; exit " + std::to_string(i % 7)},
                                 options);
        if (!r || r->status.code != i % 7 || trim(r->stdout_data) != tag + "\n4") {
          ++wrong;
          failures[static_cast<size_t>(t)] = r ? r->status.describe() + " [" + r->stdout_data + "]" : r.error().message();
        }
        if (i % 5 == 0) {
          RunOptions timed;
          timed.timeout = 20ms;
          auto slow = Subprocess::run({"sleep", "30"}, timed);
          if (!slow || !slow->timed_out || slow->status.signal != SIGKILL) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << [&] {
    std::string all;
    for (const std::string& f : failures) all += f + "; ";
    return all;
  }();
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_TRUE(zombie_children().empty());
}

// A program killed with SIGKILL takes its children with it: one started by
// `spawn` from a thread that has ended since (the parent-death signal is
// tied to the starting thread), and one that `run` is waiting for.
TEST(SubprocessTest, ChildrenEndWhenTheProgramIsKilled) {
  TempDir tmp;
  const fs::path run_pid_file = tmp.path() / "run.pid";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(fds[0]);
    int spawned = -1;
    std::thread([&] {
      auto child = Subprocess::spawn({"sleep", "60"});
      if (!child) ::_exit(3);
      spawned = child->pid();
      new Child(std::move(*child));  // kept running: nobody ends it but us dying
    }).join();
    std::thread([&] {
      (void)Subprocess::run({"/bin/sh", "-c", "echo $$ > '" + run_pid_file.string() + "'; exec sleep 60"});
    }).detach();
    if (::write(fds[1], &spawned, sizeof spawned) != sizeof spawned) ::_exit(4);
    while (true) ::pause();
  }
  ::close(fds[1]);
  int spawned = -1;
  ASSERT_EQ(::read(fds[0], &spawned, sizeof spawned), static_cast<ssize_t>(sizeof spawned));
  ::close(fds[0]);
  int run_child = -1;
  for (auto end = Clock::now() + 30s; Clock::now() < end && run_child <= 0;) {
    std::ifstream in(run_pid_file);
    if (!(in >> run_child)) run_child = -1;
    if (run_child <= 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(run_child, 0);
  // The thread that started it has ended, the child has not.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(process_gone(spawned));

  ASSERT_EQ(::kill(program, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(wait_gone(spawned, 30s)) << "the spawned child outlived the program";
  EXPECT_TRUE(wait_gone(run_child, 30s)) << "the child of run outlived the program";
  for (int pid : {spawned, run_child}) {
    if (!process_gone(pid)) ::kill(pid, SIGKILL);
  }
}

// The clean-up of a hurried exit: a running child (with what it started in
// its group) is killed and reaped, a registered temporary folder removed; a
// reaped child and an unregistered path are left alone.
TEST(ExitCleanup, KillsRegisteredChildrenAndRemovesRegisteredPaths) {
  const fs::path dir = fs::temp_directory_path() / ("qlix-exit-cleanup-" + std::to_string(::getpid()));
  fs::create_directories(dir / "staging");
  std::ofstream(dir / "staging" / "partial") << "half a file";
  std::ofstream(dir / "kept") << "ours to keep";

  auto running = Subprocess::spawn({"sh", "-c", "sleep 60 & wait"});
  ASSERT_TRUE(running) << running.error().message();
  auto finished = Subprocess::spawn({"true"});
  ASSERT_TRUE(finished);
  ASSERT_TRUE(finished->wait());
  {
    ExitPathGuard staging(dir / "staging");
    ExitPathGuard gone(dir / "kept");
  }  // guards ended: nothing registered any more
  register_exit_path(dir / "staging");
  run_exit_cleanup();
  unregister_exit_path(dir / "staging");

  EXPECT_FALSE(fs::exists(dir / "staging"));
  EXPECT_TRUE(fs::exists(dir / "kept"));
  // Reaped by the clean-up: the owner finds nothing left to wait for.
  EXPECT_EQ(::kill(running->pid(), 0), -1);
  fs::remove_all(dir);
}


// A process forked from ours while other threads are starting children
// can start its own (nothing it needs is left held by a thread it does
// not have), and its hurried exit leaves our children and files alone.
TEST(ExitCleanup, AProcessForkedFromOursStartsItsOwnChildrenAndLeavesOurs) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's allocator takes no lock around a fork: a child
  // forked while another thread allocates inherits that allocator's lock
  // held and hangs at its first allocation, whatever our code does.
  GTEST_SKIP() << "the sanitizer's allocator is not safe to fork from several threads";
#endif
  TempDir tmp;
  const fs::path ours = tmp.path() / "ours";
  fs::create_directories(ours);
  ExitPathGuard guard(ours);
  auto sleeper = Subprocess::spawn({"sleep", "60"});
  ASSERT_TRUE(sleeper);
  std::atomic<bool> stop{false};
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&] {
      while (!stop) (void)Subprocess::run({"true"});
    });
  }
  int failed = 0;
  int hung = 0;
  for (int i = 0; i < 150 && hung == 0; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto r = Subprocess::run({"/bin/echo", "hi"});
      run_exit_cleanup();
      ::_exit(r && r->stdout_data == "hi\n" ? 0 : 1);
    }
    int status = 0;
    pid_t got = 0;
    for (auto end = Clock::now() + 30s; got == 0 && Clock::now() < end;) {
      got = ::waitpid(pid, &status, WNOHANG);
      if (got == 0) std::this_thread::sleep_for(2ms);
    }
    if (got != pid) {
      ++hung;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop = true;
  for (auto& t : starters) t.join();
  EXPECT_EQ(hung, 0) << "a forked process hung starting a child";
  EXPECT_EQ(failed, 0);
  EXPECT_FALSE(process_gone(sleeper->pid())) << "a forked process's clean-up killed our child";
  EXPECT_TRUE(fs::exists(ours)) << "a forked process's clean-up removed our folder";
}

}  // namespace
}  // namespace qlix_lib::utils
