// Blocks shared between threads: large strings and message texts copied and
// dropped concurrently (run under the sanitizers, which see a double or a
// missing free, and under a thread checker when one is configured).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "drosk/ExceptionHolder.h"
#include "drosk/SsoString.h"

namespace drosk {
namespace {

TEST(SharedBlocks, LargeStringCopiesAcrossThreads) {
  const sso_string original(std::string(1000, 'L'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&original, t] {
      for (int i = 0; i < 3000; ++i) {
        sso_string copy = original;
        if (i % 3 == 0) copy.push_back(char('a' + t));  // unshares
        ASSERT_EQ(copy[0], 'L');
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(original.useCount(), 1u);
}

TEST(SharedBlocks, MessageTextCopiesAcrossThreads) {
  exception_message_text text("shared message", 14);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&text] {
      for (int i = 0; i < 3000; ++i) {
        exception_message_text a(text);
        exception_message_text b;
        b = a;
        ASSERT_STREQ(b.what(), "shared message");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_STREQ(text.what(), "shared message");
}

TEST(SharedBlocks, ExceptionHoldersAcrossThreads) {
  const exception_holder holder(std::runtime_error("one object"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&holder] {
      for (int i = 0; i < 2000; ++i) {
        exception_holder copy = holder;
        ASSERT_EQ(copy.what(), "std::runtime_error: one object");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(exception_ptr_unique(holder.exception_ptr()));
}

}  // namespace
}  // namespace drosk
