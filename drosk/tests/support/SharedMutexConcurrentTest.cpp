/*
 * Puts a shared mutex under contention in its exclusive, shared, upgrade and try modes, and checks
 * that call_once runs its function a single time. Threads note a violation in one atomic flag, and
 * the verdict is read after all of them have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drosk/synchronization/SharedMutex.h"
#include "drosk/synchronization/Synchronized.h"

namespace drosk {
namespace {

// Eight threads mix every mode on one mutex. The guarded pair must always
// be seen equal, writers must be alone and upgraders never overlap.
template <class Mutex>
void mixAllModes() {
  Mutex m;
  // Plain integers on purpose: only the mutex orders access to them, so a failure of exclusion can
  // show as unequal values.
  std::uint64_t a = 0, b = 0;
  std::atomic<int> writers{0}, upgraders{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread starts at a different mode and then steps through all seven: thread 3 begins
        // with case 3, then 4, 5 and the default.
        switch ((t + i) % 7) {
          case 0: {
            m.lock();
            if (writers.fetch_add(1) != 0) bad = true;
            ++a;
            ++b;
            writers.fetch_sub(1);
            m.unlock();
            break;
          }
          case 1: {
            SharedMutexToken token;
            m.lock_shared(token);
            if (a != b || writers.load() != 0) bad = true;
            m.unlock_shared(token);
            break;
          }
          case 2: {
            m.lock_shared();
            if (a != b) bad = true;
            m.unlock_shared();
            break;
          }
          case 3: {
            m.lock_upgrade();
            if (upgraders.fetch_add(1) != 0) bad = true;
            const auto seen = a;
            m.unlock_upgrade_and_lock();
            if (a != seen) bad = true;  // no writer got in between
            ++a;
            ++b;
            // Has to drop before the downgrade. Once the hold is only shared, another thread may
            // take the upgrade lock and would find the count still at 1.
            upgraders.fetch_sub(1);
            m.unlock_and_lock_shared();
            if (a != b) bad = true;
            m.unlock_shared();
            break;
          }
          case 4: {
            if (m.try_lock()) {
              ++a;
              ++b;
              m.unlock();
            }
            break;
          }
          case 5: {
            SharedMutexToken token;
            if (m.try_lock_shared(token)) {
              if (a != b) bad = true;
              // Detaches the hold from its token, so that the unlock without a token is the
              // matching release.
              m.release_token(token);
              m.unlock_shared();
            }
            break;
          }
          default: {
            m.lock();
            ++a;
            ++b;
            m.unlock_and_lock_upgrade();
            m.unlock_upgrade_and_lock_shared();
            if (a != b) bad = true;
            m.unlock_shared();
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(a, b);
  // After the joins no hold may be left in the state word; the masked bit is the only one that may
  // remain set.
  EXPECT_EQ(m.stateWord() & ~0x200u, 0u);
}

TEST(SharedMutexConcurrentTest, WriterPriorityMix) { mixAllModes<SharedMutex>(); }
TEST(SharedMutexConcurrentTest, ReaderPriorityMix) { mixAllModes<SharedMutexReaderPriority>(); }

TEST(SharedMutexConcurrentTest, OnceFlagRunsOnce) {
  once_flag flag;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&] { call_once(flag, [&] { ++runs; }); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace drosk
