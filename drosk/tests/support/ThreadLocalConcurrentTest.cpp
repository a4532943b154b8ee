#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "drosk/concurrency/ThreadLocal.h"

namespace drosk {
namespace {

// An object destroyed while its threads exit: every value is destroyed
// exactly once, by its thread or by the destroyer.
TEST(ThreadLocalConcurrentTest, DestroyRacingThreadExit) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> destroyed{0};
    auto p = std::make_unique<ThreadLocalPtr<int>>();
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        p->reset(new int(1), [&](int* v, TLPDestructionMode) {
          ++destroyed;
          delete v;
        });
        ++stored;
      });
    while (stored < 4) std::this_thread::yield();
    p.reset();
    for (auto& t : threads) t.join();
    ASSERT_EQ(destroyed.load(), 4);
  }
}

TEST(ThreadLocalConcurrentTest, ManyObjectsManyThreads) {
  std::vector<std::unique_ptr<ThreadLocal<std::uint64_t>>> objects;
  for (int i = 0; i < 40; ++i) objects.push_back(std::make_unique<ThreadLocal<std::uint64_t>>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ++*objects[i % objects.size()]->get();
    });
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  for (auto& o : objects)
    for (const auto& item : o->accessAllThreads()) total += *item.value;
  EXPECT_EQ(total, 0u);  // the threads' values went with the threads
  *objects[0]->get() = 5;
  EXPECT_EQ(objects[0]->accessAllThreads().size(), 1u);
}

}  // namespace
}  // namespace drosk
