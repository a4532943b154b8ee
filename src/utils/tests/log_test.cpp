/*
 * Checks how a verbosity number becomes a log level and how per-target directives passed to
 * install override that level. Each install replaces the settings that level_of and logger read,
 * so the order of these calls matters.
 */
#include "utils/log.h"

#include <gtest/gtest.h>

namespace qlix_lib::log {
namespace {

using spdlog::level::level_enum;

TEST(LogTest, VerbosityPicksTheLevel) {
  struct Case {
    int net;
    level_enum level;
  } cases[] = {
      {-5, spdlog::level::off}, {-2, spdlog::level::off},  {-1, spdlog::level::err},  {0, spdlog::level::warn},
      {1, spdlog::level::info}, {2, spdlog::level::debug}, {3, spdlog::level::trace}, {9, spdlog::level::trace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.net);
    EXPECT_EQ(level_for_verbosity(c.net), c.level);
  }
}

TEST(LogTest, DirectivesKeepTargetsAndYieldTheBareLevel) {
  ::testing::internal::CaptureStderr();
  // Has to run between the two capture calls, since rejected directives are reported on stderr
  // during install. A target without its own entry inherits from its listed parent:
  // adb::cli_backend takes trace from adb, while adb::path has its own level.
  install(spdlog::level::warn, std::string("debug,adb=trace,adb::path=error,bogus=loud,=info"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(level_of("qlix"), spdlog::level::warn);  // the command line's level replaces "debug"
  EXPECT_EQ(level_of("adb"), spdlog::level::trace);
  EXPECT_EQ(level_of("adb::cli_backend"), spdlog::level::trace);
  EXPECT_EQ(level_of("adb::path"), spdlog::level::err);
  EXPECT_EQ(level_of("adbx"), spdlog::level::warn);  // a prefix is not a parent
  EXPECT_NE(err.find("bogus=loud"), std::string::npos);
  EXPECT_NE(err.find("=info"), std::string::npos);
  EXPECT_EQ(logger("adb::path")->level(), spdlog::level::err);

  install(spdlog::level::info, std::nullopt);
  // The directives of the earlier install are gone, so adb::path falls back to the general level.
  EXPECT_EQ(logger("adb::path")->level(), spdlog::level::info);
  install_silent();
}

}  // namespace
}  // namespace qlix_lib::log
