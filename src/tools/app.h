// The app tools: the agent tools `app_list`, `app_info`, `app_launch`,
// `app_stop`, `app_clear`, `app_install` and `app_uninstall`.
//
// Each tool is a request record (the JSON arguments, described by its field
// table), a tool record with the same values (`into_tool`; no default is
// applied there, so an absent flag stays absent), and an output record.
// `execute` makes its own `AppOperations` for the call and sends one device
// command on the given `device_id`, else on the stored default device, else
// through the unbound backend. Nothing is kept between calls. The context is
// not read.
//
// A package name that begins with "-" is refused (invalid argument) before
// anything is sent, so that the device's tools cannot read it as an option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "tools/fields.h"
#include "tool_runtime.h"

namespace qlix_lib::tools::app {

using qlix_tool_runtime::ToolContext;
using qlix_tool_runtime::ToolResult;

// ---- app_list ---------------------------------------------------------------

struct AppListOutput {
  std::uint64_t count = 0;
  std::vector<core::app::AppInfo> apps;
  std::string message;  // "Found {} app(s)" or "No apps found matching the criteria."
  nlohmann::ordered_json to_json() const;
};

// `app_type`: absent or "third_party", "system", "all" (exact words);
// anything else is an invalid argument and sends nothing.
struct AppListTool {
  using Output = AppListOutput;
  std::optional<std::string> device_id;
  std::optional<std::string> filter;
  std::optional<std::string> app_type;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct AppListRequest {
  std::optional<std::string> device_id;
  std::optional<std::string> filter;
  std::optional<std::string> app_type;
  static const fields::Record<AppListRequest>& fields();
  AppListTool into_tool() && { return {std::move(device_id), std::move(filter), std::move(app_type)}; }
};

// ---- app_info ---------------------------------------------------------------

struct AppInfoOutput {
  core::app::AppDetails details;
  nlohmann::ordered_json to_json() const { return details.to_json(); }
};

struct AppInfoTool {
  using Output = AppInfoOutput;
  std::string package;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct AppInfoRequest {
  std::string package;
  std::optional<std::string> device_id;
  static const fields::Record<AppInfoRequest>& fields();
  AppInfoTool into_tool() && { return {std::move(package), std::move(device_id)}; }
};

// ---- app_launch / app_stop / app_clear ---------------------------------------

struct AppLaunchOutput {
  std::string package;
  std::optional<std::string> activity;  // written as null when absent
  std::string message;
  nlohmann::ordered_json to_json() const;
};

struct AppLaunchTool {
  using Output = AppLaunchOutput;
  std::string package;
  std::optional<std::string> device_id;
  std::optional<std::string> activity;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct AppLaunchRequest {
  std::string package;
  std::optional<std::string> device_id;
  std::optional<std::string> activity;
  static const fields::Record<AppLaunchRequest>& fields();
  AppLaunchTool into_tool() && { return {std::move(package), std::move(device_id), std::move(activity)}; }
};

// The output of `app_stop` and `app_clear`.
struct AppPackageOutput {
  std::string package;
  std::string message;
  nlohmann::ordered_json to_json() const;
};
using AppStopOutput = AppPackageOutput;
using AppClearOutput = AppPackageOutput;

// The device's answer is not examined.
struct AppStopTool {
  using Output = AppStopOutput;
  std::string package;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct AppStopRequest {
  std::string package;
  std::optional<std::string> device_id;
  static const fields::Record<AppStopRequest>& fields();
  AppStopTool into_tool() && { return {std::move(package), std::move(device_id)}; }
};

struct AppClearTool {
  using Output = AppClearOutput;
  std::string package;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct AppClearRequest {
  std::string package;
  std::optional<std::string> device_id;
  static const fields::Record<AppClearRequest>& fields();
  AppClearTool into_tool() && { return {std::move(package), std::move(device_id)}; }
};

// ---- app_install / app_uninstall -----------------------------------------------

// `success` is true in every returned output; failures are errors.
struct AppInstallOutput {
  std::string apk_path;  // as requested
  bool success = true;
  std::string message;
  nlohmann::ordered_json to_json() const;
};

// Flags resolved in `execute`: grant_permissions false, replace true,
// allow_downgrade false when absent.
struct AppInstallTool {
  using Output = AppInstallOutput;
  std::string apk_path;
  std::optional<std::string> device_id;
  std::optional<bool> grant_permissions;
  std::optional<bool> replace;
  std::optional<bool> allow_downgrade;
  // The install flags this tool sends.
  core::app::InstallOptions options() const;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct AppInstallRequest {
  std::string apk_path;
  std::optional<std::string> device_id;
  std::optional<bool> grant_permissions;
  std::optional<bool> replace;
  std::optional<bool> allow_downgrade;
  static const fields::Record<AppInstallRequest>& fields();
  // The compact telemetry JSON with the local path recorded by its length
  // only ("<path:N>"), so no host path is stored.
  std::string telemetry_json() const;
  AppInstallTool into_tool() && {
    return {std::move(apk_path), std::move(device_id), grant_permissions, replace, allow_downgrade};
  }
};

struct AppUninstallOutput {
  std::string package;
  bool success = true;
  std::string message;  // "Successfully uninstalled"
  nlohmann::ordered_json to_json() const;
};

// `keep_data` absent counts as false.
struct AppUninstallTool {
  using Output = AppUninstallOutput;
  std::string package;
  std::optional<std::string> device_id;
  std::optional<bool> keep_data;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct AppUninstallRequest {
  std::string package;
  std::optional<std::string> device_id;
  std::optional<bool> keep_data;
  static const fields::Record<AppUninstallRequest>& fields();
  AppUninstallTool into_tool() && { return {std::move(package), std::move(device_id), keep_data}; }
};

static_assert(qlix_tool_runtime::ToolExecute<AppListTool>);
static_assert(qlix_tool_runtime::ToolExecute<AppUninstallTool>);

}  // namespace qlix_lib::tools::app
