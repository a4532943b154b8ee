#include "tools/device.h"

#include "core/adb_tool_error.h"
#include "core/context.h"
#include "core/tool_errors.h"

namespace qlix_lib::tools::device {

namespace ops = qlix_lib::core::device;
using qlix_tool_runtime::ToolError;

namespace {

template <typename R>
fields::Record<R> device_id_only(const char* title) {
  return fields::Record<R>{
      title, kRequestDescription, {fields::optional(&R::device_id, "device_id", kDeviceIdDescription)}};
}

ToolError convert(const ops::DeviceOpsError& e) { return core::from_device_ops_error(e); }
ToolError convert(const adb::AdbError& e) { return core::from_adb_error(e); }

}  // namespace

// ---- request tables ----------------------------------------------------------

const fields::Record<DeviceListRequest>& DeviceListRequest::fields() {
  static const fields::Record<DeviceListRequest> t{"DeviceListRequest", kRequestDescription, {}};
  return t;
}

const fields::Record<DeviceInfoRequest>& DeviceInfoRequest::fields() {
  static const fields::Record<DeviceInfoRequest> t{
      "DeviceInfoRequest",
      kRequestDescription,
      {fields::required(&DeviceInfoRequest::device_id, "device_id", "Device ID (serial number or IP:port)")}};
  return t;
}

const fields::Record<DeviceConnectRequest>& DeviceConnectRequest::fields() {
  static const fields::Record<DeviceConnectRequest> t{
      "DeviceConnectRequest",
      kRequestDescription,
      {fields::required(&DeviceConnectRequest::address, "address",
                        "IP address and optional port (e.g., 192.168.1.100:5555)")}};
  return t;
}

const fields::Record<DeviceDisconnectRequest>& DeviceDisconnectRequest::fields() {
  static const fields::Record<DeviceDisconnectRequest> t{
      "DeviceDisconnectRequest",
      kRequestDescription,
      {fields::optional(&DeviceDisconnectRequest::address, "address",
                        "Device address to disconnect (IP:port). If not specified, disconnects from all "
                        "WiFi-connected devices.")}};
  return t;
}

const fields::Record<DeviceWakeRequest>& DeviceWakeRequest::fields() {
  static const auto t = device_id_only<DeviceWakeRequest>("DeviceWakeRequest");
  return t;
}
const fields::Record<DeviceRebootRequest>& DeviceRebootRequest::fields() {
  static const auto t = device_id_only<DeviceRebootRequest>("DeviceRebootRequest");
  return t;
}
const fields::Record<DeviceBatteryRequest>& DeviceBatteryRequest::fields() {
  static const auto t = device_id_only<DeviceBatteryRequest>("DeviceBatteryRequest");
  return t;
}
const fields::Record<DeviceControllersRequest>& DeviceControllersRequest::fields() {
  static const auto t = device_id_only<DeviceControllersRequest>("DeviceControllersRequest");
  return t;
}
const fields::Record<DeviceProximitySensorStatusRequest>& DeviceProximitySensorStatusRequest::fields() {
  static const auto t = device_id_only<DeviceProximitySensorStatusRequest>("DeviceProximitySensorStatusRequest");
  return t;
}

const fields::Record<DeviceProximitySensorRequest>& DeviceProximitySensorRequest::fields() {
  static const fields::Record<DeviceProximitySensorRequest> t{
      "DeviceProximitySensorRequest",
      kRequestDescription,
      {
          fields::optional(&DeviceProximitySensorRequest::device_id, "device_id", kDeviceIdDescription),
          fields::required(&DeviceProximitySensorRequest::enabled, "enabled",
                           "Set to true to enable, false to disable the proximity sensor"),
          fields::optional(&DeviceProximitySensorRequest::duration_ms, "duration_ms",
                           "Duration in milliseconds to keep the sensor disabled. After this time, the sensor "
                           "will automatically re-enable. Only applies when enabled=false."),
      }};
  return t;
}

// ---- outputs -------------------------------------------------------------------

nlohmann::ordered_json DeviceListOutput::to_json() const {
  nlohmann::ordered_json j;
  j["count"] = count;
  j["devices"] = nlohmann::ordered_json::array();
  for (const adb::DeviceInfo& d : devices) j["devices"].push_back(d.to_json());
  j["message"] = message;
  return j;
}

nlohmann::ordered_json DeviceConnectOutput::to_json() const {
  nlohmann::ordered_json j;
  j["address"] = address;
  j["success"] = success;
  j["message"] = message;
  return j;
}

nlohmann::ordered_json DeviceDisconnectOutput::to_json() const {
  nlohmann::ordered_json j;
  j["address"] = address ? nlohmann::ordered_json(*address) : nlohmann::ordered_json(nullptr);
  j["message"] = message;
  return j;
}

nlohmann::ordered_json DeviceWakeOutput::to_json() const { return nlohmann::ordered_json{{"message", message}}; }

nlohmann::ordered_json DeviceRebootOutput::to_json() const {
  nlohmann::ordered_json j;
  j["device_id"] = device_id ? nlohmann::ordered_json(*device_id) : nlohmann::ordered_json(nullptr);
  j["message"] = message;
  return j;
}

nlohmann::ordered_json DeviceBatteryOutput::to_json() const {
  nlohmann::ordered_json j;
  j["level"] = battery.level;
  j["status"] = battery.status;
  j["health"] = battery.health;
  j["present"] = battery.present;
  j["ac_powered"] = battery.ac_powered;
  j["usb_powered"] = battery.usb_powered;
  j["temperature"] = battery.temperature;
  j["voltage"] = battery.voltage;
  j["technology"] = battery.technology;
  j["message"] = battery.raw_output;
  return j;
}

nlohmann::ordered_json DeviceControllersOutput::to_json() const {
  nlohmann::ordered_json j;
  j["controllers"] = nlohmann::ordered_json::array();
  for (const auto& c : controllers) j["controllers"].push_back(c.to_json());
  return j;
}

nlohmann::ordered_json DeviceProximitySensorOutput::to_json() const {
  return nlohmann::ordered_json{{"message", message}};
}

nlohmann::ordered_json DeviceProximitySensorStatusOutput::to_json() const {
  nlohmann::ordered_json j;
  j["enabled"] = status.enabled;
  if (status.prox_override) j["prox_override"] = *status.prox_override;
  if (status.power_state) j["power_state"] = *status.power_state;
  if (status.autosleep_disabled) j["autosleep_disabled"] = *status.autosleep_disabled;
  j["message"] = status.message;
  return j;
}

// ---- execute ---------------------------------------------------------------------

ToolResult<DeviceListOutput> DeviceListTool::execute(ToolContext& ctx) {
  auto operations = ops::DeviceOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  auto devices = operations->list_devices();
  if (!devices) return tl::unexpected(convert(devices.error()));
  DeviceListOutput out;
  out.count = devices->size();
  out.devices = std::move(*devices);
  out.message = out.count > 0 ? "Found " + std::to_string(out.count) + " device(s)" : kNoDevicesMessage;
  return out;
}

ToolResult<DeviceInfoOutput> DeviceInfoTool::execute(ToolContext& ctx) {
  auto operations = ops::DeviceOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  auto details = operations->get_device_info(device_id);
  if (!details) return tl::unexpected(convert(details.error()));
  return DeviceInfoOutput{std::move(*details)};
}

ToolResult<DeviceConnectOutput> DeviceConnectTool::execute(ToolContext& ctx) {
  auto operations = ops::DeviceOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  auto result = operations->connect_device(address);
  if (!result) return tl::unexpected(convert(result.error()));
  DeviceConnectOutput out;
  out.address = address;
  out.success = result->connected;
  out.message = result->connected ? "Successfully connected to " + address : "Connection failed: " + result->output;
  return out;
}

ToolResult<DeviceDisconnectOutput> DeviceDisconnectTool::execute(ToolContext& ctx) {
  auto operations = ops::DeviceOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  auto output = operations->disconnect_device(address);
  if (!output) return tl::unexpected(convert(output.error()));
  return DeviceDisconnectOutput{address, std::move(*output)};
}

ToolResult<DeviceWakeOutput> DeviceWakeTool::execute(ToolContext& ctx) {
  auto operations = ops::DeviceOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  if (auto done = operations->wake_device(device_id); !done) return tl::unexpected(convert(done.error()));
  return DeviceWakeOutput{"Device wake signal sent"};
}

ToolResult<DeviceRebootOutput> DeviceRebootTool::execute(ToolContext& ctx) {
  auto operations = ops::DeviceOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  if (auto done = operations->reboot_device(device_id); !done) return tl::unexpected(convert(done.error()));
  return DeviceRebootOutput{device_id, device_id ? "Rebooting device: " + *device_id : "Rebooting device"};
}

ToolResult<DeviceBatteryOutput> DeviceBatteryTool::execute(ToolContext& ctx) {
  auto operations = ops::DeviceOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  auto battery = operations->get_battery_info(device_id);
  if (!battery) return tl::unexpected(convert(battery.error()));
  return DeviceBatteryOutput{std::move(*battery)};
}

ToolResult<DeviceControllersOutput> DeviceControllersTool::execute(ToolContext& ctx) {
  auto operations = ops::DeviceOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  auto controllers = operations->get_controllers_info(device_id);
  if (!controllers) return tl::unexpected(convert(controllers.error()));
  return DeviceControllersOutput{std::move(*controllers)};
}

ToolResult<DeviceProximitySensorOutput> DeviceProximitySensorTool::execute(ToolContext& ctx) {
  auto operations = ops::DeviceOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  auto output = enabled ? operations->enable_proximity_sensor(device_id)
                        : operations->disable_proximity_sensor(device_id, duration_ms);
  if (!output) return tl::unexpected(convert(output.error()));
  return DeviceProximitySensorOutput{std::move(*output)};
}

ToolResult<DeviceProximitySensorStatusOutput> DeviceProximitySensorStatusTool::execute(ToolContext& ctx) {
  auto operations = ops::DeviceOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(convert(operations.error()));
  auto status = operations->get_proximity_sensor_status(device_id);
  if (!status) return tl::unexpected(convert(status.error()));
  return DeviceProximitySensorStatusOutput{std::move(*status)};
}

}  // namespace qlix_lib::tools::device
