#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "RivetTestUtil.h"
#include "tarn/RpcAppError.h"
#include "tarn/async/ClientExceptions.h"

namespace tarn {
namespace {

TEST(RivetClientExceptionsTest, Crc32cIsTheComplementOfTheStandardValueUnderAnySplit) {
  // The standard CRC-32C of "123456789" is 0xE3069283.
  for (const auto& pieces : rivet::testing::splitsOf("123456789")) {
    EXPECT_EQ(checksum::crc32c(*rivet::testing::chainOf(pieces)), 0x1CF96D7Cu);
  }
  // Skipping three bytes gives the register of the last six alone.
  const auto whole = checksum::crc32c(*rivet::testing::chainOf(std::string("456789")));
  EXPECT_EQ(checksum::crc32c(*rivet::testing::chainOf({"123", "456", "789"}), 3), whole);
  EXPECT_EQ(checksum::crc32c(*rivet::testing::chainOf({"12", "3456", "789"}), 3), whole);
  EXPECT_EQ(checksum::crc32c(*rivet::testing::chainOf({"123", "456", "789"}), 9), 0xFFFFFFFFu);
  EXPECT_EQ(checksum::crc32c(*rivet::testing::chainOf(std::vector<std::string>{"", ""})), 0xFFFFFFFFu);
}

TEST(RivetClientExceptionsTest, ThrowAppExnRaisesAnUnknownAppError) {
  try {
    detail::ac::throw_app_exn("Could not find Protocol");
    FAIL();
  } catch (const RpcAppError& e) {
    EXPECT_EQ(e.getType(), RpcAppError::UNKNOWN);
    EXPECT_STREQ(e.what(), "Could not find Protocol");
  }
}

TEST(RivetClientExceptionsTest, AnyExceptionHeadersThatDoNotRebuildGiveNothing) {
  const std::vector<std::unordered_map<std::string, std::string>> cases = {
      {},
      {{"anyex", "AA=="}},
      {{"anyext", "example.com/a/Err"}},
      {{"anyext", "not a universal name"}, {"anyex", "AA=="}},
      {{"anyext", "example.com/a/Unregistered"}, {"anyex", "AA=="}},
      {{"anyext", "example.com/a/Unregistered"}, {"anyex", "!!!"}},
  };
  for (const auto& headers : cases) {
    EXPECT_FALSE(detail::ac::try_extract_any_exception(headers));
  }
}

}  // namespace
}  // namespace tarn
