/*
 * Checks how a capture request becomes Perfetto configuration text and how failures are worded.
 * Mode names are parsed to a CaptureMode; a CaptureConfig holding a mode then goes through
 * generate_perfetto_config, and the text is compared whole with a golden file or searched for
 * single lines. The error test builds PerfError values through their factories and compares
 * message, cause and debug form. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/perf/capture_mode.h"
#include "core/perf/error.h"

namespace qlix_lib::core::perf {
namespace {

// A file that cannot be opened gives an empty string, not an error, because inserting the buffer
// of an unopened stream copies nothing.
std::string golden(const std::string& name) {
  std::ifstream in(std::filesystem::path(QLIX_SOURCE_DIR) / "src/core/perf/tests/golden" / name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CaptureModeTest, ParsesAcceptedNamesInAnyCase) {
  // nullopt marks a name that must be rejected. Matching ignores case but not spaces, so "
  // standard" fails, and several names may lead to one mode: Light, Minimal and lightweight all
  // give Lightweight.
  struct Case {
    const char* text;
    std::optional<CaptureMode> mode;
  } cases[] = {
      {"standard", CaptureMode::Standard},
      {"DEFAULT", CaptureMode::Standard},
      {"gpu", CaptureMode::Gpu},
      {"Cpu", CaptureMode::Cpu},
      {"Light", CaptureMode::Lightweight},
      {"Minimal", CaptureMode::Lightweight},
      {"lightweight", CaptureMode::Lightweight},
      {"FULL", CaptureMode::Full},
      {"custom", CaptureMode::Custom},
      {" standard", std::nullopt},
      {"frames", std::nullopt},
      {"", std::nullopt},
      {"fast", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(capture_mode_from_str_opt(c.text), c.mode);
  }
  EXPECT_EQ(capture_mode_name(CaptureMode::Lightweight), "lightweight");
  // The message repeats the given text and lists one name per mode; the accepted aliases default,
  // light and minimal are left out.
  EXPECT_EQ(unknown_capture_mode_message("fast"),
            "Unknown capture mode 'fast'. Valid modes: standard, gpu, cpu, lightweight, full, custom");
}

TEST(CaptureModeTest, GoldenConfigPerPreset) {
  struct Case {
    CaptureMode mode;
    std::uint32_t duration;
    const char* file;
  } cases[] = {
      {CaptureMode::Standard, 5000, "standard.txt"}, {CaptureMode::Gpu, 5000, "gpu.txt"},
      {CaptureMode::Cpu, 5000, "cpu.txt"},           {CaptureMode::Lightweight, 0, "lightweight_no_duration.txt"},
      {CaptureMode::Full, 5000, "full.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CaptureConfig config;
    config.mode = c.mode;
    config.duration_ms = c.duration;
    // Flags are ignored by every preset but Custom.
    config.vulkan_layer = true;
    // Standard runs with this flag on and the other presets with it off; neither value may show in
    // the text.
    config.extended_scheduling = c.mode == CaptureMode::Standard;
    const std::string expected = golden(c.file);
    // An unreadable golden file stops the test here, so it is not reported as a wrong
    // configuration.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(generate_perfetto_config(config, "com.example.game"), expected);
  }
}

TEST(CaptureModeTest, CustomFollowsItsFlags) {
  CaptureConfig config;
  config.mode = CaptureMode::Custom;
  config.duration_ms = 1500;
  config.gpu_metrics = true;
  EXPECT_EQ(generate_perfetto_config(config, "com.example.game"), golden("custom_gpu_metrics_only.txt"));
  EXPECT_TRUE(wants_gpu_profiler(config));

  // Extended scheduling alone does nothing without CPU scheduling.
  CaptureConfig ext;
  ext.mode = CaptureMode::Custom;
  ext.extended_scheduling = true;
  CaptureConfig light;
  light.mode = CaptureMode::Lightweight;
  // Both sides keep the default duration_ms, so the texts match only if the lone flag adds
  // nothing.
  EXPECT_EQ(generate_perfetto_config(ext, "com.example.game"), generate_perfetto_config(light, "com.example.game"));
  EXPECT_FALSE(wants_gpu_profiler(ext));
  EXPECT_FALSE(wants_gpu_profiler(light));
  CaptureConfig cpu;
  cpu.mode = CaptureMode::Cpu;
  EXPECT_FALSE(wants_gpu_profiler(cpu));
  cpu.mode = CaptureMode::Full;
  EXPECT_TRUE(wants_gpu_profiler(cpu));
}

TEST(CaptureModeTest, PackageIsQuotedTextAndMayBeEmpty) {
  CaptureConfig config;
  config.mode = CaptureMode::Lightweight;
  EXPECT_NE(generate_perfetto_config(config, "").find("      atrace_apps: \"\"\n"), std::string::npos);
  // The quote and the backslash each gain a backslash, so a"b\c is written as a\"b\\c between the
  // quotes.
  EXPECT_NE(generate_perfetto_config(config, "a\"b\\c").find("atrace_apps: \"a\\\"b\\\\c\"\n"), std::string::npos);
  // No duration: the text ends with Block C's closing brace.
  const std::string text = generate_perfetto_config(config, "x");
  EXPECT_TRUE(text.ends_with("    }\n  }\n}\n"));
}

TEST(PerfErrorTest, DisplayTextsAndCauses) {
  struct Case {
    PerfError error;
    const char* text;
  } cases[] = {
      {PerfError::start_failed("No available port found"), "Failed to start trace processor: No available port found"},
      {PerfError::no_device_connected(), "No device connected"},
      {PerfError::no_running_app(), "No running app detected"},
      {PerfError::binary_not_found(), "Trace processor binary not found"},
      {PerfError::perfetto_unavailable("Perfetto binary not found on device"),
       "Perfetto service unavailable: Perfetto binary not found on device"},
      {PerfError::download_failed("x"), "Failed to download trace processor: x"},
      {PerfError::query_failed("q"), "Query failed: q"},
      {PerfError::trace_not_found("t"), "Trace file not found: t"},
      {PerfError::invalid_session_id("i"), "Invalid session ID: i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
    // None of the kinds in the table wraps another error; the IO error below does.
    EXPECT_FALSE(c.error.cause().has_value());
  }
  const PerfError io = PerfError::io_error(IoError(std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(io.message(), "IO error: Permission denied (os error 13)");
  ASSERT_TRUE(io.cause().has_value());
  // The cause is the bare system text; the "IO error: " prefix belongs to the outer message.
  EXPECT_EQ(io.cause()->message(), "Permission denied (os error 13)");
  // debug() gives the name of the kind, with the detail in parentheses when there is one.
  EXPECT_EQ(PerfError::query_failed("q").debug(), "QueryFailed(q)");
  EXPECT_EQ(PerfError::no_device_connected().debug(), "NoDeviceConnected");
}

}  // namespace
}  // namespace qlix_lib::core::perf
