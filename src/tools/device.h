// The device tools: the agent tools `device_list`, `device_info`,
// `device_connect`, `device_disconnect`, `device_wake`, `device_reboot`,
// `device_battery`, `device_controllers`, `device_proximity_sensor` and
// `device_proximity_sensor_status`.
//
// Each tool is a request record (the JSON arguments, described by its field
// table), a tool record holding the same values (`into_tool`), and an output
// record. `execute` makes its own `DeviceOperations` for the call, sends one
// bridge command or shell line (the information tool: the listing and five
// property reads) and drops it again; nothing is kept between calls, so
// calls may run on several threads at once. The context is not read.
//
// Device choice (all but list, info, connect, disconnect): the given
// `device_id`, else the stored default device, else the one attached
// device; none or several fail as the bridge says, before the command is
// sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/device.h"
#include "core/device.h"
#include "tools/fields.h"
#include "tool_runtime.h"

namespace qlix_lib::tools::device {

using qlix_tool_runtime::ToolContext;
using qlix_tool_runtime::ToolResult;

// The description every request record's schema carries.
inline constexpr const char* kRequestDescription = "Generated MCP request struct for this tool.";
inline constexpr const char* kDeviceIdDescription = "Device ID (optional if only one device connected)";

// ---- device_list -----------------------------------------------------------

struct DeviceListOutput {
  std::uint64_t count = 0;
  std::vector<adb::DeviceInfo> devices;
  std::string message;  // "Found {} device(s)" or the no-devices text
  nlohmann::ordered_json to_json() const;
};

inline constexpr const char* kNoDevicesMessage = "No devices connected. Connect a Zelt Trelk device via USB or WiFi.";

struct DeviceListTool {
  using Output = DeviceListOutput;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

// No fields: read from "{}" (or nothing), recorded as "{}".
struct DeviceListRequest {
  static const fields::Record<DeviceListRequest>& fields();
  DeviceListTool into_tool() && { return {}; }
};

// ---- device_info -----------------------------------------------------------

struct DeviceInfoOutput {
  adb::DeviceDetails details;
  nlohmann::ordered_json to_json() const { return details.to_json(); }
};

// Fails with "Device not found: {}" when no listed device has exactly this
// id; properties that cannot be read are left out.
struct DeviceInfoTool {
  using Output = DeviceInfoOutput;
  std::string device_id;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct DeviceInfoRequest {
  std::string device_id;
  static const fields::Record<DeviceInfoRequest>& fields();
  DeviceInfoTool into_tool() && { return {std::move(device_id)}; }
};

// ---- device_connect / device_disconnect -------------------------------------

struct DeviceConnectOutput {
  std::string address;
  bool success = false;
  std::string message;
  nlohmann::ordered_json to_json() const;
};

// A refused connection is a successful call with `success` false. An
// address beginning with "-" is refused before anything is sent.
struct DeviceConnectTool {
  using Output = DeviceConnectOutput;
  std::string address;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct DeviceConnectRequest {
  std::string address;
  static const fields::Record<DeviceConnectRequest>& fields();
  DeviceConnectTool into_tool() && { return {std::move(address)}; }
};

struct DeviceDisconnectOutput {
  std::optional<std::string> address;  // written as null when absent
  std::string message;                 // the bridge's trimmed output
  nlohmann::ordered_json to_json() const;
};

// Without an address every network connection is dropped.
struct DeviceDisconnectTool {
  using Output = DeviceDisconnectOutput;
  std::optional<std::string> address;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct DeviceDisconnectRequest {
  std::optional<std::string> address;
  static const fields::Record<DeviceDisconnectRequest>& fields();
  DeviceDisconnectTool into_tool() && { return {std::move(address)}; }
};

// ---- device_wake / device_reboot ---------------------------------------------

struct DeviceWakeOutput {
  std::string message;  // "Device wake signal sent"
  nlohmann::ordered_json to_json() const;
};

struct DeviceWakeTool {
  using Output = DeviceWakeOutput;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct DeviceWakeRequest {
  std::optional<std::string> device_id;
  static const fields::Record<DeviceWakeRequest>& fields();
  DeviceWakeTool into_tool() && { return {std::move(device_id)}; }
};

struct DeviceRebootOutput {
  std::optional<std::string> device_id;  // as requested; null when absent
  std::string message;                   // "Rebooting device[: {}]"
  nlohmann::ordered_json to_json() const;
};

struct DeviceRebootTool {
  using Output = DeviceRebootOutput;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct DeviceRebootRequest {
  std::optional<std::string> device_id;
  static const fields::Record<DeviceRebootRequest>& fields();
  DeviceRebootTool into_tool() && { return {std::move(device_id)}; }
};

// ---- device_battery / device_controllers -----------------------------------

struct DeviceBatteryOutput {
  core::device::BatteryInfo battery;  // `raw_output` is the message
  nlohmann::ordered_json to_json() const;
};

struct DeviceBatteryTool {
  using Output = DeviceBatteryOutput;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct DeviceBatteryRequest {
  std::optional<std::string> device_id;
  static const fields::Record<DeviceBatteryRequest>& fields();
  DeviceBatteryTool into_tool() && { return {std::move(device_id)}; }
};

struct DeviceControllersOutput {
  std::vector<core::device::ControllerInfo> controllers;
  nlohmann::ordered_json to_json() const;
};

// Output that is not the expected JSON gives an empty list (a warning).
struct DeviceControllersTool {
  using Output = DeviceControllersOutput;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct DeviceControllersRequest {
  std::optional<std::string> device_id;
  static const fields::Record<DeviceControllersRequest>& fields();
  DeviceControllersTool into_tool() && { return {std::move(device_id)}; }
};

// ---- device_proximity_sensor / device_proximity_sensor_status ----------------

struct DeviceProximitySensorOutput {
  std::string message;  // the broadcast's output, unchanged
  nlohmann::ordered_json to_json() const;
};

// `enabled` true restores normal behaviour (`duration_ms` ignored); false
// overrides the sensor, for `duration_ms` when given.
struct DeviceProximitySensorTool {
  using Output = DeviceProximitySensorOutput;
  std::optional<std::string> device_id;
  bool enabled = false;
  std::optional<std::uint64_t> duration_ms;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct DeviceProximitySensorRequest {
  std::optional<std::string> device_id;
  bool enabled = false;
  std::optional<std::uint64_t> duration_ms;
  static const fields::Record<DeviceProximitySensorRequest>& fields();
  DeviceProximitySensorTool into_tool() && { return {std::move(device_id), enabled, duration_ms}; }
};

struct DeviceProximitySensorStatusOutput {
  core::device::ProximitySensorStatus status;
  // "enabled", then "prox_override", "power_state", "autosleep_disabled"
  // when present, then "message".
  nlohmann::ordered_json to_json() const;
};

struct DeviceProximitySensorStatusTool {
  using Output = DeviceProximitySensorStatusOutput;
  std::optional<std::string> device_id;
  [[nodiscard]] ToolResult<Output> execute(ToolContext& ctx);
};

struct DeviceProximitySensorStatusRequest {
  std::optional<std::string> device_id;
  static const fields::Record<DeviceProximitySensorStatusRequest>& fields();
  DeviceProximitySensorStatusTool into_tool() && { return {std::move(device_id)}; }
};

static_assert(qlix_tool_runtime::ToolExecute<DeviceListTool>);
static_assert(qlix_tool_runtime::ToolExecute<DeviceProximitySensorStatusTool>);

}  // namespace qlix_lib::tools::device
