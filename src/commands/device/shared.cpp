/*
 * Builds the JSON objects for the results of the device commands. Each conversion fills a new
 * ordered_json, which keeps keys in the order they are assigned, so moving a line changes the
 * printed text. An absent address or device id is written as null, while an absent proximity
 * reading is left out altogether.
 */
#include "commands/device/shared.h"

namespace qlix_lib::commands::device {

using nlohmann::ordered_json;

namespace {
// Both arms are wrapped in ordered_json because the conditional needs one common type.
ordered_json or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
}  // namespace

ordered_json DeviceConnectOutput::to_json() const {
  ordered_json j;
  j["address"] = address;
  j["success"] = success;
  j["message"] = message;
  return j;
}

ordered_json DeviceDisconnectOutput::to_json() const {
  ordered_json j;
  j["address"] = or_null(address);
  j["message"] = message;
  return j;
}

ordered_json DeviceRebootOutput::to_json() const {
  ordered_json j;
  j["device_id"] = or_null(device_id);
  j["message"] = message;
  return j;
}

ordered_json DeviceBatteryOutput::to_json() const {
  ordered_json j;
  j["level"] = info.level;
  j["status"] = info.status;
  j["health"] = info.health;
  j["present"] = info.present;
  j["ac_powered"] = info.ac_powered;
  j["usb_powered"] = info.usb_powered;
  j["temperature"] = info.temperature;
  j["voltage"] = info.voltage;
  j["technology"] = info.technology;
  // The whole raw report goes under "message", beside the fields parsed from it.
  j["message"] = info.raw_output;
  return j;
}

ordered_json DeviceControllersOutput::to_json() const {
  // Starting from array() makes an empty list print as [], where a default-constructed value would
  // print as null.
  ordered_json list = ordered_json::array();
  for (const auto& c : controllers) list.push_back(c.to_json());
  ordered_json j;
  j["controllers"] = std::move(list);
  return j;
}

ordered_json DeviceProximitySensorStatusOutput::to_json() const {
  ordered_json j;
  j["enabled"] = status.enabled;
  // The three optional readings get a key only when they are present, so a reader must test for
  // the key and not for null.
  if (status.prox_override) j["prox_override"] = *status.prox_override;
  if (status.power_state) j["power_state"] = *status.power_state;
  if (status.autosleep_disabled) j["autosleep_disabled"] = *status.autosleep_disabled;
  j["message"] = status.message;
  return j;
}

ordered_json DeviceProximitySensorOutput::to_json() const {
  ordered_json j;
  j["message"] = message;
  return j;
}

}  // namespace qlix_lib::commands::device
