#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drosk/io/IoChunk.h"

namespace drosk {
namespace {

struct FreedCounter : IoChunk::SharedInfoObserverEntryBase {
  explicit FreedCounter(std::atomic<int>* n) : n_(n) {}
  void onBufferFreed() noexcept override { n_->fetch_add(1); }
  void onBufferReleased() noexcept override {}
  std::atomic<int>* n_;
};

// Clones of one buffer released on several threads at once, the owner among
// them: the buffer (and, for a combined one, its block) goes exactly once,
// after every reader is done with the bytes.
TEST(IoChunkConcurrency, ClonesReleasedOnManyThreads) {
  for (std::size_t size : {64u, 5000u}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 50; ++round) {
      std::atomic<int> freed{0};
      auto owner = IoChunk::create(size);
      std::memset(owner->writableData(), 'q', size);
      owner->append(size);
      owner->sharedInfo()->addObserver(new FreedCounter(&freed));
      std::vector<std::unique_ptr<IoChunk>> clones;
      for (int i = 0; i < 6; ++i) clones.push_back(owner->cloneOne());
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (auto& c : clones) {
        threads.emplace_back([&go, c = std::move(c), size]() mutable {
          while (!go.load()) std::this_thread::yield();
          std::size_t sum = 0;
          for (std::size_t i = 0; i < size; ++i) sum += c->data()[i];
          EXPECT_EQ(sum, size * 'q');
          c.reset();
        });
      }
      go.store(true);
      owner.reset();
      for (auto& t : threads) t.join();
      EXPECT_EQ(freed.load(), 1);
    }
  }
}

}  // namespace
}  // namespace drosk
