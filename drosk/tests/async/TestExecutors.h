// Executors for the asynchronous tests: one that queues work until the
// test runs it and counts its keep-alives, one that refuses work, one that
// drops it.
#pragma once

#include <atomic>
#include <deque>
#include <stdexcept>

#include "drosk/executors/Executor.h"

namespace drosk::testing {

class ManualExecutor : public Executor {
 public:
  void add(Func f) override {
    ++added;
    queue.push_back(std::move(f));
  }
  // Runs queued work, including work queued meanwhile; returns how much.
  int run() {
    int n = 0;
    while (!queue.empty()) {
      Func f = std::move(queue.front());
      queue.pop_front();
      f();
      ++n;
    }
    return n;
  }
  bool keepAliveAcquire() noexcept override {
    keepAlives.fetch_add(1);
    return true;
  }
  void keepAliveRelease() override { keepAlives.fetch_sub(1); }

  std::deque<Func> queue;
  int added = 0;
  std::atomic<int> keepAlives{0};
};

class ThrowingExecutor : public Executor {
 public:
  void add(Func) override { throw std::runtime_error("executor refused"); }
};

class DroppingExecutor : public Executor {
 public:
  void add(Func f) override {
    ++dropped;
    Func gone = std::move(f);
  }
  int dropped = 0;
};

}  // namespace drosk::testing
