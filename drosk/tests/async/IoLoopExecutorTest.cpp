// The event loop as the executor of futures.
#include <gtest/gtest.h>

#include "drosk/futures/Future.h"
#include "drosk/io/async/IoLoop.h"

namespace drosk {
namespace {

TEST(IoLoopExecutor, ContinuationsRunOnTheLoopAndHoldItAlive) {
  IoLoop loop;
  Promise<int> p;
  int seen = 0;
  auto f = p.getBareFuture().via(&loop).thenTryInline([&](ExecutorKeepAlive<>&& ka, Try<int>&& t) {
    EXPECT_EQ(ka.get(), static_cast<Executor*>(&loop));
    EXPECT_TRUE(loop.isInIoLoopThread());
    seen = t.value();
  });
  EXPECT_GT(loop.loopKeepAliveCount(), 0);  // the future's token counts
  p.setValue(5);
  loop.loopOnce();
  EXPECT_EQ(seen, 5);
  EXPECT_TRUE(f.isReady());
  f = Future<Unit>();
  loop.loopOnce(EVLOOP_NONBLOCK);  // the loop frees what it ran on its next pass
  EXPECT_EQ(loop.loopKeepAliveCount(), 0);
  // The loop also drives like any drivable executor.
  bool ran = false;
  static_cast<Executor&>(loop).add([&] { ran = true; });
  static_cast<DrivableExecutor&>(loop).drive();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace drosk
