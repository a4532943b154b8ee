/*
 * Connects the app tools to the core app operations: a request's fields come in, one operation
 * runs, and a typed output or a ToolError goes out. Every execute first builds an AppOperations
 * from the tool context, so a failure there is reported before any argument is looked at. Tools
 * that take a package then refuse option-like names before the device operation is called.
 * Operation errors pass through convert, and the to_json methods fix the order of the keys in the
 * replies. The request tables hold the field names and the help texts, including defaults that the
 * execute code applies separately.
 */
#include "tools/app.h"

#include "core/context.h"
#include "core/tool_errors.h"
#include "tools/device.h"

namespace qlix_lib::tools::app {

namespace ops = qlix_lib::core::app;
using qlix_tool_runtime::ToolError;
using K = ToolError::Kind;

namespace {

// Both texts come from the device tools, so the wording of shared fields is changed there and
// stays the same in both groups.
constexpr const char* kRequestDescription = device::kRequestDescription;
constexpr const char* kDeviceIdDescription = device::kDeviceIdDescription;

// Install and uninstall failures are plain messages; every other app error
// converts as the shared rule says.
ToolError convert(const ops::AppError& e) {
  // These two kinds skip the shared mapping: the caller gets the message as it stands, under the
  // Internal kind.
  if (e.kind() == ops::AppError::Kind::InstallFailed || e.kind() == ops::AppError::Kind::UninstallFailed) {
    return ToolError::make(K::Internal, e.message());
  }
  return core::from_app_error(e);
}

// A package that could pass for an option of the device's tools or of adb.
std::optional<ToolError> refuse_option_like(const std::string& package) {
  // Only the first character counts: "-r" is refused, while "com.my-app" passes. An empty name
  // passes too and is left to the operation.
  if (!package.empty() && package.front() == '-') {
    return ToolError::make(K::InvalidArgument, "Invalid package name '" + package + "': it cannot begin with '-'");
  }
  return std::nullopt;
}

// An absent value becomes an explicit JSON null, so the key stays in the reply.
nlohmann::ordered_json nullable(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ---- request tables ----------------------------------------------------------

const fields::Record<AppListRequest>& AppListRequest::fields() {
  // The table is a function-local static: it is built on the first call, and later calls return a
  // reference to the same object. The member pointers tie each JSON name to the request field it
  // fills. The other request tables below follow the same pattern.
  static const fields::Record<AppListRequest> t{
      "AppListRequest",
      kRequestDescription,
      {
          fields::optional(&AppListRequest::device_id, "device_id", kDeviceIdDescription),
          fields::optional(&AppListRequest::filter, "filter", "Filter by package name substring"),
          fields::optional(&AppListRequest::app_type, "app_type",
                           "App type filter: 'all', 'system', or 'third_party' (default: 'third_party')"),
      }};
  return t;
}

const fields::Record<AppInfoRequest>& AppInfoRequest::fields() {
  static const fields::Record<AppInfoRequest> t{
      "AppInfoRequest",
      kRequestDescription,
      {
          fields::required(&AppInfoRequest::package, "package",
                           "Package name to get info for (e.g., com.ambrel.myapp)"),
          fields::optional(&AppInfoRequest::device_id, "device_id", kDeviceIdDescription),
      }};
  return t;
}

const fields::Record<AppLaunchRequest>& AppLaunchRequest::fields() {
  static const fields::Record<AppLaunchRequest> t{
      "AppLaunchRequest",
      kRequestDescription,
      {
          fields::required(&AppLaunchRequest::package, "package", "Package name to launch (e.g., com.ambrel.myapp)"),
          fields::optional(&AppLaunchRequest::device_id, "device_id", kDeviceIdDescription),
          fields::optional(&AppLaunchRequest::activity, "activity", "Specific activity to launch (optional)"),
      }};
  return t;
}

const fields::Record<AppStopRequest>& AppStopRequest::fields() {
  static const fields::Record<AppStopRequest> t{
      "AppStopRequest",
      kRequestDescription,
      {
          fields::required(&AppStopRequest::package, "package", "Package name to stop (e.g., com.ambrel.myapp)"),
          fields::optional(&AppStopRequest::device_id, "device_id", kDeviceIdDescription),
      }};
  return t;
}

const fields::Record<AppClearRequest>& AppClearRequest::fields() {
  static const fields::Record<AppClearRequest> t{
      "AppClearRequest",
      kRequestDescription,
      {
          fields::required(&AppClearRequest::package, "package",
                           "Package name to clear data for (e.g., com.ambrel.myapp)"),
          fields::optional(&AppClearRequest::device_id, "device_id", kDeviceIdDescription),
      }};
  return t;
}

// The defaults named in these descriptions are only text. The values come from
// AppInstallTool::options(), so a changed default must be changed in both places.
const fields::Record<AppInstallRequest>& AppInstallRequest::fields() {
  static const fields::Record<AppInstallRequest> t{
      "AppInstallRequest",
      kRequestDescription,
      {
          fields::required(&AppInstallRequest::apk_path, "apk_path", "Path to the APK file to install"),
          fields::optional(&AppInstallRequest::device_id, "device_id", kDeviceIdDescription),
          fields::optional(&AppInstallRequest::grant_permissions, "grant_permissions",
                           "Grant all runtime permissions on install (default: false)"),
          fields::optional(&AppInstallRequest::replace, "replace",
                           "Replace existing application, keeping data (default: true)"),
          fields::optional(&AppInstallRequest::allow_downgrade, "allow_downgrade",
                           "Allow version downgrade (default: false)"),
      }};
  return t;
}

const fields::Record<AppUninstallRequest>& AppUninstallRequest::fields() {
  static const fields::Record<AppUninstallRequest> t{
      "AppUninstallRequest",
      kRequestDescription,
      {
          fields::required(&AppUninstallRequest::package, "package",
                           "Package name to uninstall (e.g., com.ambrel.myapp)"),
          fields::optional(&AppUninstallRequest::device_id, "device_id", kDeviceIdDescription),
          fields::optional(&AppUninstallRequest::keep_data, "keep_data", "Keep app data and cache (default: false)"),
      }};
  return t;
}

// Gives the request as JSON for telemetry without the local path, which is replaced by its length
// in bytes: "/tmp/a.apk" becomes "<path:10>". The other fields stay as fields::to_json wrote them.
std::string AppInstallRequest::telemetry_json() const {
  auto j = fields::to_json(*this);
  j["apk_path"] = "<path:" + std::to_string(apk_path.size()) + ">";
  // With the replace handler, invalid UTF-8 in a field becomes the replacement character; the
  // default handler would throw. The -1 keeps the output on one line.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- outputs -------------------------------------------------------------------

nlohmann::ordered_json AppListOutput::to_json() const {
  nlohmann::ordered_json j;
  j["count"] = count;
  // Set as an array before the loop, so that an empty list is written as [] and not as null.
  j["apps"] = nlohmann::ordered_json::array();
  for (const auto& a : apps) j["apps"].push_back(a.to_json());
  j["message"] = message;
  return j;
}

nlohmann::ordered_json AppLaunchOutput::to_json() const {
  nlohmann::ordered_json j;
  j["package"] = package;
  j["activity"] = nullable(activity);
  j["message"] = message;
  return j;
}

nlohmann::ordered_json AppPackageOutput::to_json() const {
  nlohmann::ordered_json j;
  j["package"] = package;
  j["message"] = message;
  return j;
}

nlohmann::ordered_json AppInstallOutput::to_json() const {
  nlohmann::ordered_json j;
  j["apk_path"] = apk_path;
  j["success"] = success;
  j["message"] = message;
  return j;
}

nlohmann::ordered_json AppUninstallOutput::to_json() const {
  nlohmann::ordered_json j;
  j["package"] = package;
  j["success"] = success;
  j["message"] = message;
  return j;
}

// ---- execute ---------------------------------------------------------------------

ToolResult<AppListOutput> AppListTool::execute(ToolContext& ctx) {
  auto operations = ops::AppOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  // A missing app_type means third-party apps. A type that is still empty here can only come from
  // text that did not parse, so *app_type in the error below has a value.
  const auto type = app_type ? ops::parse_app_type(*app_type) : std::optional(ops::AppType::ThirdParty);
  if (!type) {
    return tl::unexpected(ToolError::make(
        K::InvalidArgument, "Invalid app_type '" + *app_type + "'. Use 'all', 'system', or 'third_party'"));
  }
  auto apps = operations->list_apps(device_id, *type, filter);
  if (!apps) return tl::unexpected(convert(apps.error()));
  AppListOutput out;
  // The count is taken before the list is moved out on the next line; afterwards the size of *apps
  // could not be relied on.
  out.count = apps->size();
  out.apps = std::move(*apps);
  // No match is a success with count 0 and its own message, not an error.
  out.message = out.count > 0 ? "Found " + std::to_string(out.count) + " app(s)"
                              : std::string("No apps found matching the criteria.");
  return out;
}

ToolResult<AppInfoOutput> AppInfoTool::execute(ToolContext& ctx) {
  auto operations = ops::AppOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  // Checked before the call, so a refused name never reaches get_app_info.
  if (auto refused = refuse_option_like(package)) return tl::unexpected(std::move(*refused));
  auto details = operations->get_app_info(device_id, package);
  if (!details) return tl::unexpected(convert(details.error()));
  return AppInfoOutput{std::move(*details)};
}

ToolResult<AppLaunchOutput> AppLaunchTool::execute(ToolContext& ctx) {
  auto operations = ops::AppOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  if (auto refused = refuse_option_like(package)) return tl::unexpected(std::move(*refused));
  if (auto done = operations->launch_app(device_id, package, activity); !done) {
    return tl::unexpected(convert(done.error()));
  }
  AppLaunchOutput out;
  out.package = package;
  out.activity = activity;
  // The message is built from the request, not from device output: package "com.ambrel.myapp" with
  // activity ".Main" gives "Launched com.ambrel.myapp/.Main".
  out.message = activity ? "Launched " + package + "/" + *activity : "Launched " + package;
  return out;
}

ToolResult<AppStopOutput> AppStopTool::execute(ToolContext& ctx) {
  auto operations = ops::AppOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  if (auto refused = refuse_option_like(package)) return tl::unexpected(std::move(*refused));
  if (auto done = operations->stop_app(device_id, package); !done) return tl::unexpected(convert(done.error()));
  // The values are given by position, package first and then message; two strings in the wrong
  // order would still compile.
  return AppStopOutput{package, "Stopped " + package};
}

ToolResult<AppClearOutput> AppClearTool::execute(ToolContext& ctx) {
  auto operations = ops::AppOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  if (auto refused = refuse_option_like(package)) return tl::unexpected(std::move(*refused));
  if (auto done = operations->clear_app_data(device_id, package); !done) {
    return tl::unexpected(convert(done.error()));
  }
  return AppClearOutput{package, "Cleared data for " + package};
}

// Fills in the fields the caller left out. Only replace defaults to true, so an install over an
// existing app works unless the caller sends an explicit false.
ops::InstallOptions AppInstallTool::options() const {
  ops::InstallOptions o;
  o.grant_permissions = grant_permissions.value_or(false);
  o.replace = replace.value_or(true);
  o.allow_downgrade = allow_downgrade.value_or(false);
  return o;
}

ToolResult<AppInstallOutput> AppInstallTool::execute(ToolContext& ctx) {
  auto operations = ops::AppOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  auto output = operations->install_app(device_id, apk_path, options());
  if (!output) return tl::unexpected(convert(output.error()));
  // Success is the constant true because a failed install has already returned as an error. The
  // message is the text install_app gave back.
  return AppInstallOutput{apk_path, true, std::move(*output)};
}

ToolResult<AppUninstallOutput> AppUninstallTool::execute(ToolContext& ctx) {
  auto operations = ops::AppOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  if (auto refused = refuse_option_like(package)) return tl::unexpected(std::move(*refused));
  // Without keep_data the app's data goes with it; keeping it takes an explicit true.
  auto output = operations->uninstall_app(device_id, package, keep_data.value_or(false));
  if (!output) return tl::unexpected(convert(output.error()));
  // The text returned by uninstall_app is not passed on: after the error check, the reply carries
  // a fixed message.
  return AppUninstallOutput{package, true, "Successfully uninstalled"};
}

}  // namespace qlix_lib::tools::app
