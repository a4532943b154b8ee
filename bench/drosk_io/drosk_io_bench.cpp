// The loop, its timers and the log writer against their peers, in one run:
// a post from another thread (libevent's event_active, Boost.Asio's post),
// timer schedule and cancel (libevent timer events) and a logged message
// (spdlog's asynchronous logger). Each benchmark is named
// "<case>/<implementation>"; at the end every peer's time is printed
// relative to drosk's (above 1: drosk is faster).
#include <benchmark/benchmark.h>

#include "../peer_ratios.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <event2/event.h>
#include <event2/thread.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "drosk/io/async/IoLoopThread.h"
#include "drosk/io/async/TimerWheel.h"
#include "drosk/logging/AsyncLogWriter.h"

namespace {

using namespace std::chrono_literals;

void waitFor(const std::atomic<std::int64_t>& counter, std::int64_t target) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// ---- cross-thread post: one task per iteration, all run before the end ----

void post_drosk(benchmark::State& st) {
  drosk::ScopedIoLoopThread thread;
  drosk::IoLoop* loop = thread.getIoLoop();
  std::atomic<std::int64_t> ran{0};
  std::int64_t posted = 0;
  for (auto _ : st) {
    loop->runInIoLoopThreadAlwaysEnqueue([&ran] { ran.fetch_add(1, std::memory_order_release); });
    ++posted;
  }
  waitFor(ran, posted);
}

void libeventTask(evutil_socket_t, short, void* arg) {
  static_cast<std::atomic<std::int64_t>*>(arg)->fetch_add(1, std::memory_order_release);
}

void post_libevent(benchmark::State& st) {
  static const int threadsReady = evthread_use_pthreads();
  (void)threadsReady;
  event_base* base = event_base_new();
  std::atomic<std::int64_t> ran{0};
  std::atomic<bool> stop{false};
  // A persistent timer keeps the loop alive while it waits for posts.
  event* keep = event_new(base, -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
  timeval second{1, 0};
  event_add(keep, &second);
  std::thread loop([&] {
    while (!stop.load(std::memory_order_acquire)) event_base_loop(base, EVLOOP_ONCE);
  });
  std::vector<event*> events;
  events.reserve(1 << 20);
  std::int64_t posted = 0;
  for (auto _ : st) {
    // One event per task: activations of a single event would coalesce.
    event* ev = event_new(base, -1, 0, libeventTask, &ran);
    event_active(ev, EV_TIMEOUT, 1);
    events.push_back(ev);
    ++posted;
    if (events.size() == events.capacity()) {
      waitFor(ran, posted);
      for (event* e : events) event_free(e);
      events.clear();
    }
  }
  waitFor(ran, posted);
  stop = true;
  event_base_loopbreak(base);
  event_active(keep, EV_TIMEOUT, 1);
  loop.join();
  for (event* e : events) event_free(e);
  event_free(keep);
  event_base_free(base);
}

void post_asio(benchmark::State& st) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::atomic<std::int64_t> ran{0};
  std::int64_t posted = 0;
  for (auto _ : st) {
    boost::asio::post(io, [&ran] { ran.fetch_add(1, std::memory_order_release); });
    ++posted;
  }
  waitFor(ran, posted);
  guard.reset();
  loop.join();
}

// ---- timer schedule + cancel among 10,000 pending timers ----

constexpr int kPending = 10000;

struct NoopCallback : drosk::TimerWheel::Callback {
  void timeoutExpired() override {}
  void callbackCanceled() override {}
};

void timer_drosk(benchmark::State& st) {
  drosk::IoLoop loop;
  drosk::TimerWheel& wheel = loop.timer();
  std::vector<NoopCallback> pending(kPending), probes(1024);
  for (int i = 0; i < kPending; ++i) wheel.scheduleTimeout(&pending[std::size_t(i)], std::chrono::milliseconds(1000 + i));
  std::size_t i = 0;
  for (auto _ : st) {
    NoopCallback& cb = probes[i++ & 1023];
    wheel.scheduleTimeout(&cb, std::chrono::milliseconds(100 + (i * 7) % 5000));
    cb.cancelTimeout();
  }
  wheel.cancelAll();
}

void timer_libevent(benchmark::State& st) {
  event_base* base = event_base_new();
  auto noop = [](evutil_socket_t, short, void*) {};
  std::vector<event*> pending, probes;
  for (int i = 0; i < kPending; ++i) {
    pending.push_back(evtimer_new(base, noop, nullptr));
    timeval tv{1 + i / 1000, (i % 1000) * 1000};
    evtimer_add(pending.back(), &tv);
  }
  for (int i = 0; i < 1024; ++i) probes.push_back(evtimer_new(base, noop, nullptr));
  std::size_t i = 0;
  for (auto _ : st) {
    event* ev = probes[i++ & 1023];
    const long ms = long(100 + (i * 7) % 5000);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    evtimer_add(ev, &tv);
    evtimer_del(ev);
  }
  for (event* e : pending) event_free(e);
  for (event* e : probes) event_free(e);
  event_base_free(base);
}

// ---- one 64-byte message through an asynchronous file logger ----

const std::string kMessage = std::string(63, 'm') + "\n";

void log_drosk(benchmark::State& st) {
  drosk::AsyncFileWriter writer("/dev/null");
  writer.setMaxBufferSize(std::size_t(1) << 30);  // nothing dropped, as spdlog blocks
  for (auto _ : st) writer.writeMessage(std::string_view(kMessage));
  writer.flush();
}

void log_spdlog(benchmark::State& st) {
  static bool pool = (spdlog::init_thread_pool(8192, 1), true);
  (void)pool;
  auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("bench", "/dev/null");
  logger->set_pattern("%v");
  const std::string_view text(kMessage.data(), kMessage.size() - 1);
  for (auto _ : st) logger->info(text);
  logger->flush();
  spdlog::drop("bench");
}

}  // namespace

BENCHMARK(post_drosk)->Name("post/drosk")->UseRealTime();
BENCHMARK(post_libevent)->Name("post/libevent")->UseRealTime();
BENCHMARK(post_asio)->Name("post/asio")->UseRealTime();
BENCHMARK(timer_drosk)->Name("timer/drosk");
BENCHMARK(timer_libevent)->Name("timer/libevent");
BENCHMARK(log_drosk)->Name("log/drosk")->UseRealTime();
BENCHMARK(log_spdlog)->Name("log/spdlog")->UseRealTime();

int main(int argc, char** argv) {
  PeerRatioReporter reporter("drosk");
  run_benchmarks_with_ratios(argc, argv, reporter);
  benchmark::Shutdown();
  return 0;
}
