#include "utils/subprocess.h"

#include "utils/exit_cleanup.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <string_view>
#include <utility>

namespace qlix_lib::utils {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a wait sleeps between checks when the kernel cannot wake it
// (no pidfd or no eventfd).
constexpr int kFallbackTickMs = 50;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Makes a stop request wake a poll(): the eventfd becomes readable.
class StopWake {
 public:
  explicit StopWake(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd_.valid()) callback_.emplace(stop, Notify{fd_.get()});
  }
  // -1 when the stop cannot be waited for by poll (then check by ticks).
  int fd() const { return fd_.get(); }

 private:
  struct Notify {
    int fd;
    void operator()() const noexcept {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  };
  UniqueFd fd_;
  std::optional<std::stop_callback<Notify>> callback_;  // destroyed before fd_
};

ExitStatus to_status(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

// A descriptor that becomes readable when the child ends (-1 without kernel
// support; callers then poll by ticks). The header of this call lacks C
// linkage in our C library, so it goes through syscall().
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

IoError errno_error(int err) { return IoError(std::error_code(err, std::system_category())); }

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Milliseconds until `deadline` (rounded up, at least 0), combined with a cap.
int poll_timeout(std::optional<Clock::time_point> deadline, int cap) {
  int ms = cap;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left < 0) left = 0;
    if (ms < 0 || left < ms) ms = static_cast<int>(std::min<long long>(left, 1 << 30));
  }
  return ms;
}

// A write that reports EPIPE instead of raising SIGPIPE: the signal is blocked
// for this thread around the write and a SIGPIPE it caused is taken back.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set;
  sigset_t old;
  sigset_t pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

std::optional<fs::path> find_on_path(const std::string& program, std::string_view path_list) {
  if (program.empty()) return std::nullopt;
  auto is_executable_file = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return fs::path(program);
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string_view dir = path_list.substr(start, end - start);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

enum class Stdio { Null, Pipe, Inherit, File };

struct SpawnRequest {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  const std::optional<fs::path>* cwd = nullptr;
  const std::map<std::string, std::optional<std::string>>* env = nullptr;
  const std::optional<fs::path>* output_file = nullptr;  // for Stdio::File
  bool new_session = false;
  bool same_group = false;  // stay in our process group
  // A background job that may outlive us; every other child ends with us.
  bool detached = false;
};

// RAII for the posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exited " + std::to_string(*code);
  if (signal) return "killed by signal " + std::to_string(*signal);
  return "unknown status";
}

std::string SubprocessError::message() const {
  switch (kind_) {
    case Kind::NotFound: return program_ + " not found";
    case Kind::SpawnFailed: return "failed to start " + program_ + ": " + io_.message();
    case Kind::WaitFailed: return "failed to wait for " + program_ + ": " + io_.message();
  }
  return "failed to run " + program_;
}

// ---- Child ----

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      in_fd_(std::exchange(o.in_fd_, -1)),
      reaped_(std::exchange(o.reaped_, false)),
      status_(o.status_),
      program_(std::move(o.program_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old(std::move(*this));  // ends what this held
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    in_fd_ = std::exchange(o.in_fd_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    status_ = o.status_;
    program_ = std::move(o.program_);
  }
  return *this;
}

Child::~Child() {
  for (int* fd : {&in_fd_, &out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  kill();
}

void Child::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

std::optional<ExitStatus> Child::try_wait() {
  if (reaped_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  // An error means the child is not ours to wait for any more (someone else
  // reaped it): the status stays unknown and the pid must not be signalled.
  mark_reaped();
  status_ = r == pid_ ? to_status(wstatus) : ExitStatus{};
  return status_;
}

void Child::adopt(int pid, std::string program) {
  pid_ = pid;
  program_ = std::move(program);
  register_exit_child(pid);
}

void Child::mark_reaped() {
  if (!reaped_ && pid_ > 0) unregister_exit_child(pid_);
  reaped_ = true;
}

void Child::signal(int sig) {
  if (pid_ <= 0 || reaped_) return;
  // Unreaped, the pid (and so the group id) cannot have been reused.
  if (::killpg(pid_, sig) != 0) ::kill(pid_, sig);
}

void Child::kill() {
  if (pid_ <= 0 || reaped_) return;
  signal(SIGKILL);
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, 0);
  } while (r < 0 && errno == EINTR);
  mark_reaped();
  status_ = r == pid_ ? to_status(wstatus) : ExitStatus{std::nullopt, SIGKILL};
}

Expected<ExitStatus, SubprocessError> Child::wait(std::stop_token stop,
                                                  std::optional<std::chrono::milliseconds> timeout) {
  if (reaped_) return status_;
  if (pid_ <= 0) return unexpected(SubprocessError(SubprocessError::Kind::WaitFailed, program_, errno_error(ECHILD)));
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  UniqueFd pidfd(open_pidfd(pid_));
  StopWake wake(stop);
  while (true) {
    int wstatus = 0;
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      mark_reaped();
      status_ = to_status(wstatus);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      mark_reaped();  // not ours any more; never signal that pid again
      return unexpected(SubprocessError(SubprocessError::Kind::WaitFailed, program_, IoError::last()));
    }
    if (stop.stop_requested() || (deadline && Clock::now() >= *deadline)) {
      kill();
      return status_;
    }
    pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const bool need_tick = !pidfd.valid() || (stop.stop_possible() && wake.fd() < 0);
    ::poll(fds, 2, poll_timeout(deadline, need_tick ? kFallbackTickMs : -1));
  }
}

// ---- Subprocess ----

std::optional<fs::path> Subprocess::find_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  return find_on_path(program, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
}

namespace {

// A started child: its pid and our ends of its pipes.
struct Started {
  pid_t pid = -1;
  UniqueFd in, out, err;
};

// ---- children that end with us ----
//
// A child we wait for or stream from must not outlive the program, however
// the program ends (SIGKILL included): it gets PR_SET_PDEATHSIG. That signal
// fires when the thread that started the child ends, not the process, so
// every such child is started by one thread that lives as long as the
// process. posix_spawn has no step for the setting, so the start is a fork
// whose child does only async-signal-safe calls, all its data prepared
// before the fork.

// What the forked child does, prepared beforehand.
struct ChildPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};  // put on 0..2 (all above 2), -1: leave as is
  const char* cwd = nullptr;
  bool new_session = false;
  bool same_group = false;  // stay in our process group (a shared console)
  int report_fd = -1;  // close-on-exec: errno of a failed step, else closed by exec
  pid_t parent = -1;
};

[[noreturn]] void child_fail(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (plan.new_session) {
    ::setsid();
  } else if (!plan.same_group) {
    ::setpgid(0, 0);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.report_fd, errno);
  // The program may have ended before the setting took hold.
  if (::getppid() != plan.parent) ::_exit(127);
  for (int i = 0; i < 3; ++i) {
    if (plan.stdio[i] >= 0 && ::dup2(plan.stdio[i], i) < 0) child_fail(plan.report_fd, errno);
  }
  // Nothing of ours beyond 0-2 reaches the program (ours are close-on-exec
  // already; this covers a library's that are not).
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    const long limit = std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 16);
    for (int fd = 3; fd < limit; ++fd) {
      if (fd != plan.report_fd) ::close(fd);
    }
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(plan.report_fd, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.exe, plan.argv, plan.envp);
  child_fail(plan.report_fd, errno);
}

// The thread that starts every child that ends with us. Never destroyed:
// it serves until the process ends.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = nullptr;
    // A fork waits until no thread is looking the launcher up, so that a
    // process forked from ours can find (make) its own.
    static std::mutex* const mu = [] {
      static std::mutex m;
      ::pthread_atfork([] { m.lock(); }, [] { m.unlock(); }, [] { m.unlock(); });
      return &m;
    }();
    std::lock_guard lock(*mu);
    // A process forked from ours (not through here) has no launcher thread.
    if (launcher == nullptr || launcher->owner_ != ::getpid()) launcher = new Launcher;
    return *launcher;
  }

  // The child's pid, or the errno of the failed start.
  Expected<pid_t, int> launch(const ChildPlan& plan) {
    Job job{&plan};
    {
      std::unique_lock lock(mu_);
      jobs_.push_back(&job);
      cv_.notify_all();
      cv_.wait(lock, [&] { return job.done; });
    }
    if (job.err != 0) return unexpected(job.err);
    return job.pid;
  }

 private:
  struct Job {
    const ChildPlan* plan;
    pid_t pid = -1;
    int err = 0;
    bool done = false;
  };

  Launcher() {
    // The thread takes no signal: they go to the threads that wait for them.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { serve(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void serve() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      start(*job);
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  static void start(Job& job) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      job.err = errno;
      return;
    }
    ChildPlan plan = *job.plan;
    plan.report_fd = report[1];
    plan.parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    const int fork_err = errno;
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      job.err = fork_err;
      return;
    }
    // Also here, so that a signal to the group right away reaches it.
    if (!plan.new_session && !plan.same_group) ::setpgid(pid, pid);
    int child_err = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      job.err = child_err != 0 ? child_err : EIO;
      return;
    }
    job.pid = pid;
  }

  const pid_t owner_ = ::getpid();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
};

// A descriptor of ours at 3 or above (close-on-exec), so that putting the
// three on 0..2 in the child never overwrites one before it is used.
Expected<UniqueFd, int> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return unexpected(errno);
  return UniqueFd(moved);
}

Expected<pid_t, SubprocessError> launch_attached(const fs::path& exe, char* const* argv, char* const* envp,
                                                 const Stdio (&modes)[3], UniqueFd (&theirs)[3],
                                                 const SpawnRequest& req, const std::string& program) {
  using Kind = SubprocessError::Kind;
  auto failed = [&](int err) { return unexpected(SubprocessError(Kind::SpawnFailed, program, errno_error(err))); };
  UniqueFd held[3];
  ChildPlan plan;
  for (int i = 0; i < 3; ++i) {
    UniqueFd fd;
    if (modes[i] == Stdio::Pipe) {
      fd = std::move(theirs[i]);
    } else if (modes[i] == Stdio::Null) {
      fd = UniqueFd(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!fd.valid()) return failed(errno);
    } else if (modes[i] == Stdio::File && i == 1) {
      fd = UniqueFd(::open((*req.output_file)->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      if (!fd.valid()) return failed(errno);
    } else if (modes[i] == Stdio::File && i == 2) {
      plan.stdio[2] = plan.stdio[1];
      continue;
    } else {
      continue;  // inherited
    }
    auto moved = above_stdio(std::move(fd));
    if (!moved) return failed(moved.error());
    held[i] = std::move(*moved);
    plan.stdio[i] = held[i].get();
  }
  plan.exe = exe.c_str();
  plan.argv = argv;
  plan.envp = envp;
  plan.cwd = *req.cwd ? (*req.cwd)->c_str() : nullptr;
  plan.new_session = req.new_session;
  plan.same_group = req.same_group;
  auto pid = Launcher::instance().launch(plan);
  if (!pid) return unexpected(SubprocessError(pid.error() == ENOENT ? Kind::NotFound : Kind::SpawnFailed, program,
                                              errno_error(pid.error())));
  return *pid;
}

// A background job, which may outlive us: started by posix_spawn from
// whichever thread asks.
Expected<pid_t, SubprocessError> launch_detached(const fs::path& exe, char* const* argv, char* const* envp,
                                                 const Stdio (&modes)[3], const UniqueFd (&theirs)[3],
                                                 const SpawnRequest& req, const std::string& program) {
  using Kind = SubprocessError::Kind;
  SpawnSetup setup;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&setup.actions, theirs[i].get(), i);
    } else if (modes[i] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[i] == Stdio::File && i == 1) {
      posix_spawn_file_actions_addopen(&setup.actions, 1, (*req.output_file)->c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
    } else if (modes[i] == Stdio::File && i == 2) {
      posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (*req.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, (*req.cwd)->c_str());

  // Own process group (so a kill reaches what it starts), no blocked signals
  // and default dispositions whatever ours are.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  // A new session is a new process group too, and leaves our terminal.
  const short group_flag = req.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&setup.attr, group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!req.new_session) posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argv, envp);
  if (rc != 0)
    return unexpected(SubprocessError(rc == ENOENT ? Kind::NotFound : Kind::SpawnFailed, program, errno_error(rc)));
  return pid;
}

Expected<Started, SubprocessError> start_child(const std::vector<std::string>& argv, const SpawnRequest& req) {
  using Kind = SubprocessError::Kind;
  if (argv.empty()) return unexpected(SubprocessError(Kind::SpawnFailed, "", errno_error(EINVAL)));
  const std::string& program = argv[0];

  // The program is looked up on the PATH the child will see.
  std::string path_list;
  if (auto it = req.env->find("PATH"); it != req.env->end()) {
    path_list = it->second.value_or("");
  } else if (const char* p = std::getenv("PATH")) {
    path_list = p;
  } else {
    path_list = "/usr/local/bin:/usr/bin:/bin";
  }
  fs::path exe = program;
  if (program.find('/') == std::string::npos) {
    auto found = find_on_path(program, path_list);
    if (!found) return unexpected(SubprocessError(Kind::NotFound, program, errno_error(ENOENT)));
    exe = *found;
  }

  // posix_spawn reports a bad working directory as ENOENT, which would read
  // as a missing program; check it first.
  if (*req.cwd) {
    std::error_code ec;
    if (!fs::is_directory(**req.cwd, ec)) {
      int err = ec ? ec.value() : ENOTDIR;
      return unexpected(SubprocessError(Kind::SpawnFailed, program,
                                        IoError(errno_error(err).code(), "working directory `" + (*req.cwd)->string() +
                                                                             "`: " + errno_error(err).message())));
    }
  }

  UniqueFd ours[3];    // stdin write end, stdout read end, stderr read end
  UniqueFd theirs[3];  // the child's ends
  const Stdio modes[3] = {req.in, req.out, req.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(SubprocessError(Kind::SpawnFailed, program, IoError::last()));
    UniqueFd r(fds[0]);
    UniqueFd w(fds[1]);
    ours[i] = i == 0 ? std::move(w) : std::move(r);
    theirs[i] = i == 0 ? std::move(r) : std::move(w);
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!req.env->empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string name(entry.substr(0, entry.find('=')));
      if (!req.env->contains(name)) env_storage.emplace_back(entry);
    }
    for (const auto& [name, value] : *req.env) {
      if (value) env_storage.push_back(name + "=" + *value);
    }
    for (std::string& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  auto pid = req.detached ? launch_detached(exe, args.data(), env, modes, theirs, req, program)
                          : launch_attached(exe, args.data(), env, modes, theirs, req, program);
  if (!pid) return unexpected(pid.error());

  Started started;
  started.pid = *pid;
  started.in = std::move(ours[0]);
  started.out = std::move(ours[1]);
  started.err = std::move(ours[2]);
  return started;
}

}  // namespace

Expected<Child, SubprocessError> Subprocess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  SpawnRequest req;
  req.in = options.share_console ? Stdio::Inherit : options.pipe_stdin ? Stdio::Pipe : Stdio::Null;
  req.same_group = options.share_console;
  req.out = options.pipe_stdout ? Stdio::Pipe : Stdio::Inherit;
  req.err = options.pipe_stderr ? Stdio::Pipe : Stdio::Inherit;
  if (options.output_file) {
    req.out = Stdio::File;
    req.err = Stdio::File;
    req.output_file = &options.output_file;
  }
  req.cwd = &options.cwd;
  req.env = &options.env;
  auto started = start_child(argv, req);
  if (!started) return unexpected(started.error());
  Child child;
  child.adopt(started->pid, argv[0]);
  child.in_fd_ = started->in.release();
  child.out_fd_ = started->out.release();
  child.err_fd_ = started->err.release();
  return child;
}

Expected<int, SubprocessError> Subprocess::spawn_detached(const std::vector<std::string>& argv,
                                                          const SpawnOptions& options) {
  SpawnRequest req;
  req.in = Stdio::Null;
  req.out = options.pipe_stdout ? Stdio::Null : Stdio::Inherit;
  req.err = options.pipe_stderr ? Stdio::Null : Stdio::Inherit;
  req.cwd = &options.cwd;
  req.env = &options.env;
  req.new_session = options.new_session;
  req.detached = true;
  auto started = start_child(argv, req);
  if (!started) return unexpected(started.error());
  return static_cast<int>(started->pid);
}

Expected<RunResult, SubprocessError> Subprocess::run(const std::vector<std::string>& argv, const RunOptions& options) {
  const std::stop_token& stop = options.stop;
  SpawnRequest req;
  req.in = options.inherit_stdin ? Stdio::Inherit : options.input ? Stdio::Pipe : Stdio::Null;
  req.out = options.discard_output ? Stdio::Null : Stdio::Pipe;
  req.err = req.out;
  req.cwd = &options.cwd;
  req.env = &options.env;
  auto started = start_child(argv, req);
  if (!started) return unexpected(started.error());
  Child child;  // kills and reaps on every early way out
  child.adopt(started->pid, argv[0]);
  UniqueFd in = std::move(started->in);
  UniqueFd out = std::move(started->out);
  UniqueFd err = std::move(started->err);

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  for (const UniqueFd* fd : {&in, &out, &err}) {
    if (fd->valid()) set_nonblocking(fd->get());
  }
  UniqueFd pidfd(open_pidfd(child.pid_));
  StopWake wake(stop);

  RunResult result;
  std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  if (input.empty()) in.reset();

  // When the caller is next told of a pause in the output (none pending
  // while `quiet` is absent).
  const bool wants_quiet = options.quiet_after && options.on_quiet;
  std::optional<Clock::time_point> quiet;
  if (wants_quiet) quiet = Clock::now() + *options.quiet_after;

  auto deliver = [&](bool is_stdout, std::string_view chunk) {
    if (wants_quiet) quiet = Clock::now() + *options.quiet_after;
    const auto& callback = is_stdout ? options.on_stdout : options.on_stderr;
    if (callback) {
      callback(chunk);
      return;
    }
    std::string& sink = is_stdout ? result.stdout_data : result.stderr_data;
    size_t room = options.max_output > sink.size() ? options.max_output - sink.size() : 0;
    if (chunk.size() > room) result.truncated = true;
    sink.append(chunk.substr(0, room));
  };

  std::string buffer(64 * 1024, '\0');
  auto drain = [&](UniqueFd& fd, bool is_stdout) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      deliver(is_stdout, std::string_view(buffer.data(), static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      fd.reset();
    }
  };

  while (true) {
    if (!child.reaped_ && child.try_wait() && in.valid()) in.reset();  // nobody left to feed
    if (child.reaped_ && !out.valid() && !err.valid()) break;
    if (stop.stop_requested()) {
      result.stopped = true;
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      result.timed_out = true;
      break;
    }

    pollfd fds[5] = {
        {out.get(), POLLIN, 0},
        {err.get(), POLLIN, 0},
        {in.get(), POLLOUT, 0},
        {wake.fd(), POLLIN, 0},
        {child.reaped_ ? -1 : pidfd.get(), POLLIN, 0},
    };
    const bool need_tick = (!child.reaped_ && !pidfd.valid()) || (stop.stop_possible() && wake.fd() < 0);
    int timeout_ms = poll_timeout(deadline, need_tick ? kFallbackTickMs : -1);
    if (quiet) {
      const int until_quiet = poll_timeout(quiet, -1);
      if (timeout_ms < 0 || until_quiet < timeout_ms) timeout_ms = until_quiet;
    }
    int ready = ::poll(fds, 5, timeout_ms);
    if (ready < 0) continue;  // EINTR
    if (fds[0].revents != 0) drain(out, true);
    if (fds[1].revents != 0) drain(err, false);
    if (quiet && Clock::now() >= *quiet) {
      quiet.reset();
      options.on_quiet();
    }
    if (fds[2].revents != 0) {
      ssize_t n = write_no_sigpipe(in.get(), input.data(), input.size());
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
        if (input.empty()) in.reset();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        in.reset();  // EPIPE: the child stopped reading
      }
    }
  }

  if (result.stopped || result.timed_out) {
    if (!child.reaped_) {
      child.kill();
    } else if (out.valid() || err.valid()) {
      ::killpg(child.pid_, SIGKILL);  // what it started still holds the pipes
    }
  }
  if (!child.status_.code && !child.status_.signal) {
    return unexpected(SubprocessError(SubprocessError::Kind::WaitFailed, argv[0], errno_error(ECHILD)));
  }
  result.status = child.status_;
  return result;
}

}  // namespace qlix_lib::utils
