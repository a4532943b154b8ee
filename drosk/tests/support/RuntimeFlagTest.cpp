/*
 * Checks where a runtime flag gets its value: an override first, then the backend's answer, then
 * the default from the constructor. It also checks that the creator name is built from the value
 * type and the flag name.
 */
#include <gtest/gtest.h>

#include <thread>

#include "drosk/observer/RuntimeFlag.h"

namespace drosk::observer {
namespace {

TEST(RuntimeFlagTest, OverrideThenBackendThenDefault) {
  RuntimeFlag<std::int64_t> rate("tarn_client_checksum_sampling_rate", 0);
  std::int64_t other = -1;
  // The join orders the write before the check, and -1 would show a read that never happened.
  std::thread([&] { other = rate.get(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(rate.creatorName(), "TARN_FLAG_int64_tarn_client_checksum_sampling_rate");
  rate.setOverride(7);
  EXPECT_EQ(rate.get(), 7);
  rate.clearOverride();
  EXPECT_EQ(rate.get(), 0);

  // The backend's answer beats the default; the override beats both.
  RuntimeFlag<bool> reject("server_header_reject_all", true);
  // The default is true, so false can only have come from the backend.
  EXPECT_FALSE(reject.get());
  reject.setOverride(true);
  EXPECT_TRUE(reject.get());
  RuntimeFlag<bool> unknown("some_other_flag", true);
  EXPECT_TRUE(unknown.get());
  EXPECT_EQ(unknown.creatorName(), "TARN_FLAG_bool_some_other_flag");

  RuntimeFlag<std::string> parser("rivet_frame_parser", "strict");
  EXPECT_EQ(parser.get(), "strict");
  parser.setOverride("lenient");
  EXPECT_EQ(parser.get(), "lenient");
  EXPECT_EQ(parser.creatorName(), "TARN_FLAG_string_rivet_frame_parser");
}

}  // namespace
}  // namespace drosk::observer
