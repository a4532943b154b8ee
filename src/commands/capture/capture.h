// The `capture` command group: a screenshot of the headset written to a
// local file, and (hidden) the start and stop of a recording made by the
// headset's capture service.
//
// Every step runs the capture operations (core/capture.h), which start the
// adb executable per step; without --device the stored default device is
// used, else adb chooses. The output format does not apply: every
// subcommand prints the same lines on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/capture.h"
#include "core/context.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"

namespace qlix_lib::commands::capture {

// The largest bit rate (megabits per second) whose bits per second fit in
// 32 bits.
inline constexpr std::uint32_t kMaxBitrateMbps = 4294;

// One parsed `capture` subcommand.
struct CaptureCommand {
  enum class Kind { Screenshot, VideoStart, VideoStop };
  Kind kind = Kind::Screenshot;
  std::optional<std::string> output;  // screenshot
  std::uint32_t width = 1024;         // screenshot 1024, video 1920
  std::uint32_t height = 1024;        // screenshot 1024, video 1080
  std::string method = "zeltcam";     // screenshot, checked by the handler
  std::uint32_t bitrate = 10;         // video start, megabits per second
  std::optional<std::string> pull;    // video stop

  bool operator==(const CaptureCommand&) const = default;
};

void declare(CLI::App& capture_cmd);
[[nodiscard]] Expected<CaptureCommand, Error> from_matches(const CLI::App& capture_cmd);

// Megabits per second as bits per second; none when that passes 32 bits.
std::optional<std::uint32_t> bitrate_bits_per_second(std::uint32_t mbps);

// The image type the bytes hold: "jpg" (JPEG), "png" (PNG), else none.
std::optional<std::string_view> image_extension(std::string_view bytes);

// "screenshot_{local %Y%m%d_%H%M%S}.{ext}" with the extension of the bytes
// ("png" when they are neither JPEG nor PNG).
std::string default_screenshot_name(std::string_view bytes);

// Writes `bytes` under the default name `name` unless a file of that name
// exists, else under the first free of "{stem}_2{ext}", "{stem}_3{ext}", ...
// (each taken exclusively, so two shots of one second both stay); returns
// the name written.
[[nodiscard]] Expected<std::string, IoError> save_new_screenshot(const std::string& name, std::string_view bytes);

// Runs one subcommand on the context's device (the stored default device
// without one), printing to the context's output; `timings` replaces the
// operations' waits (tests).
[[nodiscard]] Expected<void, Error> handle_capture_command(
    const CaptureCommand& command, core::Context& context,
    const std::optional<core::capture::CaptureTimings>& timings = std::nullopt);

}  // namespace qlix_lib::commands::capture
