// The device file, device log and screenshot tools of the agent server.
#include "mcp/server/server.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include "adb/cli_backend.h"
#include "adb/client.h"
#include "adb/mod.h"
#include "adb/path.h"
#include "adb/protocol/wire.h"
#include "config/settings.h"
#include "core/capture.h"
#include "core/context.h"
#include "mcp/logging.h"
#include "mcp/tools/adb.h"
#include "tools/files.h"

namespace qlix_lib::mcp::server {

namespace {

namespace ftools = ::qlix_lib::tools::files;
namespace adbt = ::qlix_lib::mcp::tools::adb;
namespace capture = ::qlix_lib::core::capture;

std::shared_ptr<spdlog::logger> logger() { return logging::logger("qlix_lib::mcp::server"); }

// The chosen backend of the device tools here: `adb` (the executable the
// server was configured with or discovered) when the adb program is chosen,
// else the built-in client.
Expected<std::shared_ptr<qlix_lib::adb::AdbBackend>, qlix_lib::adb::AdbError> chosen_backend(
    const std::filesystem::path& adb, std::stop_token stop) {
  if (qlix_lib::adb::get_backend_type() == qlix_lib::adb::BackendType::External) {
    return std::make_shared<qlix_lib::adb::CliBackend>(adb, std::nullopt, utils::StopOrigin(stop));
  }
  return qlix_lib::adb::create_backend_with_settings(::qlix_lib::core::settings_or_defaults(nullptr),
                                                     utils::StopOrigin(stop));
}

// The backend of the log tools: the configured adb, else the bare name for
// a PATH search.
Expected<std::shared_ptr<qlix_lib::adb::AdbBackend>, qlix_lib::adb::AdbError> log_tools_backend(
    const NuvikServer& server, std::stop_token stop) {
  return chosen_backend(server.config().adb_path.value_or("adb"), std::move(stop));
}

// `unbound` bound to the headset of the call (`choose_device`), or the
// error result when several leave no choice.
tl::expected<std::shared_ptr<qlix_lib::adb::AdbBackend>, BodyResult> on_call_device(
    const NuvikServer& server, std::shared_ptr<qlix_lib::adb::AdbBackend> unbound, std::stop_token stop) {
  std::optional<std::string> device;
  if (auto refused = choose_device(server, device, std::move(stop), unbound.get())) return tl::unexpected(std::move(*refused));
  if (!device) return unbound;
  return std::shared_ptr<qlix_lib::adb::AdbBackend>(unbound->with_device(*device));
}

BodyResult text_or_error(tl::expected<std::string, adbt::AdbError> result) {
  if (!result) return {true, result.error().message()};
  return {false, std::move(*result)};
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + logging::shown(qlix_lib::adb::debug_quote(*value)) + ")" : std::string("None");
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += qlix_lib::adb::debug_quote(items[i]);
  }
  return logging::shown(out + "]");
}

// One screenshot at a time: two captures running together could each take
// the other's new file on the device as their own.
std::timed_mutex& screenshot_lock() {
  static std::timed_mutex mu;
  return mu;
}

BodyResult take_screenshot(const NuvikServer& server, const adbt::TakeScreenshotRequest& request,
                           std::stop_token stop) {
  std::filesystem::path adb_path;
  if (server.config().adb_path) {
    adb_path = *server.config().adb_path;
  } else {
    // A context of this call: the settings as they are now, read once.
    ::qlix_lib::core::Context call_context;
    const auto& settings = call_context.settings();
    if (!settings) return {true, "Failed to load settings: " + settings.error().message()};
    auto found = qlix_lib::adb::find_adb(*settings);
    if (!found) return {true, "ADB not found: " + found.error().message()};
    adb_path = *found;
  }
  logger()->info("Using ADB path for screenshot: {}", qlix_lib::adb::debug_quote(adb_path.string()));
  auto method = capture::parse_capture_method(request.method);
  if (!method) return {true, method.error().message()};
  // screencap takes the screen at its own size: a size other than the
  // default would be dropped without a word.
  const adbt::TakeScreenshotRequest defaults;
  if (*method == capture::CaptureMethod::Screencap &&
      (request.width != defaults.width || request.height != defaults.height)) {
    return {true,
            "The screencap method captures the screen at its own size; width and height apply to the zeltcam "
            "method only"};
  }

  std::unique_lock lock(screenshot_lock(), std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(100))) {
    if (stop.stop_requested()) return {true, "Request cancelled"};
  }
  // The shell steps (the listings before and after) go through the chosen
  // backend, so the built-in client sees a listing the headset cut.
  auto backend = chosen_backend(adb_path, stop);
  if (!backend) return {true, backend.error().message()};
  std::optional<std::string> device;
  if (auto refused = choose_device(server, device, stop, backend->get())) return std::move(*refused);
  capture::CaptureOperations ops(qlix_lib::adb::AdbClient{adb_path, std::move(*backend)}, adb_path, device);
  ops.with_stop_token(stop);
  auto image = ops.take_screenshot(*method, request.width, request.height);
  if (!image) return {true, image.error().message()};
  const char* mime = *method == capture::CaptureMethod::Zeltcam ? "image/jpeg" : "image/png";
  return {false, std::string("data:") + mime + ";base64," + qlix_lib::adb::protocol::base64_encode(*image)};
}

}  // namespace

ToolRegistry NuvikServer::tool_router_files() {
  ToolRegistry r;
  r.add(request_route<ftools::PullFileRequest>(tool_attr("pull_file", schema_of<ftools::PullFileRequest>()),
                                               [](NuvikServer&, ftools::PullFileRequest request, std::stop_token stop) {
                                                 return execute_tool(std::move(request).into_tool(), std::move(stop));
                                               }));
  r.add(request_route<ftools::PushFileRequest>(tool_attr("push_file", schema_of<ftools::PushFileRequest>()),
                                               [](NuvikServer&, ftools::PushFileRequest request, std::stop_token stop) {
                                                 return execute_tool(std::move(request).into_tool(), std::move(stop));
                                               }));
  r.add(request_route<ftools::ListDeviceFilesRequest>(
      tool_attr("list_device_files", schema_of<ftools::ListDeviceFilesRequest>()),
      [](NuvikServer&, ftools::ListDeviceFilesRequest request, std::stop_token stop) {
        return execute_tool(std::move(request).into_tool(), std::move(stop));
      }));
  r.add(request_route<ftools::DeleteDeviceFileRequest>(
      tool_attr("delete_device_file", schema_of<ftools::DeleteDeviceFileRequest>()),
      [](NuvikServer&, ftools::DeleteDeviceFileRequest request, std::stop_token stop) {
        return execute_tool(std::move(request).into_tool(), std::move(stop));
      }));
  r.add(request_route<ftools::CreateDeviceDirectoryRequest>(
      tool_attr("create_device_directory", schema_of<ftools::CreateDeviceDirectoryRequest>()),
      [](NuvikServer&, ftools::CreateDeviceDirectoryRequest request, std::stop_token stop) {
        return execute_tool(std::move(request).into_tool(), std::move(stop));
      }));

  r.add(request_route<adbt::GetLogcatRequest>(
      tool_attr("get_device_logcat", schema_of<adbt::GetLogcatRequest>()),
      [](NuvikServer& server, adbt::GetLogcatRequest request, std::stop_token stop) {
        logger()->info("Tool called: get_device_logcat with lines={}, tag={}, level={}, filters={}", request.lines,
                       debug_option(request.tag), debug_option(request.level), debug_list(request.filters));
        auto backend = log_tools_backend(server, stop);
        if (!backend) return BodyResult{true, backend.error().message()};
        auto bound = on_call_device(server, std::move(*backend), stop);
        if (!bound) return std::move(bound.error());
        return text_or_error(adbt::get_device_logcat(**bound, request, stop));
      }));
  r.add(request_route<adbt::StreamLogcatRequest>(
      tool_attr("stream_device_logcat", schema_of<adbt::StreamLogcatRequest>()),
      [](NuvikServer& server, adbt::StreamLogcatRequest request, std::stop_token stop) {
        logger()->info("Tool called: stream_device_logcat with duration={}s, tag={}, level={}, filters={}",
                       request.duration_seconds, debug_option(request.tag), debug_option(request.level),
                       debug_list(request.filters));
        auto backend = log_tools_backend(server, stop);
        if (!backend) return BodyResult{true, backend.error().message()};
        auto bound = on_call_device(server, std::move(*backend), stop);
        if (!bound) return std::move(bound.error());
        return text_or_error(adbt::stream_device_logcat(**bound, request, stop));
      }));
  r.add(request_route<adbt::TakeScreenshotRequest>(
      tool_attr("take_screenshot", schema_of<adbt::TakeScreenshotRequest>()),
      [](NuvikServer& server, adbt::TakeScreenshotRequest request, std::stop_token stop) {
        return take_screenshot(server, request, stop);
      }));
  return r;
}

}  // namespace qlix_lib::mcp::server
