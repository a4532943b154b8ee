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

// The runtime whose interrupt handler is installed (one per process, as
// the signal dispositions are).
std::atomic<Runtime*> g_interrupt_owner{nullptr};

// The runtime whose worker this thread is (nullptr elsewhere).
thread_local const Runtime* t_worker_of = nullptr;

// How long queued jobs may wait with no job starting before a worker is added.
constexpr auto kStarvationDelay = std::chrono::milliseconds(10);

// The signal handler's side of the interrupt watcher: a pipe written from the
// handler (async-signal-safe) and read by the watcher thread.
int g_signal_pipe[2] = {-1, -1};
std::atomic<int> g_signal_count{0};
// The first interrupting signal (0: none yet).
std::atomic<int> g_first_signal{0};
// Set once a watcher thread reads the pipe.
std::atomic<bool> g_watched{false};
// Set by the first signal, for waits that took no token.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr char kSignalByte = 's';
constexpr char kQuitByte = 'q';

// The first signal asks the watcher to request stop; the second asks it to
// end the process after the exit clean-up; a third (the clean-up stuck)
// ends it at once. With no watcher yet, nothing waits for the stop and
// nothing is registered for clean-up: the first signal marks the process
// interrupted, the second ends it.
extern "C" void on_interrupt(int sig) {
  int none = 0;
  g_first_signal.compare_exchange_strong(none, sig);
  g_interrupted.store(true);
  const int count = g_signal_count.fetch_add(1);
  if (count >= 2) _exit(128 + g_first_signal.load());
  if (!g_watched.load()) {
    if (count >= 1) _exit(128 + g_first_signal.load());
    return;
  }
  const int saved = errno;
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &kSignalByte, 1);
  errno = saved;
}

}  // namespace

Runtime::Runtime(size_t workers) {
  // 0: counted when the first job comes (a command that queues none does
  // not ask the system how many cores it has).
  target_ = workers;
}

Runtime::~Runtime() {
  Runtime* self = this;
  g_interrupt_owner.compare_exchange_strong(self, nullptr);
  if (handler_installed_) {
    // Once interrupted, the process is on its way out with the signal's
    // status: a further Ctrl-C while it finishes is ignored rather than
    // killing it before that status is returned.
    struct sigaction after {};
    after.sa_handler = g_first_signal.load() != 0 ? SIG_IGN : SIG_DFL;
    sigaction(SIGINT, &after, nullptr);
    sigaction(SIGTERM, &after, nullptr);
    std::lock_guard lock(watcher_mu_);
    if (interrupt_watcher_.joinable()) {
      [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &kQuitByte, 1);
      interrupt_watcher_.join();
    }
    g_watched.store(false);
    g_interrupted.store(false);
    if (g_signal_pipe[0] >= 0) {
      close(g_signal_pipe[0]);
      close(g_signal_pipe[1]);
      g_signal_pipe[0] = g_signal_pipe[1] = -1;
    }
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
}

size_t Runtime::worker_count() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void Runtime::add_worker() {
  workers_.emplace_back([this](std::stop_token st) { worker_loop(st); });
}

void Runtime::post(std::function<void()> job, bool blocking) {
  // A queued job may wait for a stop: the signals go to the watcher now.
  start_watcher();
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(job));
  // Workers start as jobs come, up to the size asked for; beyond it only
  // when a job waits for work it queued, for a job that says it blocks, or
  // (the monitor) when queued jobs starve.
  if (target_ == 0) target_ = std::max(1u, std::thread::hardware_concurrency());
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
  if (handler_installed_) return;
  g_signal_count.store(0);
  g_first_signal.store(0);
  g_interrupted.store(false);
  handler_installed_ = true;
  g_interrupt_owner.store(this);
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void Runtime::start_watcher() const {
  if (!handler_installed_) return;
  std::lock_guard lock(watcher_mu_);
  if (interrupt_watcher_.joinable()) return;
  // The pipe from the handler to the watcher, made with the watcher.
  if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  auto* self = const_cast<Runtime*>(this);
  try {
    interrupt_watcher_ = std::jthread([self] {
      // Signals that came before the watcher count as if it had read them.
      bool stopped = false;
      while (true) {
        const int count = g_signal_count.load();
        if (count >= 1 && !stopped) {
          stopped = true;
          self->request_stop();
        }
        if (count >= 2) {
          // The user does not wait for the orderly stop: end now, but leave
          // no child running and no temporary file behind.
          run_exit_cleanup();
          _exit(128 + g_first_signal.load());
        }
        char byte = 0;
        ssize_t n = read(g_signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kQuitByte) return;
      }
    });
  } catch (const std::system_error&) {
    return;  // out of threads: signals keep their synchronous handling
  }
  // From here on the handler writes to the pipe; one that ran just before
  // has been counted, and the thread sees its count on its first pass.
  g_watched.store(true);
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &kSignalByte, 1);
}

std::stop_token Runtime::stop_token() const {
  start_watcher();
  return stop_.get_token();
}

bool Runtime::watching_interrupts() const {
  std::lock_guard lock(watcher_mu_);
  return interrupt_watcher_.joinable();
}

void Runtime::watch_interrupts() {
  if (Runtime* rt = g_interrupt_owner.load()) rt->start_watcher();
}

int Runtime::interrupt_signal() const { return handler_installed_ ? g_first_signal.load() : 0; }

bool interrupted() { return g_interrupted.load(); }

bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::stop_token StopOrigin::token() const {
  if (runtime_ != nullptr) return runtime_->stop_token();
  return token_;
}

std::stop_token StopOrigin::poll_token(bool* poll_interrupted) const {
  if (poll_interrupted != nullptr) *poll_interrupted = false;
  if (runtime_ == nullptr) return token_;
  if (runtime_->watching_interrupts()) return runtime_->stop_token();
  if (poll_interrupted != nullptr) *poll_interrupted = true;
  return std::stop_token();
}

}  // namespace qlix_lib::utils
