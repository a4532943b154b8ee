// A child started without a stop token of its own stops with the request
// that the thread serves (the ambient token of a StopScope).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "utils/runtime.h"
#include "utils/subprocess.h"

namespace {

using namespace qlix_lib::utils;

TEST(StopScope, StopsChildrenOfTheScope) {
  EXPECT_FALSE(ambient_stop_token().stop_possible());
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  {
    StopScope scope(source.get_token());
    EXPECT_TRUE(ambient_stop_token().stop_possible());
    auto r = Subprocess::run({"sleep", "30"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stopped);
    auto child = Subprocess::spawn({"sleep", "30"});
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->signal.has_value());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(ambient_stop_token().stop_possible());
}

}  // namespace
