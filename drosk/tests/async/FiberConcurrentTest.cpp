// Remote tasks and remote wake-ups of a fiber manager from many threads at
// once, while its loop runs on a thread of its own.
#include "drosk/fibers/FiberScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace drosk::fibers {
namespace {

TEST(FiberRemoteConcurrent, RemoteTasksAndWakeUpsFromManyThreadsAllRunAndLeaveNothingPending) {
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 300;
  auto owned = std::make_unique<SimpleLoopController>();
  SimpleLoopController& loop = *owned;
  FiberScheduler manager(std::move(owned));
  std::thread driver([&] { loop.loop(); });

  std::atomic<int> ran{0};
  std::atomic<int> waiting{0};
  // Every other task waits on a baton that a producer posts, so fibers come
  // back through the remote ready stack as well.
  std::vector<std::unique_ptr<Baton>> batons;
  for (int i = 0; i < kThreads * kTasksPerThread / 2; ++i) batons.push_back(std::make_unique<Baton>());

  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching.load()) {
      // Readable from any thread at any time.
      (void)manager.hasTasks();
      (void)manager.isRemoteScheduled();
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kTasksPerThread; ++i) {
        const int n = t * kTasksPerThread + i;
        if (n % 2 == 0) {
          Baton* b = batons[static_cast<std::size_t>(n / 2)].get();
          manager.add([&, b] {
            waiting.fetch_add(1);
            b->wait();
            ran.fetch_add(1);
          });
        } else {
          manager.add([&] { ran.fetch_add(1); });
        }
      }
    });
  }
  for (auto& p : producers) p.join();
  // Post every baton from several threads; a post may come before its
  // fiber waits, which the baton allows.
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < batons.size(); i += kThreads) batons[i]->post();
    });
  }
  for (auto& p : posters) p.join();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ran.load() < kThreads * kTasksPerThread && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  loop.stop();
  driver.join();
  watching.store(false);
  watcher.join();

  EXPECT_EQ(ran.load(), kThreads * kTasksPerThread);
  EXPECT_EQ(waiting.load(), kThreads * kTasksPerThread / 2);
  EXPECT_FALSE(manager.hasTasks());
  EXPECT_FALSE(manager.isRemoteScheduled());
}

}  // namespace
}  // namespace drosk::fibers
