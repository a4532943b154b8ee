// What the `device` subcommands print: the result records of the device
// operations in the shape the agent device tools answer with, so the
// command line and the agents show the same JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device.h"

namespace qlix_lib::commands::device {

struct DeviceConnectOutput {
  std::string address;
  bool success = false;
  std::string message;  // "Successfully connected to {}" or "Connection failed: {}"
  nlohmann::ordered_json to_json() const;
};

struct DeviceDisconnectOutput {
  std::optional<std::string> address;  // null when absent
  std::string message;
  nlohmann::ordered_json to_json() const;
};

struct DeviceRebootOutput {
  std::optional<std::string> device_id;  // null when absent
  std::string message;
  nlohmann::ordered_json to_json() const;
};

struct DeviceBatteryOutput {
  core::device::BatteryInfo info;  // `message` is its whole report
  nlohmann::ordered_json to_json() const;
};

struct DeviceControllersOutput {
  std::vector<core::device::ControllerInfo> controllers;
  nlohmann::ordered_json to_json() const;
};

struct DeviceProximitySensorStatusOutput {
  core::device::ProximitySensorStatus status;
  nlohmann::ordered_json to_json() const;
};

struct DeviceProximitySensorOutput {
  std::string message;  // the broadcast's answer
  nlohmann::ordered_json to_json() const;
};

}  // namespace qlix_lib::commands::device
