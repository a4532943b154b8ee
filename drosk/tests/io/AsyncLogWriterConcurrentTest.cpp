// Many logging threads against one writer, with flushes among them.
#include "drosk/logging/AsyncLogWriter.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogWriterTestUtil.h"

namespace drosk {
namespace {

TEST(AsyncLogWriterThreads, EveryMessageArrivesOnceAndInOrderPerThread) {
  test::ScratchDir dir;
  const std::string path = dir.file("log");
  constexpr int kThreads = 6, kMessages = 3000;
  {
    AsyncFileWriter writer(path);
    // At most 7 bytes each, the 18000 messages come to about 126 kB, far below this 1 GiB budget,
    // so none may be discarded.
    writer.setMaxBufferSize(std::size_t(1) << 30);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kMessages; ++i) {
          writer.writeMessage(std::to_string(t) + " " + std::to_string(i) + "\n");
          if (i % 500 == 0) writer.flush();
        }
      });
    }
    // No thread may use the writer once the block ends. Its destruction there must also write out
    // what is still queued, as no final flush follows.
    for (auto& th : threads) th.join();
  }
  std::istringstream in(test::readFile(path));
  std::vector<int> next(kThreads, 0);
  int t, i, lines = 0;
  while (in >> t >> i) {
    // A lost, repeated or reordered message breaks the count for its thread.
    ASSERT_EQ(i, next[std::size_t(t)]++) << "thread " << t;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kMessages);
}

}  // namespace
}  // namespace drosk
