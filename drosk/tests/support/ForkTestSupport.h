// What the fork tests share: which sanitizer the program is built with, the
// reaping of a child under a bound, a child run under an alarm, a one-shot
// event that crosses a fork, threads kept busy beside repeated forks, and
// the wait before a fork. Standard and system headers only, so that the
// tests of libraries beside drosk use it too.
//
// The wait, under the address sanitizer, lasts until every other thread of
// the process sleeps. The address sanitizer's allocator takes no part in a fork: a child forked
// while another thread is inside it (on a loaded machine, a pool thread
// still starting up, say) inherits its lock held and hangs at its first
// allocation. There the fork waits until every other thread has slept for
// a few looks in a row, so that none is inside the allocator. The wait is
// bounded: past it the fork goes ahead. Elsewhere it returns at once.
//
// Not for a fork beside a thread that runs on purpose (a loop of setters,
// say): it would only run out its bound.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

// The sanitizer options of a fork test program: its children run on after
// a fork of a threaded parent, which the race detector refuses by default,
// and end with the parent's other threads gone, whose stacks the leak
// checker cannot scan. Once in a program, at namespace scope.
#define DROSK_FORK_TEST_SANITIZER_OPTIONS()                                     \
  extern "C" const char* __tsan_default_options();                              \
  extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; } \
  extern "C" const char* __asan_default_options();                              \
  extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

// 1 where the thread sanitizer's runtime owns operator new (a program's
// replacement is not used), else 0; for #if.
#if defined(__SANITIZE_THREAD__)
#define DROSK_TEST_SANITIZER_OWNS_NEW 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DROSK_TEST_SANITIZER_OWNS_NEW 1
#endif
#endif
#ifndef DROSK_TEST_SANITIZER_OWNS_NEW
#define DROSK_TEST_SANITIZER_OWNS_NEW 0
#endif

// The replacement pair allocates with malloc and releases with free.
#if defined(__GNUC__) && !defined(__clang__)
#define DROSK_TEST_IGNORE_MISMATCHED_NEW_DELETE _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#else
#define DROSK_TEST_IGNORE_MISMATCHED_NEW_DELETE
#endif

// Replaces the program's operator new and delete with malloc and free; every
// allocation of n bytes first runs `before` and, once made at p, `made`;
// every release of p first runs `beforeRelease` (statements). Once in a
// program, at namespace scope.
#define DROSK_TEST_REPLACE_OPERATOR_NEW_AND_DELETE(before, made, beforeRelease) \
  DROSK_TEST_IGNORE_MISMATCHED_NEW_DELETE                                       \
  void* operator new(std::size_t n) {                                           \
    before;                                                                     \
    if (void* p = std::malloc(n != 0 ? n : 1)) {                                \
      made;                                                                     \
      return p;                                                                 \
    }                                                                           \
    throw std::bad_alloc();                                                     \
  }                                                                             \
  void operator delete(void* p) noexcept {                                      \
    beforeRelease;                                                              \
    std::free(p);                                                               \
  }                                                                             \
  void operator delete(void* p, std::size_t) noexcept {                         \
    beforeRelease;                                                              \
    std::free(p);                                                               \
  }
#define DROSK_TEST_REPLACE_OPERATOR_NEW(before) DROSK_TEST_REPLACE_OPERATOR_NEW_AND_DELETE(before, (void)p, (void)p)

namespace drosk::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The child's exit code, or -1 when it did not end in time (it is killed)
// or ended otherwise.
inline int reap(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How a child ended and what it wrote to standard error.
struct ChildEnd {
  int status = 0;     // its wait status, when it ended in time
  bool hung = false;  // it did not end in time and was killed
  std::string err;
  bool exitedWith(int code) const { return !hung && WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killedBy(int sig) const { return !hung && WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

inline std::string describeEnd(const ChildEnd& end) {
  if (end.hung) return "did not end in time";
  if (WIFEXITED(end.status)) return "exited with " + std::to_string(WEXITSTATUS(end.status));
  if (WIFSIGNALED(end.status)) return "killed by signal " + std::to_string(WTERMSIG(end.status));
  return "ended otherwise";
}

// Forks from the calling thread with standard error sent to a file from
// just before the fork (what the fork itself writes in the child comes
// first) to the child's end; the child runs `child` under an alarm and
// ends with _exit(0) when it returns. Not for a parent whose other threads
// write to standard error meanwhile.
template <class Fn>
ChildEnd forkCapturingStderr(Fn&& child, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) std::abort();
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  if (saved < 0 || ::dup2(::fileno(file), STDERR_FILENO) < 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(saved);
    alarm(static_cast<unsigned>(limit.count()));  // a hang ends the child
    child();
    std::_Exit(0);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + limit + std::chrono::seconds(30);
  pid_t done = 0;
  while ((done = waitpid(pid, &end.status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &end.status, 0);
    end.hung = true;
  }
  std::rewind(file);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) end.err.append(buf, n);
  std::fclose(file);
  return end;
}

// A one-shot event over a pipe, usable across a fork and, for post, from a
// signal handler.
class Event {
 public:
  Event() {
    if (pipe(fds_.data()) != 0) std::abort();
  }
  void post() noexcept {
    const char c = 1;
    const int saved = errno;
    if (write(fds_[1], &c, 1) != 1) std::abort();
    errno = saved;
  }
  bool wait(std::chrono::seconds limit = std::chrono::seconds(60)) noexcept {
    const int saved = errno;
    pollfd p{fds_[0], POLLIN, 0};
    bool ok = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1;
    char c;
    ok = ok && read(fds_[0], &c, 1) == 1;
    errno = saved;
    return ok;
  }

 private:
  std::array<int, 2> fds_{};
};

// Ends a forked child with a reason on standard error.
[[noreturn]] inline void childFails(const char* what) {
  std::fprintf(stderr, "child %d: %s\n", static_cast<int>(getpid()), what);
  std::fflush(stderr);
  std::_Exit(70);
}

// Forks from the calling thread; the child runs `child` under a bound for
// a hang and ends with _exit(0) when it returns. The parent's view: the
// child's exit code (-1 when it hung or died).
template <class Fn>
int forkAndRun(Fn&& child) {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    alarm(60);  // a hang ends the child
    child();
    std::_Exit(0);
  }
  return reap(pid, std::chrono::seconds(90));
}

// Waits for a condition that another thread brings about; a bound only
// for a hang, then the case parent ends with 3.
template <class Pred>
void awaitInParent(Pred&& pred, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "case parent: %s never happened\n", what);
      std::_Exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Threads that run `step` in a loop until stopped, counting their rounds.
class Busy {
 public:
  template <class Step>
  Busy(int threads, Step step) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, step]() mutable {
        while (!stop_.load(std::memory_order_relaxed)) {
          step();
          rounds_.fetch_add(1, std::memory_order_relaxed);
        }
      });
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Until the threads went some more rounds: each fork meets them anew.
  void awaitMore(long more) {
    const long before = rounds_.load();
    awaitInParent([&] { return rounds_.load() > before + more; }, "the busy threads' rounds");
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> rounds_{0};
  std::vector<std::thread> threads_;
};

// Forks `forks` times beside the busy threads, then stops them; the case
// parent's exit code: 0 when every child exited 0.
template <class Child>
int forkRepeatedly(Busy& busy, int forks, Child child) {
  int failed = 0;
  for (int i = 0; i < forks; ++i) {
    busy.awaitMore(50);
    const int code = forkAndRun(child);
    if (code != 0) {
      std::fprintf(stderr, "fork %d: the child ended with %d\n", i, code);
      ++failed;
    }
  }
  busy.stop();
  return failed == 0 ? 0 : 1;
}

// True when every thread of this process but the caller is asleep.
inline bool othersAsleep() {
  const auto self = static_cast<long>(::syscall(SYS_gettid));
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool asleep = true;
  while (const dirent* entry = ::readdir(tasks)) {
    const long tid = std::strtol(entry->d_name, nullptr, 10);
    if (tid <= 0 || tid == self) continue;
    std::ifstream stat("/proc/self/task/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    // A thread gone since the listing no longer counts.
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    if (line[close + 2] != 'S') {
      asleep = false;
      break;
    }
  }
  ::closedir(tasks);
  return asleep;
}

inline void letOtherThreadsSettle() {
  using namespace std::chrono_literals;
  if (!kAddressSanitizer) return;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int inARow = 0;
  while (inARow < 3 && std::chrono::steady_clock::now() < deadline) {
    inARow = othersAsleep() ? inARow + 1 : 0;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace drosk::test
