#include "utils/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "utils/exit_cleanup.h"

namespace qlix_lib::utils {

namespace {

std::atomic<Runtime*> g_current{nullptr};

// The runtime whose worker this thread is (nullptr elsewhere).
thread_local const Runtime* t_worker_of = nullptr;

// The token of the innermost StopScope of this thread.
thread_local std::stop_token t_ambient_stop;

// How long queued jobs may wait with no job starting before a worker is added.
constexpr auto kStarvationDelay = std::chrono::milliseconds(10);

// The signal handler's side of the interrupt watcher: a pipe written from the
// handler (async-signal-safe) and read by the watcher thread.
int g_signal_pipe[2] = {-1, -1};
std::atomic<int> g_signal_count{0};
// The first interrupting signal (0: none yet).
std::atomic<int> g_first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr char kSignalByte = 's';
constexpr char kQuitByte = 'q';

// The first signal asks the watcher to request stop; the second asks it to
// end the process after the exit clean-up; a third (the clean-up stuck)
// ends it at once.
extern "C" void on_interrupt(int sig) {
  int none = 0;
  g_first_signal.compare_exchange_strong(none, sig);
  if (g_signal_count.fetch_add(1) >= 2) _exit(128 + g_first_signal.load());
  const int saved = errno;
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &kSignalByte, 1);
  errno = saved;
}

}  // namespace

Runtime::Runtime(size_t workers) {
  target_ = workers == 0 ? std::max(1u, std::thread::hardware_concurrency()) : workers;
}

Runtime::~Runtime() {
  if (interrupt_watcher_.joinable()) {
    // Once interrupted, the process is on its way out with the signal's
    // status: a further Ctrl-C while it finishes is ignored rather than
    // killing it before that status is returned.
    struct sigaction after{};
    after.sa_handler = g_first_signal.load() != 0 ? SIG_IGN : SIG_DFL;
    sigaction(SIGINT, &after, nullptr);
    sigaction(SIGTERM, &after, nullptr);
    [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &kQuitByte, 1);
    interrupt_watcher_.join();
    close(g_signal_pipe[0]);
    close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
  stop_.request_stop();
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
  }
  cv_.notify_all();
  monitor_cv_.notify_all();
  // Jobs may still queue jobs (and so start workers) while we join.
  while (true) {
    std::vector<std::jthread> joining;
    {
      std::lock_guard lock(mu_);
      joining.swap(workers_);
    }
    if (joining.empty()) break;
    joining.clear();  // joins
  }
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::current() { return g_current.load(); }

void Runtime::set_current(Runtime* runtime) { g_current.store(runtime); }

size_t Runtime::worker_count() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void Runtime::add_worker() {
  workers_.emplace_back([this](std::stop_token st) { worker_loop(st); });
}

void Runtime::post(std::function<void()> job, bool blocking) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(job));
  // Workers start as jobs come, up to the size asked for; beyond it only
  // when a job waits for work it queued, for a job that says it blocks, or
  // (the monitor) when queued jobs starve.
  const bool nested_wait = t_worker_of == this && busy_.load() >= workers_.size();
  if (nested_wait || (queue_.size() > waiting_ && (blocking || workers_.size() < target_))) {
    try {
      add_worker();
    } catch (const std::system_error&) {
      // Out of threads: the monitor tries again.
    }
  }
  if (!monitor_.joinable() && !shutting_down_) {
    try {
      monitor_ = std::jthread([this](std::stop_token st) { monitor_loop(st); });
    } catch (const std::system_error&) {
      // Out of threads: the next job tries again.
    }
  }
  cv_.notify_one();
  if (queue_.size() == 1) monitor_cv_.notify_one();
}

void Runtime::worker_loop(std::stop_token st) {
  t_worker_of = this;
  std::unique_lock lock(mu_);
  while (true) {
    ++waiting_;
    cv_.wait(lock, st, [this] { return !queue_.empty() || shutting_down_; });
    --waiting_;
    if (queue_.empty()) return;  // shutting down, nothing left
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    busy_.fetch_add(1);
    lock.unlock();
    job();
    job = nullptr;  // release what it captured outside the lock
    busy_.fetch_sub(1);
    lock.lock();
  }
}

void Runtime::monitor_loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (!monitor_cv_.wait(lock, st, [this] { return !queue_.empty(); })) return;
    const uint64_t seen = taken_;
    monitor_cv_.wait_for(lock, st, kStarvationDelay, [] { return false; });
    if (!queue_.empty() && taken_ == seen) {
      try {
        add_worker();
      } catch (const std::system_error&) {
        // Out of threads: try again after the next delay.
      }
    }
  }
}

void Runtime::install_interrupt_handler() {
  if (interrupt_watcher_.joinable()) return;
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  g_signal_count.store(0);
  g_first_signal.store(0);
  interrupt_watcher_ = std::jthread([this] {
    char byte = 0;
    int seen = 0;
    while (true) {
      ssize_t n = read(g_signal_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kQuitByte) return;
      if (++seen == 1) {
        request_stop();
      } else {
        // The user does not wait for the orderly stop: end now, but leave
        // no child running and no temporary file behind.
        run_exit_cleanup();
        _exit(128 + g_first_signal.load());
      }
    }
  });
  struct sigaction sa{};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int Runtime::interrupt_signal() const { return interrupt_watcher_.joinable() ? g_first_signal.load() : 0; }

bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

StopScope::StopScope(std::stop_token token) : previous_(std::move(t_ambient_stop)) {
  t_ambient_stop = std::move(token);
}

StopScope::~StopScope() { t_ambient_stop = std::move(previous_); }

std::stop_token ambient_stop_token() { return t_ambient_stop; }

}  // namespace qlix_lib::utils
