// Screenshots and screen recordings of the headset.
//
// Two screenshot methods: ask the headset's capture service to write a JPEG
// into its screenshot folder, then wait for a fresh file there and pull it;
// or run the device's `screencap` tool. Recordings are started and stopped
// through the same service, which writes MP4 files into its recording
// folder. Like the file operations, every device step starts the adb
// executable as a child process.
//
// The waits (the freshness poll after a screenshot request, the pauses after
// starting and stopping a recording) take their lengths from `CaptureTimings`
// and end early when the stop token given with `with_stop_token` is
// triggered; the child processes are killed then too. A screenshot is pulled
// into a private folder (0700) that is removed again on every path. Used by
// one thread at a time; no state is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adb/client.h"
#include "adb/device.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/feature_error.h"
#include "core/files.h"
#include "utils/error.h"

namespace qlix_lib::core::capture {

enum class CaptureErrorKind {
  AdbCommandFailed,  // text
  AdbError,          // a device bridge error
  InvalidMethod,     // the text that is not a method
  NoScreenshotFound,
  NoVideoFound,
  PullFailed,     // text
  Io,             // an I/O error
  SettingsError,  // a settings error
};

// "ADB command failed: {}", "ADB error: {}", "Invalid capture method: {}",
// "No fresh screenshot file found after capture", "No video files found
// after recording", "Failed to pull file: {}", "IO error: {}",
// "Configuration error: {}"; AdbError, Io and SettingsError have the wrapped
// error as their cause.
class CaptureError : public FeatureError<CaptureError, CaptureErrorKind> {
 public:
  // The accessors of the wrapped errors, beside the constructors of the same name.
  using FeatureError::adb_error;
  using FeatureError::settings_error;

  static CaptureError adb_command_failed(std::string text) {
    return with_text(Kind::AdbCommandFailed, std::move(text));
  }
  static CaptureError adb_error(adb::AdbError error) { return wrapping(Kind::AdbError, std::move(error)); }
  static CaptureError invalid_method(std::string text) { return with_text(Kind::InvalidMethod, std::move(text)); }
  static CaptureError no_screenshot_found() { return of(Kind::NoScreenshotFound); }
  static CaptureError no_video_found() { return of(Kind::NoVideoFound); }
  static CaptureError pull_failed(std::string text) { return with_text(Kind::PullFailed, std::move(text)); }
  static CaptureError io(IoError error) { return wrapping(Kind::Io, std::move(error)); }
  static CaptureError settings_error(config::SettingsError error) {
    return wrapping(Kind::SettingsError, std::move(error));
  }

 private:
  friend FeatureError;
  CaptureError() = default;
  static std::span<const ErrorKindRow<Kind>> kinds();
};

template <typename T>
using CaptureResult = Expected<T, CaptureError>;

enum class CaptureMethod { Zeltcam, Screencap };

// Exactly "zeltcam" or "screencap" (letter case counts); anything else is
// InvalidMethod carrying the text.
[[nodiscard]] CaptureResult<CaptureMethod> parse_capture_method(std::string_view text);
// "zeltcam" or "screencap".
std::string_view capture_method_text(CaptureMethod method);

// The newest file of a device folder.
struct DeviceFileStat {
  std::string path;
  std::int64_t mtime = 0;  // seconds since the Unix epoch
  std::uint64_t size = 0;  // bytes
  bool operator==(const DeviceFileStat&) const = default;
};

// What stopping a recording found.
struct VideoFile {
  std::string device_path;
  std::optional<std::uint64_t> size;
  std::optional<std::string> local_path;  // when it was pulled
  // Why a pull that was asked for did not happen ("Failed to pull video
  // file: …"): the recording was stopped and stays on the headset.
  std::optional<std::string> pull_error;
  bool operator==(const VideoFile&) const = default;
};

inline constexpr std::string_view kScreenshotDir = "/sdcard/Ambrel/Screenshots";
inline constexpr std::string_view kScreenshotPattern = "*.jpg";
inline constexpr std::string_view kRecordingDir = "/sdcard/Ambrel/VideoShots";
inline constexpr std::string_view kRecordingPattern = "*.mp4";
inline constexpr std::string_view kCaptureService = "com.ambrel.zeltcam/.capture.CaptureService";
inline constexpr std::string_view kRecordingStarted =
    "Video recording started. Call stop_video_recording to stop and save.";
// The same when the headset refused the size and bitrate asked for.
inline constexpr std::string_view kRecordingStartedOwnSettings =
    "Video recording started with the headset's own size and bitrate (it refused the ones asked for). "
    "Call stop_video_recording to stop and save.";

// How long the capture steps wait. Tests shorten them.
struct CaptureTimings {
  // A fresh screenshot must appear within this long.
  std::chrono::milliseconds screenshot_timeout{8000};
  // Pause between two looks for it.
  std::chrono::milliseconds screenshot_poll{250};
  // Pause after asking the service to start recording.
  std::chrono::milliseconds after_start{500};
  // Pause after asking it to stop, so that it can finish the file.
  std::chrono::milliseconds after_stop{2000};
};

// ---- pure helpers ----------------------------------------------------------

// The first non-blank line, trimmed, split at its first two "|" into mtime
// (signed decimal), size (unsigned decimal, optional "+") and path (the rest,
// trimmed, not empty). Anything missing or unreadable gives nothing; later
// lines are never read.
std::optional<DeviceFileStat> parse_device_file_metadata(std::string_view text);
// Without an earlier file: fresh when not empty. Another path: fresh. The
// same path: fresh when newer, or as old and larger.
bool is_fresh_device_file(const DeviceFileStat& current, const std::optional<DeviceFileStat>& earlier);
// Where a pulled recording goes: inside `pull_to` (trailing "/" removed)
// under the device file's name when `pull_to` ends with "/" or is an
// existing folder ("recording.mp4" when the name is not UTF-8 or missing);
// otherwise `pull_to` itself.
std::string video_target(const std::string& pull_to, std::string_view device_path);

class CaptureOperations {
 public:
  CaptureOperations(adb::AdbClient client, std::filesystem::path adb_path, std::optional<std::string> device)
      : client_(std::move(client)), adb_path_(std::move(adb_path)), device_(std::move(device)) {}

  // Loads the settings (failure: SettingsError), creates the backend
  // (failure: AdbError), finds adb (the bare name "adb" when none is found)
  // and takes the stored default device (the "default_device" setting as
  // stored) as the device.
  [[nodiscard]] static CaptureResult<CaptureOperations> make(Context& context);
  // Without settings: `adb_path` for every step, no device.
  static CaptureOperations with_adb_path(std::filesystem::path adb_path);

  // A serial replaces the device; none keeps the current one.
  CaptureOperations& with_device(const std::optional<std::string>& serial) {
    if (serial) device_ = serial;
    return *this;
  }
  CaptureOperations& with_timings(CaptureTimings timings) {
    timings_ = timings;
    return *this;
  }
  // Ends waits and running children when stop is requested; the operation
  // then fails with Io (operation cancelled).
  CaptureOperations& with_stop_token(std::stop_token stop) {
    stop_ = std::move(stop);
    return *this;
  }

  const adb::AdbClient& client() const { return client_; }
  const std::optional<std::string>& device() const { return device_; }
  const CaptureTimings& timings() const { return timings_; }
  // The adb path as text (invalid UTF-8 replaced by U+FFFD).
  std::string adb_path_str() const;

  // The image file's bytes: JPEG from the service, PNG from screencap. The
  // width and height are used by the service only. A failure of one method
  // is returned; the other is not tried.
  [[nodiscard]] CaptureResult<std::string> take_screenshot(CaptureMethod method, std::uint32_t width,
                                                           std::uint32_t height) const;
  // Sets the recording parameters (a refusal there is only logged, and the
  // answer then says the headset records with its own) and starts
  // recording; `bitrate` in bits per second.
  [[nodiscard]] CaptureResult<std::string> start_video_recording(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t bitrate) const;
  // Stops recording and returns the recording that this stop finished: the
  // newest file of the recording folder, which must be fresh against the
  // newest file seen just before the stop request (NoVideoFound otherwise,
  // so an older recording is never returned). Pulls it when `pull_to` is
  // given; a failed pull leaves no partial file (`files::pull_atomically`)
  // and is not the stop's failure: the result names the recording and
  // carries the pull's error in `pull_error`.
  [[nodiscard]] CaptureResult<VideoFile> stop_video_recording(const std::optional<std::string>& pull_to) const;

  // ---- inner steps -----------------------------------------------------------
  [[nodiscard]] CaptureResult<std::string> take_screenshot_zeltcam(std::uint32_t width, std::uint32_t height) const;
  [[nodiscard]] CaptureResult<std::string> take_screenshot_screencap() const;
  // Looks at once, then every `interval` until a fresh file appears; no look
  // starts once `timeout` has passed (NoScreenshotFound).
  [[nodiscard]] CaptureResult<DeviceFileStat> wait_for_fresh_screenshot(const std::optional<DeviceFileStat>& earlier,
                                                                        std::chrono::milliseconds timeout,
                                                                        std::chrono::milliseconds interval) const;
  // The newest file of `dir` matching the shell pattern `pattern`.
  [[nodiscard]] CaptureResult<std::optional<DeviceFileStat>> latest_device_file(std::string_view dir,
                                                                                std::string_view pattern) const;
  // Pulls a device file into a private temporary folder and returns its
  // bytes; the folder is removed on every path.
  [[nodiscard]] CaptureResult<std::string> pull_screenshot(const std::string& device_path) const;
  // One adb run; a start failure is Io.
  [[nodiscard]] CaptureResult<files::AdbCommandOutput> run_adb_command(const std::vector<std::string>& args) const;

 private:
  // Sleeps for `d`; Io (cancelled) when stop is requested meanwhile.
  [[nodiscard]] CaptureResult<void> pause(std::chrono::milliseconds d) const;

  adb::AdbClient client_;
  std::filesystem::path adb_path_;
  std::optional<std::string> device_;
  CaptureTimings timings_;
  std::stop_token stop_;
};

// `run_adb` of the file operations with a start failure as Io.
[[nodiscard]] CaptureResult<files::AdbCommandOutput> run_adb_command(const std::filesystem::path& adb_path,
                                                                     const std::optional<std::string>& serial,
                                                                     const std::vector<std::string>& args,
                                                                     std::stop_token stop = {});

}  // namespace qlix_lib::core::capture
