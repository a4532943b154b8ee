// The process-wide runtime: a pool of worker threads on which concurrent work
// (probes, downloads, agent requests, blocking jobs) runs.
//
// There is no coroutine framework: an "asynchronous" operation of this
// program is a blocking call, and concurrency is `Runtime::spawn`, which
// returns a `std::future`. Cancellation is a `std::stop_token` that the caller
// passes down; `Runtime::stop_token()` is requested when the runtime shuts
// down or the user interrupts (Ctrl-C) the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace qlix_lib::utils {

class Runtime {
 public:
  // Up to `workers` threads for queued jobs (0: one per processor core),
  // started as jobs come; none before the first.
  explicit Runtime(size_t workers = 0);
  // Requests stop, then joins every worker after the queued jobs ran.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The number of worker threads started so far.
  size_t worker_count() const;

  // Queues `fn` and returns its future. Jobs start in FIFO order on any
  // worker. A job that blocks occupies its worker, so the pool grows: by one
  // thread at once when a job queues a job while every worker is inside a
  // job (a job waiting for work it queued), and otherwise when queued jobs
  // wait while no job has started for a few milliseconds. Blocking jobs
  // therefore cannot deadlock each other, and a burst of short jobs does not
  // start a thread per job. The pool never shrinks. An exception of `fn`
  // reaches the future.
  // Thread-safe; may be called from inside a job and during shutdown.
  template <typename F>
  auto spawn(F&& fn) -> std::future<std::invoke_result_t<F&>> {
    return submit(std::forward<F>(fn), /*blocking=*/false);
  }

  // `spawn` for a job that may block for long (an agent's tool call): when
  // no worker is idle, a worker is started for it at once instead of after
  // the starvation delay. The caller bounds how many such jobs it queues.
  template <typename F>
  auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F&>> {
    return submit(std::forward<F>(fn), /*blocking=*/true);
  }

  // Stop requested on shutdown or on SIGINT/SIGTERM once
  // `install_interrupt_handler` ran. Whoever takes the token may wait on it,
  // so taking it starts the interrupt watcher (see below).
  std::stop_token stop_token() const;
  void request_stop() { stop_.request_stop(); }

  // Makes SIGINT and SIGTERM request stop on this runtime; a second signal
  // ends the process with status 128 + the first signal's number (without
  // unwinding, after `run_exit_cleanup`: no child left running, no temporary
  // file left). The destructor puts back the default dispositions. Call
  // once, on one runtime.
  //
  // Requesting stop is not safe inside a signal handler, so a watcher
  // thread does it; that thread starts only when something may wait for a
  // stop or need clean-up: the stop token is taken (directly or through a
  // `StopOrigin` of this runtime), a job is queued, or a
  // child or temporary path is registered for exit clean-up. Until then a
  // signal only marks the process interrupted (`interrupted()`, polled by
  // waits that took no token, such as one request to the ADB server), and a
  // second one ends the process at once: nothing is registered to clean up.
  void install_interrupt_handler();
  // The first SIGINT or SIGTERM received since `install_interrupt_handler`
  // (0: none, or no handler installed).
  int interrupt_signal() const;
  // True while the watcher thread runs.
  bool watching_interrupts() const;
  // Starts the watcher of the runtime whose handler is installed, if any
  // (for exit clean-up registered by code that holds no runtime).
  static void watch_interrupts();

 private:
  template <typename F>
  auto submit(F&& fn, bool blocking) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::future<R> fut = task->get_future();
    post([task] { (*task)(); }, blocking);
    return fut;
  }
  void post(std::function<void()> job, bool blocking);
  void add_worker();  // with mu_ held
  void worker_loop(std::stop_token st);
  void monitor_loop(std::stop_token st);
  void start_watcher() const;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;          // wakes workers
  std::condition_variable_any monitor_cv_;  // wakes the monitor
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> workers_;
  // Workers inside a job. Lowered without the lock as soon as a job returns,
  // so a worker on its way back to the queue counts as free.
  std::atomic<size_t> busy_{0};
  uint64_t taken_ = 0;  // jobs taken from the queue so far
  bool shutting_down_ = false;
  size_t target_ = 0;   // workers started for queued jobs alone (0: one per core, not counted yet)
  size_t waiting_ = 0;  // workers waiting for a job
  std::stop_source stop_;
  // Adds a worker when queued jobs wait while no job has started for a
  // moment (every worker blocked or long busy).
  std::jthread monitor_;
  bool handler_installed_ = false;
  mutable std::mutex watcher_mu_;
  mutable std::jthread interrupt_watcher_;
};

// True once SIGINT or SIGTERM reached the handler of a runtime: a wait that
// runs with no stop token (see `StopOrigin::poll_token`) polls this instead.
bool interrupted();

// Where a wait whose caller handed it no token of its own takes its stop
// from: a run's runtime (its token taken only by a wait that needs it, so
// that a command that never waits starts no watcher) or the token of the
// one request being served. A default-made origin never stops. Cheap to
// copy; the runtime must outlive every copy.
class StopOrigin {
 public:
  StopOrigin() = default;
  explicit StopOrigin(std::stop_token token) : token_(std::move(token)) {}
  explicit StopOrigin(const Runtime& runtime) : runtime_(&runtime) {}

  // The request's token, or the runtime's (which starts its watcher).
  std::stop_token token() const;
  // For a wait that polls its token and leaves nothing to clean up when it
  // is cut short: the request's token, or the runtime's when its watcher
  // already runs; otherwise an empty token, and the wait polls
  // `interrupted()` as well (`*poll_interrupted` is then set).
  std::stop_token poll_token(bool* poll_interrupted) const;

 private:
  std::stop_token token_;
  const Runtime* runtime_ = nullptr;
};

// Sleeps for `d`, returning early (false) when `stop` is requested; true when
// the whole time passed.
bool sleep_for(std::chrono::milliseconds d, std::stop_token stop);

}  // namespace qlix_lib::utils
