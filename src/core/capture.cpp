#include "core/capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "adb/cli_backend.h"
#include "adb/device.h"
#include "adb/mod.h"
#include "adb/path.h"
#include "adb/runner.h"
#include "core/feature_support.h"
#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace qlix_lib::core::capture {

namespace {

constexpr const char* kLogTarget = "core::capture";

std::shared_ptr<spdlog::logger> logger() { return log::logger(kLogTarget); }

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = utils::parse_u64(text);
  if (!magnitude || (!text.empty() && text.front() == '+')) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    return *magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

// The extension of the last component as a path reads it: after the last
// "." of a name that does not begin with that dot; none for "..".
std::optional<std::string_view> extension_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

CaptureError cancelled() {
  return CaptureError::io(IoError(std::make_error_code(std::errc::operation_canceled), "operation cancelled"));
}

// A folder only we can enter, removed with its contents when it goes.
class PrivateTempDir {
 public:
  static Expected<PrivateTempDir, IoError> make() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "qlix-screenshot-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return unexpected(IoError::last());
    return PrivateTempDir(pattern);
  }
  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  PrivateTempDir(const PrivateTempDir&) = delete;
  ~PrivateTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The activity manager refuses a service request ("Error: Not found; no
// service started.", a permission it lacks) on either stream, and some of
// its builds then exit 0: the refusal's line, else nothing.
std::optional<std::string> service_refusal(const files::AdbCommandOutput& out) {
  for (const std::string& raw : utils::split_lines(out.stdout_text + "\n" + out.stderr_text)) {
    const std::string_view line = utils::trim(raw);
    if (line.starts_with("Error")) return std::string(line);
  }
  return std::nullopt;
}

}  // namespace

std::span<const ErrorKindRow<CaptureErrorKind>> CaptureError::kinds() {
  using P = ErrorPayload;
  static constexpr ErrorKindRow<Kind> rows[] = {
      {Kind::AdbCommandFailed, "AdbCommandFailed", P::Text, "ADB command failed: "},
      {Kind::AdbError, "AdbError", P::Adb, "ADB error: "},
      {Kind::InvalidMethod, "InvalidMethod", P::Text, "Invalid capture method: "},
      {Kind::NoScreenshotFound, "NoScreenshotFound", P::None, "No fresh screenshot file found after capture"},
      {Kind::NoVideoFound, "NoVideoFound", P::None, "No video files found after recording"},
      {Kind::PullFailed, "PullFailed", P::Text, "Failed to pull file: "},
      {Kind::Io, "Io", P::Io, "IO error: "},
      {Kind::SettingsError, "SettingsError", P::Settings, "Configuration error: "},
  };
  return rows;
}

CaptureResult<CaptureMethod> parse_capture_method(std::string_view text) {
  if (text == "zeltcam") return CaptureMethod::Zeltcam;
  if (text == "screencap") return CaptureMethod::Screencap;
  return unexpected(CaptureError::invalid_method(std::string(text)));
}

std::string_view capture_method_text(CaptureMethod method) {
  return method == CaptureMethod::Zeltcam ? "zeltcam" : "screencap";
}

std::optional<DeviceFileStat> parse_device_file_metadata(std::string_view text) {
  for (const std::string& raw : utils::split_lines(text)) {
    std::string_view line = utils::trim(raw);
    if (line.empty()) continue;
    const size_t first = line.find('|');
    if (first == std::string_view::npos) return std::nullopt;
    const size_t second = line.find('|', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto mtime = parse_i64(utils::trim(line.substr(0, first)));
    auto size = utils::parse_u64(utils::trim(line.substr(first + 1, second - first - 1)));
    std::string_view path = utils::trim(line.substr(second + 1));
    if (!mtime || !size || path.empty()) return std::nullopt;
    return DeviceFileStat{std::string(path), *mtime, *size};
  }
  return std::nullopt;
}

bool is_fresh_device_file(const DeviceFileStat& current, const std::optional<DeviceFileStat>& earlier) {
  // An empty file is a capture not written yet, whatever came before.
  if (current.size == 0) return false;
  if (!earlier) return true;
  if (current.path != earlier->path) return true;
  if (current.mtime != earlier->mtime) return current.mtime > earlier->mtime;
  return current.size > earlier->size;
}

namespace {

// A capture file the service had not finished within the wait.
CaptureError still_written(std::string_view path) {
  return CaptureError::adb_command_failed("the capture file " + std::string(path) +
                                          " was still empty or being written when the wait ended");
}

}  // namespace

std::string video_target(const std::string& pull_to, std::string_view device_path) {
  std::error_code ec;
  const bool into_dir = (!pull_to.empty() && pull_to.back() == '/') || std::filesystem::is_directory(pull_to, ec);
  if (!into_dir) return pull_to;
  std::string_view dir = pull_to;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string_view trimmed = device_path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !utils::is_valid_utf8(name)) name = "recording.mp4";
  return std::string(dir) + "/" + std::string(name);
}

CaptureResult<files::AdbCommandOutput> run_adb_command(const std::filesystem::path& adb_path,
                                                       const std::optional<std::string>& serial,
                                                       const std::vector<std::string>& args, std::stop_token stop) {
  auto out = files::run_adb(adb_path, serial, args, std::move(stop), kLogTarget);
  if (!out) return unexpected(CaptureError::io(std::move(out.error())));
  return std::move(*out);
}

CaptureResult<CaptureOperations> CaptureOperations::make(Context& context) {
  // (The error's accessors share the constructors' names.)
  auto setup = support::load_bridge(
      context, [](adb::AdbError e) { return CaptureError::adb_error(std::move(e)); },
      [](config::SettingsError e) { return CaptureError::settings_error(std::move(e)); });
  if (!setup) return unexpected(std::move(setup.error()));
  std::filesystem::path adb_path = setup->client.adb_path;
  return CaptureOperations(std::move(setup->client), std::move(adb_path), std::move(setup->default_device));
}

CaptureOperations CaptureOperations::with_adb_path(std::filesystem::path adb_path) {
  adb::AdbClient client{adb_path, std::make_shared<adb::CliBackend>(adb_path)};
  return CaptureOperations(std::move(client), std::move(adb_path), std::nullopt);
}

std::string CaptureOperations::adb_path_str() const { return utils::lossy_utf8(adb_path_.string()); }

CaptureResult<files::AdbCommandOutput> CaptureOperations::run_adb_command(const std::vector<std::string>& args) const {
  // A pull writes into a path of its own: the adb program does it. A shell
  // step goes through the chosen bridge, whose own client tells a stream the
  // headset cut before its status from a whole answer (the adb program ends
  // such a stream with status 0 and the fragment).
  if (args.empty() || args.front() != "shell") return capture::run_adb_command(adb_path_, device_, args, stop_);
  const adb::AdbClient client = device_ ? client_.with_device(*device_) : client_;
  auto run = adb::DeviceRunner::bridge(client.backend, adb::OpLimits{stop_, std::nullopt}).run_status(args);
  if (!run) {
    adb::AdbError& e = run.error();
    if (e.kind() == adb::AdbError::Kind::IoError && e.io()) return unexpected(CaptureError::io(*e.io()));
    return unexpected(CaptureError::adb_error(std::move(e)));
  }
  files::AdbCommandOutput out;
  out.stdout_text = run->out();
  out.stderr_text = run->err();
  out.status = run->status;
  out.success = run->success();
  return out;
}

CaptureResult<void> CaptureOperations::pause(std::chrono::milliseconds d) const {
  if (!utils::sleep_for(d, stop_)) return unexpected(cancelled());
  return {};
}

CaptureResult<std::string> CaptureOperations::take_screenshot(CaptureMethod method, std::uint32_t width,
                                                              std::uint32_t height) const {
  logger()->info("Taking screenshot with method={}, width={}, height={}", capture_method_text(method), width, height);
  // Without exactly one headset to address, every later step would fail
  // quietly and the wait for a fresh file would run out for nothing.
  if (auto refused = adb::check_adb_target({adb_path_.string(), device_, stop_}, stop_)) {
    return unexpected(CaptureError::adb_error(std::move(*refused)));
  }
  if (method == CaptureMethod::Zeltcam) return take_screenshot_zeltcam(width, height);
  return take_screenshot_screencap();
}

CaptureResult<std::optional<DeviceFileStat>> CaptureOperations::latest_device_file(std::string_view dir,
                                                                                   std::string_view pattern) const {
  // The folder and pattern are this module's own constants; the pattern is
  // left unquoted so that the device shell expands it.
  const std::string command = "LATEST=\"$(ls -t " + std::string(dir) + "/" + std::string(pattern) +
                              " 2>/dev/null | head -1)\"; if [ -n \"$LATEST\" ]; then stat -c '%Y|%s|%n' "
                              "\"$LATEST\"; fi";
  auto out = run_adb_command({"shell", command});
  if (!out) return unexpected(std::move(out.error()));
  // A listing that failed is no answer: read as "no file", an older file
  // would pass as this capture's.
  if (!out->success) {
    std::string why(utils::trim(out->stderr_text));
    if (why.empty()) why = utils::trim(out->stdout_text);
    if (why.empty()) why = "the command exited with status " + std::to_string(out->status) + " and printed nothing";
    return unexpected(CaptureError::adb_command_failed("Could not list " + std::string(dir) + ": " + why));
  }
  if (utils::trim(out->stdout_text).empty()) return std::optional<DeviceFileStat>();
  // An answer that is not the listing is no answer either: read as "no
  // file", an older file would pass as this capture's.
  auto latest = parse_device_file_metadata(out->stdout_text);
  if (!latest) {
    return unexpected(CaptureError::adb_command_failed("Could not list " + std::string(dir) +
                                                       ": the answer is not a file listing: " +
                                                       std::string(utils::trim(out->stdout_text))));
  }
  return latest;
}

CaptureResult<DeviceFileStat> CaptureOperations::wait_for_fresh_screenshot(const std::optional<DeviceFileStat>& earlier,
                                                                           std::chrono::milliseconds timeout,
                                                                           std::chrono::milliseconds interval) const {
  const auto start = std::chrono::steady_clock::now();
  // The service may list its file while it still writes it: a fresh file is
  // taken once two listings in a row show it unchanged.
  std::optional<DeviceFileStat> seen;
  while (std::chrono::steady_clock::now() - start < timeout) {
    if (stop_.stop_requested()) return unexpected(cancelled());
    auto latest = latest_device_file(kScreenshotDir, kScreenshotPattern);
    if (!latest) return unexpected(std::move(latest.error()));
    if (*latest && is_fresh_device_file(**latest, earlier)) {
      const DeviceFileStat& f = **latest;
      if (seen == f) {
        logger()->info("Found fresh screenshot: {} (mtime={}, size={})", f.path, f.mtime, f.size);
        return f;
      }
      seen = f;
    } else {
      seen.reset();
    }
    if (auto slept = pause(interval); !slept) return unexpected(std::move(slept.error()));
  }
  if (seen) return unexpected(still_written(seen->path));
  return unexpected(CaptureError::no_screenshot_found());
}

CaptureResult<std::string> CaptureOperations::take_screenshot_zeltcam(std::uint32_t width, std::uint32_t height) const {
  logger()->info("Taking screenshot using Zelt Cam service ({}x{})", width, height);
  auto earlier = latest_device_file(kScreenshotDir, kScreenshotPattern);
  if (!earlier) return unexpected(std::move(earlier.error()));
  const std::string request = "am startservice -n " + std::string(kCaptureService) +
                              " -a TAKE_SCREENSHOT --ei screenshot_width " + std::to_string(width) +
                              " --ei screenshot_height " + std::to_string(height) + " -e capture_entrypoint YQD";
  // A request the activity manager refused (its status, or its "Error"
  // line) starts no capture, so there is no file to wait for. A request it
  // took answers nothing useful: only a new file tells.
  auto sent = run_adb_command({"shell", request});
  if (!sent) return unexpected(std::move(sent.error()));
  if (!sent->success) {
    return unexpected(CaptureError::adb_command_failed("Failed to request a screenshot: " + files::failure_text(*sent)));
  }
  if (auto refused = service_refusal(*sent)) {
    return unexpected(CaptureError::adb_command_failed("Failed to request a screenshot: " + *refused));
  }
  auto fresh = wait_for_fresh_screenshot(*earlier, timings_.screenshot_timeout, timings_.screenshot_poll);
  if (!fresh) return unexpected(std::move(fresh.error()));
  return pull_screenshot(fresh->path);
}

CaptureResult<std::string> CaptureOperations::take_screenshot_screencap() const {
  logger()->info("Taking screenshot using Android screencap (fallback method)");
  // The image comes straight from screencap's standard output: no device
  // folder is needed (the capture service's own may not exist) and nothing
  // is left behind.
  const adb::AdbClient client = device_ ? client_.with_device(*device_) : client_;
  auto run = adb::DeviceRunner::bridge(client.backend, adb::OpLimits{stop_, std::nullopt})
                 .run_status({"shell", "screencap", "-p"});
  if (!run) {
    adb::AdbError& e = run.error();
    if (e.kind() == adb::AdbError::Kind::IoError && e.io()) return unexpected(CaptureError::io(*e.io()));
    return unexpected(CaptureError::adb_error(std::move(e)));
  }
  if (!run->success() || run->cut) {
    return unexpected(CaptureError::adb_command_failed("Screencap failed: " + run->words()));
  }
  std::string png = std::move(run->stdout_data);
  if (png.compare(0, 8, std::string_view("\x89PNG\r\n\x1a\n", 8)) != 0) {
    return unexpected(CaptureError::adb_command_failed(png.empty()
                                                           ? std::string("Screencap failed: screencap printed no image")
                                                           : "Screencap failed: the answer is not a PNG image"));
  }
  // A whole PNG ends with its IEND chunk: a stream cut mid-image can still
  // end with status 0 (the adb program hands over what arrived).
  static constexpr std::string_view kIend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  if (png.size() < 8 + kIend.size() || std::string_view(png).substr(png.size() - kIend.size()) != kIend) {
    return unexpected(CaptureError::adb_command_failed("Screencap failed: the answer is not a whole PNG image (" +
                                                       std::to_string(png.size()) + " bytes, no end chunk)"));
  }
  logger()->info("Successfully captured screenshot ({} bytes)", png.size());
  return png;
}

CaptureResult<std::string> CaptureOperations::pull_screenshot(const std::string& device_path) const {
  std::string ext = "jpg";
  if (auto e = extension_of(device_path); e && utils::is_valid_utf8(*e)) ext = std::string(*e);
  auto dir = PrivateTempDir::make();
  if (!dir) return unexpected(CaptureError::io(std::move(dir.error())));
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::filesystem::path local = dir->path() / ("mcp_screenshot_" + std::to_string(::getpid()) + "_" +
                                                     std::to_string(micros) + "." + ext);
  auto out = run_adb_command({"pull", "--", device_path, local.string()});
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success)
    return unexpected(
        CaptureError::pull_failed("Failed to pull screenshot: " + files::transfer_failure_text(*out)));
  std::ifstream in(local, std::ios::binary);
  if (!in) return unexpected(CaptureError::io(IoError::last()));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return unexpected(CaptureError::io(IoError::last()));
  logger()->info("Successfully captured screenshot ({} bytes)", data.size());
  return data;
}

CaptureResult<std::string> CaptureOperations::start_video_recording(std::uint32_t width, std::uint32_t height,
                                                                    std::uint32_t bitrate) const {
  logger()->info("Starting video recording with width={}, height={}, bitrate={}", width, height, bitrate);
  const std::string service = "am startservice -n " + std::string(kCaptureService) + " -a ";
  auto params = run_adb_command({"shell", service + "com.ambrel.zeltcam.SET_RECORDING_PARAMS --ei width " +
                                              std::to_string(width) + " --ei height " + std::to_string(height) +
                                              " --ei bitrate " + std::to_string(bitrate)});
  if (!params) return unexpected(std::move(params.error()));
  // Refused by its status or, with status 0, by the activity manager's own
  // "Error" line.
  std::optional<std::string> params_refused;
  if (!params->success) {
    params_refused = files::failure_text(*params);
  } else {
    params_refused = service_refusal(*params);
  }
  if (params_refused) logger()->warn("Failed to set recording params (may be optional): {}", *params_refused);
  auto started = run_adb_command({"shell", service + "com.ambrel.zeltcam.START_RECORDING"});
  if (!started) return unexpected(std::move(started.error()));
  if (!started->success) {
    return unexpected(
        CaptureError::adb_command_failed("Failed to start video recording: " + files::failure_text(*started)));
  }
  if (auto refused = service_refusal(*started)) {
    return unexpected(CaptureError::adb_command_failed("Failed to start video recording: " + *refused));
  }
  if (auto slept = pause(timings_.after_start); !slept) return unexpected(std::move(slept.error()));
  logger()->info("Video recording started successfully");
  return std::string(params_refused ? kRecordingStartedOwnSettings : kRecordingStarted);
}

CaptureResult<VideoFile> CaptureOperations::stop_video_recording(const std::optional<std::string>& pull_to) const {
  logger()->info("Stopping video recording with pull_to={}",
                 pull_to ? "Some(" + adb::debug_quote(*pull_to) + ")" : std::string("None"));
  // What was newest before this stop: a file that is still the newest, and
  // unchanged, afterwards was not written by this recording.
  auto before = latest_device_file(kRecordingDir, kRecordingPattern);
  if (!before) return unexpected(std::move(before.error()));
  auto stopped = run_adb_command(
      {"shell", "am startservice -n " + std::string(kCaptureService) + " -a com.ambrel.zeltcam.STOP_RECORDING"});
  if (!stopped) return unexpected(std::move(stopped.error()));
  if (!stopped->success) {
    return unexpected(
        CaptureError::adb_command_failed("Failed to stop video recording: " + files::failure_text(*stopped)));
  }
  if (auto refused = service_refusal(*stopped)) {
    return unexpected(CaptureError::adb_command_failed("Failed to stop video recording: " + *refused));
  }
  if (auto slept = pause(timings_.after_stop); !slept) return unexpected(std::move(slept.error()));
  // The service may still be finishing the file: it is taken once two
  // listings in a row show it non-empty and unchanged, within the
  // screenshot wait's bound.
  const auto start = std::chrono::steady_clock::now();
  std::optional<DeviceFileStat> seen;
  DeviceFileStat video;
  for (;;) {
    if (stop_.stop_requested()) return unexpected(cancelled());
    auto latest = latest_device_file(kRecordingDir, kRecordingPattern);
    if (!latest) return unexpected(std::move(latest.error()));
    if (!*latest) return unexpected(CaptureError::no_video_found());
    const DeviceFileStat& f = **latest;
    const bool fresh = is_fresh_device_file(f, *before);
    if (!fresh && *before && f.path == (*before)->path) {
      logger()->warn("Newest recording {} was not written by this recording", f.path);
      return unexpected(CaptureError::no_video_found());
    }
    if (fresh && seen == f) {
      video = f;
      break;
    }
    seen = f;
    if (std::chrono::steady_clock::now() - start >= timings_.screenshot_timeout) {
      return unexpected(still_written(f.path));
    }
    if (auto slept = pause(timings_.screenshot_poll); !slept) return unexpected(std::move(slept.error()));
  }
  logger()->info("Found latest video: {}", video.path);
  VideoFile result;
  result.device_path = video.path;
  result.size = video.size;
  if (pull_to) {
    std::string target = video_target(*pull_to, video.path);
    // The recording is finished and on the headset either way: a pull that
    // fails is reported with it, so the file is not lost from sight.
    auto pulled = files::pull_atomically(adb_path_, device_, video.path, target, stop_, kLogTarget);
    if (!pulled) {
      result.pull_error = CaptureError::io(std::move(pulled.error())).message();
    } else if (!pulled->success) {
      result.pull_error =
          CaptureError::pull_failed("Failed to pull video file: " + files::transfer_failure_text(*pulled)).message();
    } else {
      logger()->info("Pulled video to: {}", target);
      result.local_path = std::move(target);
    }
  }
  return result;
}

}  // namespace qlix_lib::core::capture
