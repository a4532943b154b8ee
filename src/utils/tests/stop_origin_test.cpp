// A wait that was handed no token of its own takes its stop from the origin
// its owner was made with: the request's token, or none at all.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "utils/runtime.h"
#include "utils/subprocess.h"

namespace {

using namespace qlix_lib::utils;

// A child run or waited for with the origin's token is killed and reaped
// once the request stops.
TEST(StopOrigin, StopsChildrenRunWithTheRequestsToken) {
  std::stop_source source;
  const StopOrigin origin(source.get_token());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  RunOptions options;
  options.stop = origin.token();
  auto r = Subprocess::run({"sleep", "30"}, options);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stopped);
  auto child = Subprocess::spawn({"sleep", "30"});
  ASSERT_TRUE(child);
  auto status = child->wait(origin.token());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signal.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A request's token is handed out as it is, to waits that poll it too; an
// origin made of nothing never stops; a child given no token is stopped by
// nobody else's request.
TEST(StopOrigin, TokensOfARequestOrOfNothing) {
  std::stop_source source;
  const StopOrigin request(source.get_token());
  bool poll = true;
  EXPECT_TRUE(request.token() == source.get_token());
  EXPECT_TRUE(request.poll_token(&poll) == source.get_token());
  EXPECT_FALSE(poll);

  const StopOrigin none;
  EXPECT_FALSE(none.token().stop_possible());
  poll = true;
  EXPECT_FALSE(none.poll_token(&poll).stop_possible());
  EXPECT_FALSE(poll);

  source.request_stop();
  RunOptions options;
  options.timeout = std::chrono::seconds(10);
  auto r = Subprocess::run({"true"}, options);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->stopped);
  EXPECT_TRUE(r->status.success());
}

}  // namespace
