// The handler of the `device` group.
#include <ostream>

#include "adb/tool_error.h"
#include "commands/device/device.h"
#include "commands/device/shared.h"
#include "core/device.h"
#include "core/tool_errors.h"
#include "utils/output.h"

namespace qlix_lib::commands::device {
namespace {

using core::device::DeviceOperations;
using Kind = DeviceCommand::Kind;

Error from_ops(const core::device::DeviceOpsError& e) { return Error(core::from_device_ops_error(e).message()); }
Error from_bridge(const qlix_lib::adb::AdbError& e) { return Error(qlix_lib::adb::from_adb_error(e).message()); }

// Device text on its own line: its line feeds at the end become one.
void print_text(std::ostream& out, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  out << text << "\n";
}

void print_json(std::ostream& out, const nlohmann::ordered_json& j) { out << j.dump(2) << "\n"; }

Expected<void, Error> run_list(const DeviceOperations& ops, OutputFormat format, const DeviceIo& io) {
  auto devices = ops.list_devices();
  if (!devices) return unexpected(from_bridge(devices.error()));
  if (devices->empty()) {
    if (format == OutputFormat::Json) {
      io.out << "[]\n";
    } else {
      io.err << "No devices connected\n";
    }
    return {};
  }
  auto text = utils::output::format_list(*devices, format);
  if (!text) return unexpected(Error(text.error().message()));
  io.out << *text;
  return {};
}

Expected<void, Error> run_info(const DeviceOperations& ops, const std::string& id, OutputFormat format,
                               const DeviceIo& io) {
  auto details = ops.get_device_info(id);
  if (!details) return unexpected(from_bridge(details.error()));
  if (format == OutputFormat::Json) {
    print_json(io.out, details->to_json());
    return {};
  }
  const qlix_lib::adb::DeviceInfo& d = details->info;
  io.out << "Device: " << d.id << "\n";
  io.out << "State: " << qlix_lib::adb::device_state_word(d.state) << "\n";
  if (d.model) io.out << "Model: " << *d.model << "\n";
  if (d.device) io.out << "Device: " << *d.device << "\n";
  if (details->build_id) io.out << "Build ID: " << *details->build_id << "\n";
  if (details->android_version) io.out << "Android: " << *details->android_version << "\n";
  if (details->sdk_version) io.out << "SDK: " << *details->sdk_version << "\n";
  if (details->device_family) io.out << "Device Family: " << *details->device_family << "\n";
  return {};
}

Expected<void, Error> run_connect(const DeviceOperations& ops, const std::string& given, OutputFormat format,
                                  const DeviceIo& io) {
  const std::string address = given.find(':') == std::string::npos ? given + ":5555" : given;
  auto result = ops.connect_device(address);
  if (!result) return unexpected(from_bridge(result.error()));
  DeviceConnectOutput out{address, result->connected,
                          result->connected ? "Successfully connected to " + address
                                            : "Connection failed: " + result->output};
  if (format == OutputFormat::Json) print_json(io.out, out.to_json());
  if (!out.success) {
    // A refused connection is a failure of the command.
    if (format == OutputFormat::Json) return unexpected(Error::reported(out.message));
    return unexpected(Error(out.message));
  }
  if (format != OutputFormat::Json) print_text(io.out, out.message);
  return {};
}

Expected<void, Error> run_tool_backed(const DeviceCommand& c, const std::optional<std::string>& device,
                                      OutputFormat format, const DeviceIo& io) {
  auto made = DeviceOperations::make();
  if (!made) return unexpected(from_ops(made.error()));
  const DeviceOperations& ops = *made;
  const bool json = format == OutputFormat::Json;

  switch (c.kind) {
    case Kind::List: return run_list(ops, format, io);
    case Kind::Info: return run_info(ops, c.device_id, format, io);
    case Kind::Connect: return run_connect(ops, c.address, format, io);
    case Kind::Disconnect: {
      auto text = ops.disconnect_device(c.target);
      if (!text) return unexpected(from_bridge(text.error()));
      DeviceDisconnectOutput out{c.target, *text};
      json ? print_json(io.out, out.to_json()) : print_text(io.out, out.message);
      return {};
    }
    case Kind::Reboot: {
      if (auto r = ops.reboot_device(device); !r) return unexpected(from_ops(r.error()));
      DeviceRebootOutput out{device, device ? "Rebooting device: " + *device : "Rebooting device"};
      json ? print_json(io.out, out.to_json()) : print_text(io.out, out.message);
      return {};
    }
    case Kind::Wake: {
      if (auto r = ops.wake_device(device); !r) return unexpected(from_ops(r.error()));
      print_text(io.out, "Device wake signal sent");
      return {};
    }
    case Kind::Battery: {
      auto info = ops.get_battery_info(device);
      if (!info) return unexpected(from_ops(info.error()));
      DeviceBatteryOutput out{*info};
      json ? print_json(io.out, out.to_json()) : print_text(io.out, info->raw_output);
      return {};
    }
    case Kind::Controllers: {
      auto list = ops.get_controllers_info(device);
      if (!list) return unexpected(from_ops(list.error()));
      if (json) {
        print_json(io.out, DeviceControllersOutput{*list}.to_json());
        return {};
      }
      if (list->empty()) {
        io.err << "No controllers found\n";
        return {};
      }
      for (const core::device::ControllerInfo& ctl : *list) {
        io.out << ctl.type << "\n";
        io.out << "  Status:   " << ctl.status << "\n";
        io.out << "  Battery:  "
               << (ctl.battery_level < 0 ? std::string("Unknown") : std::to_string(ctl.battery_level) + "%") << "\n";
        io.out << "  Serial:   " << ctl.serial << "\n";
        if (!ctl.tracking_status.empty()) io.out << "  Tracking: " << ctl.tracking_status << "\n";
      }
      return {};
    }
    case Kind::Proximity: {
      if (c.status) {
        auto status = ops.get_proximity_sensor_status(device);
        if (!status) return unexpected(from_ops(status.error()));
        json ? print_json(io.out, DeviceProximitySensorStatusOutput{*status}.to_json())
             : print_text(io.out, status->message);
        return {};
      }
      auto answer = c.disable ? ops.disable_proximity_sensor(device, c.duration_ms) : ops.enable_proximity_sensor(device);
      if (!answer) return unexpected(from_ops(answer.error()));
      json ? print_json(io.out, DeviceProximitySensorOutput{*answer}.to_json()) : print_text(io.out, *answer);
      return {};
    }
    case Kind::ConfigureTesting:
    case Kind::HealthCheck: break;
  }
  return {};
}

}  // namespace

Expected<void, Error> handle_device_command(const DeviceCommand& command, const std::optional<std::string>& device,
                                            OutputFormat format) {
  return handle_device_command(command, device, format, DeviceIo::standard());
}

Expected<void, Error> handle_device_command(const DeviceCommand& command, const std::optional<std::string>& device,
                                            OutputFormat format, const DeviceIo& io) {
  Expected<void, Error> outcome;
  if (command.kind == Kind::ConfigureTesting) {
    outcome = run_configure_testing(command.testing, device, format, io);
  } else if (command.kind == Kind::HealthCheck) {
    outcome = run_health_check(device, format, io);
  } else if (command.kind == Kind::Proximity && !command.enable && !command.disable && !command.status) {
    io.err << "Hint: Use --enable or --disable to change proximity sensor state\n"
              "      --disable keeps the headset awake regardless of wear\n"
              "      --enable restores normal proximity sensor behavior\n"
              "      --status shows the current proximity sensor state\n";
  } else {
    outcome = run_tool_backed(command, device, format, io);
  }
  io.out << std::flush;
  io.err << std::flush;
  return outcome;
}

}  // namespace qlix_lib::commands::device
