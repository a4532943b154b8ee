/*
 * Declares the subcommands so that the parser fills one `CaptureCommand` per subcommand, hands
 * back the chosen record, and runs it on capture operations bound to the context's device. The
 * handler picks one of three functions by the record's kind; each announces its step, calls the
 * operations and wraps a failure as the cause of a message of its own. For a screenshot, the
 * leading bytes of the image, not the method or the path, decide the default extension and whether
 * a given extension is warned about. Limits are set in the grammar, but the method name and the
 * bit rate are also checked at run time, before the operation they belong to is called.
 */
#include "commands/capture/capture.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>

#include <CLI/CLI.hpp>

#include "commands/options.h"
#include "core/feature_support.h"
#include "utils/atomic_file.h"
#include "utils/log.h"

namespace qlix_lib::commands::capture {

namespace {

using core::capture::CaptureError;
using core::capture::CaptureOperations;
using Kind = CaptureCommand::Kind;

std::shared_ptr<spdlog::logger> logger() { return log::logger("commands::capture"); }

// The bounds are 64-bit, so a value just past the field's range, such as 4294967296, can still be
// represented and refused as out of range.
CLI::Validator u32_range() {
  return CLI::Range(std::uint64_t{0}, std::uint64_t{std::numeric_limits<std::uint32_t>::max()});
}

// The option writes straight into `field`, so the record must outlive the parse. `def` is only the
// text shown in the help: the real default is what `field` already holds, and the two have to be
// kept equal by hand. The option is returned so that a caller can add a narrower check.
CLI::Option* add_number(CLI::App& sub, const char* names, std::uint32_t& field, const char* help, const char* name,
                        const char* def) {
  const std::string text(help);
  return sub.add_option(std::string(names), field, text)->type_name(name)->default_str(def)->check(u32_range());
}

// The record a subcommand of `kind` starts from, with its sizes.
CaptureCommand command_of(Kind kind, std::uint32_t width, std::uint32_t height) {
  CaptureCommand command;
  command.kind = kind;
  command.width = width;
  command.height = height;
  return command;
}

// The report shows `context` as the error and the operation's own message under "Caused by".
Error failed(const char* context, const CaptureError& e) { return Error(context, Error(e.message())); }

// The stamp is 15 characters, such as 20250101_120000, and fits the buffer with its terminator. It
// is only exact to the second, so two shots can get the same one; `save_new_screenshot` keeps them
// apart.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Lowers ASCII letters only, whatever the locale: "shot.JPG" gives ".jpg". A path without an
// extension gives an empty string, which matches no image type.
std::string lower_extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

Expected<void, Error> screenshot(const CaptureCommand& command, const CaptureOperations& ops, std::ostream& out) {
  // Checked before anything is printed or asked of the device, so a mistyped method has no effect
  // but the error.
  auto method = core::capture::parse_capture_method(command.method);
  if (!method) return unexpected(Error(method.error().message()));
  out << "Capturing screenshot...\n" << std::flush;
  auto bytes = ops.take_screenshot(*method, command.width, command.height);
  if (!bytes) return unexpected(failed("Failed to capture screenshot", bytes.error()));

  std::string name;
  if (command.output) {
    // The path given is kept as typed; a mismatching image extension is
    // only pointed out.
    name = *command.output;
    const std::string ext = lower_extension(name);
    const std::optional<std::string_view> kind = image_extension(*bytes);
    const bool says_png = ext == ".png";
    const bool says_jpeg = ext == ".jpg" || ext == ".jpeg";
    // Bytes of an unknown type, or an extension other than these three, give no warning. With `-o
    // a.png` and JPEG bytes, `kind` is "jpg", so the warning is logged and the JPEG is still
    // written to a.png.
    if (kind && ((says_png && *kind != "png") || (says_jpeg && *kind != "jpg"))) {
      logger()->warn("{} holds a {} image, not what its extension says", name, *kind == "jpg" ? "JPEG" : "PNG");
    }
    if (auto written = core::support::write_file_atomically(name, *bytes); !written) {
      return unexpected(Error("Failed to write screenshot file", Error(written.error().message())));
    }
  } else {
    auto written = save_new_screenshot(default_screenshot_name(*bytes), *bytes);
    if (!written) return unexpected(Error("Failed to write screenshot file", Error(written.error().message())));
    // The name written can differ from the one proposed when that was taken, so the message below
    // has to use the returned one.
    name = std::move(*written);
  }
  out << "Screenshot saved to: " << name << " (" << bytes->size() << " bytes)\n";
  return {};
}

Expected<void, Error> video_start(const CaptureCommand& command, const CaptureOperations& ops, std::ostream& out) {
  out << "Starting video recording (" << command.width << "x" << command.height << " @ " << command.bitrate
      << " Mbps)...\n"
      << std::flush;
  // The grammar has the same limit, but a command built in code does not pass through it. Checking
  // here, before the start request, keeps an overflowing rate from reaching the device.
  const std::optional<std::uint32_t> bits = bitrate_bits_per_second(command.bitrate);
  if (!bits) {
    return unexpected(Error("Failed to start video recording",
                            Error("Video bitrate must be at most " + std::to_string(kMaxBitrateMbps) + " Mbps, got " +
                                  std::to_string(command.bitrate))));
  }
  auto started = ops.start_video_recording(command.width, command.height, *bits);
  if (!started) return unexpected(failed("Failed to start video recording", started.error()));
  out << *started << "\n";
  out << "Run 'qlix capture video stop' to stop recording.\n";
  return {};
}

Expected<void, Error> video_stop(const CaptureCommand& command, const CaptureOperations& ops, std::ostream& out) {
  out << "Stopping video recording...\n" << std::flush;
  auto video = ops.stop_video_recording(command.pull);
  if (!video) return unexpected(failed("Failed to stop video recording", video.error()));
  out << "Video saved to device: " << video->device_path << "\n";
  // The size is optional and its line is left out when unknown. A megabyte is 1024 * 1024 bytes
  // here, so 1572864 bytes print as 1.50 MB.
  if (video->size) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(*video->size) / 1048576.0);
    out << "File size: " << buf << " MB\n";
  }
  if (video->local_path) out << "Pulled to: " << *video->local_path << "\n";
  out << std::flush;
  // A failed pull is reported last: the recording has stopped and its device path is already
  // printed, but the command must still fail because the local copy asked for was not made.
  if (video->pull_error) {
    return unexpected(Error("Video recording stopped, but it was not pulled: it stays on the device at " +
                                video->device_path,
                            Error(*video->pull_error)));
  }
  return {};
}

}  // namespace

void declare(CLI::App& capture_cmd) {
  auto& shot = add_record_command(capture_cmd, "screenshot", "Take a screenshot from the device",
                                  command_of(Kind::Screenshot, 1024, 1024));
  shot.add_option("-o,--output", shot.record.output,
                  "Output file path (defaults to screenshot_<timestamp>.jpg for a JPEG image, .png otherwise)")
      ->type_name("OUTPUT");
  CLI::Option* width = add_number(shot, "--width", shot.record.width, "Screenshot width in pixels (zeltcam method)",
                                  "WIDTH", "1024");
  CLI::Option* height = add_number(shot, "--height", shot.record.height, "Screenshot height in pixels (zeltcam method)",
                                   "HEIGHT", "1024");
  CLI::Option* method = shot.add_option("--method", shot.record.method,
                                        "Capture method: 'zeltcam' (default) or 'screencap'")
                            ->type_name("METHOD")
                            ->default_str("zeltcam");
  // screencap takes the screen at its own size: a size asked for with it
  // would be dropped without a word.
  shot.parse_complete_callback([width, height, method] {
    // `count()` sees only options that were typed, so the defaults never trigger the refusal,
    // while `--method screencap --width 1024` is refused although 1024 is the default. With both
    // sizes given, the error names --width, the first in the list.
    if (method->count() == 0 || method->as<std::string>() != "screencap") return;
    for (CLI::Option* size : {width, height}) {
      if (size->count() == 0) continue;
      throw CLI::ValidationError(size->get_name(), "the screencap method captures the screen at its own size; " +
                                                       size->get_name() + " applies to the zeltcam method only");
    }
  });

  CLI::App* video = capture_cmd.add_subcommand(
      "video", "Video recording commands (hidden - functionality preserved but not exposed in CLI)");
  video->require_subcommand(1);
  auto& start = add_record_command(*video, "start", "Start video recording on the device",
                                   command_of(Kind::VideoStart, 1920, 1080));
  add_number(start, "--width", start.record.width, "Video width in pixels", "WIDTH", "1920");
  add_number(start, "--height", start.record.height, "Video height in pixels", "HEIGHT", "1080");
  // This check is added to the 32-bit one from `add_number` and both must pass, so 4294 is
  // accepted and 4295 is a usage error.
  add_number(start, "--bitrate", start.record.bitrate, "Video bitrate in Mbps", "BITRATE", "10")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{kMaxBitrateMbps}));
  auto& stop = add_record_command(*video, "stop", "Stop video recording and save the file",
                                  command_of(Kind::VideoStop, 1024, 1024));
  stop.add_option("-p,--pull", stop.record.pull, "Pull the video to this local path")->type_name("PULL");
  // Hidden after its subcommands exist: they would inherit the hiding.
  video->group("");
}

Expected<CaptureCommand, Error> from_matches(const CLI::App& capture_cmd) {
  const CaptureCommand* chosen = chosen_record<CaptureCommand>(capture_cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required"));
  return *chosen;
}

std::optional<std::uint32_t> bitrate_bits_per_second(std::uint32_t mbps) {
  // One factor is widened first so that the product is computed in 64 bits, where even the largest
  // input fits. 4294 gives 4,294,000,000, below the 32-bit limit of 4,294,967,295; 4295 gives
  // 4,295,000,000 and so no value.
  const std::uint64_t bits = std::uint64_t{mbps} * 1'000'000u;
  if (bits > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(bits);
}

std::optional<std::string_view> image_extension(std::string_view bytes) {
  // `substr` shortens to what is there, so empty or truncated input simply compares unequal
  // instead of reading past the end.
  if (bytes.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return "jpg";
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  return std::nullopt;
}

std::string default_screenshot_name(std::string_view bytes) {
  return "screenshot_" + local_stamp() + "." + std::string(image_extension(bytes).value_or("png"));
}

Expected<std::string, IoError> save_new_screenshot(const std::string& name, std::string_view bytes) {
  const std::filesystem::path first(name);
  // The folder stays in the stem, so "shots/a.png" continues as "shots/a_2.png" in the same
  // folder.
  const std::string stem = (first.parent_path() / first.stem()).string();
  const std::string ext = first.extension().string();
  utils::AtomicWriteOptions options;
  // The write itself finds out whether the name is taken. A separate check beforehand would leave
  // a gap in which another process could create the file.
  options.no_replace = true;
  for (unsigned n = 1;; ++n) {
    const std::string candidate = n == 1 ? name : stem + "_" + std::to_string(n) + ext;
    auto written = utils::write_file_atomically(candidate, bytes, options);
    if (written) return candidate;
    // Only a taken name moves on to the next number; any other failure would repeat for every
    // candidate and ends the loop at once. The last name tried ends in _10000.
    if (written.error().code() != std::errc::file_exists || n >= 10000) return unexpected(std::move(written.error()));
  }
}

Expected<void, Error> handle_capture_command(const CaptureCommand& command, core::Context& context,
                                             const std::optional<core::capture::CaptureTimings>& timings) {
  auto made = CaptureOperations::make(context);
  if (!made) return unexpected(Error(made.error().message()));
  CaptureOperations& ops = *made;
  ops.with_device(context.device());
  if (timings) ops.with_timings(*timings);
  std::ostream& out = context.out();
  switch (command.kind) {
    case Kind::Screenshot: return screenshot(command, ops, out);
    case Kind::VideoStart: return video_start(command, ops, out);
    case Kind::VideoStop: return video_stop(command, ops, out);
  }
  return {};
}

}  // namespace qlix_lib::commands::capture
