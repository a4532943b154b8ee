// The handler of the `device` group. Every subcommand but configure-testing
// and health-check runs the agent's device tool, so both print the same.
#include <ostream>

#include "commands/device/device.h"
#include "core/adb_tool_error.h"
#include "tools/device.h"
#include "utils/output.h"

namespace qlix_lib::commands::device {
namespace {

namespace dt = qlix_lib::tools::device;
using qlix_tool_runtime::run_tool;
using Kind = DeviceCommand::Kind;

// Device text on its own line: its line feeds at the end become one.
void print_text(std::ostream& out, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Carriage returns at the end go too, so "ok\r\n\n" is printed as "ok" and one line feed. Empty
  // text still gives one empty line.
  out << text << "\n";
}

void print_json(std::ostream& out, const nlohmann::ordered_json& j) { out << j.dump(2) << "\n"; }

// The output's JSON in JSON format, its message otherwise.
template <typename Output>
void print_result(const Output& result, bool json, std::ostream& out) {
  // Both arms return void, which lets the conditional stand as a statement. The Output type must
  // have a to_json() and a message that converts to a string view.
  json ? print_json(out, result.to_json()) : print_text(out, result.message);
}

// Prints the connected devices in the context's format. Unlike the commands that go through
// core::run_command_tool, this one and run_info call run_tool directly and pass its error on
// unchanged.
Expected<void, Error> run_list(core::Context& context) {
  const OutputFormat format = context.format();
  auto listed = run_tool(dt::DeviceListTool{}, context);
  if (!listed) return unexpected(listed.error());
  const std::vector<qlix_lib::adb::DeviceInfo>& devices = listed->devices;
  // The empty list is answered before format_list is reached. JSON readers get a valid empty array
  // on the output, while for the other formats the notice goes to the error stream, so a script
  // counting output lines counts none.
  if (devices.empty()) {
    if (format == OutputFormat::Json) {
      context.out() << "[]\n";
    } else {
      context.err() << "No devices connected\n";
    }
    return {};
  }
  auto text = utils::output::format_list(devices, format);
  if (!text) return unexpected(Error(text.error().message()));
  // The JSON and plain renderings end without a line feed; a script reading
  // lines would lose the last one.
  context.out() << *text;
  // A rendering that already ends in a line feed gets no second one, and an empty rendering stays
  // empty.
  if (!text->empty() && text->back() != '\n') context.out() << '\n';
  return {};
}

// Prints one device by the id given on the command line, not by the context's device. JSON holds
// the whole details record, whereas the text form is put together line by line below.
Expected<void, Error> run_info(const std::string& id, core::Context& context) {
  const OutputFormat format = context.format();
  std::ostream& out = context.out();
  auto info = run_tool(dt::DeviceInfoTool{id}, context);
  if (!info) return unexpected(info.error());
  const qlix_lib::adb::DeviceDetails& details = info->details;
  if (format == OutputFormat::Json) {
    print_json(out, details.to_json());
    return {};
  }
  const qlix_lib::adb::DeviceInfo& d = details.info;
  out << "Device: " << d.id << "\n";
  out << "State: " << qlix_lib::adb::device_state_word(d.state) << "\n";
  // From here on the fields are optional, and an absent one drops its line instead of printing an
  // empty value. The label "Device" can appear twice: first with the id, then with the record's
  // own device field.
  if (d.model) out << "Model: " << *d.model << "\n";
  if (d.device) out << "Device: " << *d.device << "\n";
  if (details.build_id) out << "Build ID: " << *details.build_id << "\n";
  if (details.android_version) out << "Android: " << *details.android_version << "\n";
  if (details.sdk_version) out << "SDK: " << *details.sdk_version << "\n";
  if (details.device_family) out << "Device Family: " << *details.device_family << "\n";
  return {};
}

Expected<void, Error> run_connect(const std::string& given, core::Context& context) {
  const OutputFormat format = context.format();
  // A name without a colon gets the port 5555, so "headset" becomes "headset:5555", while
  // "headset:4444" is used as given. The tool is handed the completed address.
  const std::string address = given.find(':') == std::string::npos ? given + ":5555" : given;
  auto out = core::run_command_tool(dt::DeviceConnectTool{address}, context);
  if (!out) return unexpected(out.error());
  // This comes before the success test on purpose of order: in JSON format a refused connection
  // still prints its object, with success false, and only then fails.
  if (format == OutputFormat::Json) print_json(context.out(), out->to_json());
  if (!out->success) {
    // A refused connection is a failure of the command.
    if (format == OutputFormat::Json) return unexpected(Error::reported(out->message));
    // Outside JSON nothing has been printed yet, so the message travels in a plain error. Using
    // Error::reported here would mark it as already shown and the user would not see the reason.
    return unexpected(Error(out->message));
  }
  if (format != OutputFormat::Json) print_text(context.out(), out->message);
  return {};
}

// The controllers go to the output and the notice that there are none goes to the error stream, as
// run_list does for devices. An empty list is not a failure.
void print_controllers(const std::vector<core::device::ControllerInfo>& list, std::ostream& out, std::ostream& err) {
  if (list.empty()) {
    err << "No controllers found\n";
    return;
  }
  for (const core::device::ControllerInfo& ctl : list) {
    out << ctl.type << "\n";
    out << "  Status:   " << ctl.status << "\n";
    // A negative level stands for an unknown charge: -1 prints "Unknown", while 0 prints "0%" and
    // 80 prints "80%".
    out << "  Battery:  " << (ctl.battery_level < 0 ? std::string("Unknown") : std::to_string(ctl.battery_level) + "%")
        << "\n";
    out << "  Serial:   " << ctl.serial << "\n";
    if (!ctl.tracking_status.empty()) out << "  Tracking: " << ctl.tracking_status << "\n";
  }
}

// Runs the tool that belongs to the command's kind and prints its answer. A tool's error is
// returned before anything is printed, so a failing case leaves the output untouched. The
// context's device is passed on as an optional, and may be absent.
Expected<void, Error> run_tool_backed(const DeviceCommand& c, core::Context& context) {
  const std::optional<std::string>& device = context.device();
  const bool json = context.format() == OutputFormat::Json;
  switch (c.kind) {
    case Kind::List: return run_list(context);
    case Kind::Info: return run_info(c.device_id, context);
    case Kind::Connect: return run_connect(c.address, context);
    case Kind::Disconnect: {
      // The target comes from the command's own argument, not from the context's device, and may
      // be absent.
      auto out = core::run_command_tool(dt::DeviceDisconnectTool{c.target}, context);
      if (!out) return unexpected(out.error());
      print_result(*out, json, context.out());
      return {};
    }
    case Kind::Reboot: {
      auto out = core::run_command_tool(dt::DeviceRebootTool{device}, context);
      if (!out) return unexpected(out.error());
      print_result(*out, json, context.out());
      return {};
    }
    case Kind::Wake: {
      // No JSON form: the message in every format.
      auto out = core::run_command_tool(dt::DeviceWakeTool{device}, context);
      if (!out) return unexpected(out.error());
      print_text(context.out(), out->message);
      return {};
    }
    case Kind::Battery: {
      auto out = core::run_command_tool(dt::DeviceBatteryTool{device}, context);
      if (!out) return unexpected(out.error());
      // The text form is the battery report as the device gave it, not a rendering of the parsed
      // fields.
      json ? print_json(context.out(), out->to_json()) : print_text(context.out(), out->battery.raw_output);
      return {};
    }
    case Kind::Controllers: {
      auto out = core::run_command_tool(dt::DeviceControllersTool{device}, context);
      if (!out) return unexpected(out.error());
      json ? print_json(context.out(), out->to_json())
           : print_controllers(out->controllers, context.out(), context.err());
      return {};
    }
    case Kind::Proximity: {
      // The status switch is looked at first and wins. The grammar refuses it together with
      // --enable or --disable, but a DeviceCommand filled in by code can hold several switches at
      // once.
      if (c.status) {
        auto out = core::run_command_tool(dt::DeviceProximitySensorStatusTool{device}, context);
        if (!out) return unexpected(out.error());
        json ? print_json(context.out(), out->to_json()) : print_text(context.out(), out->status.message);
        return {};
      }
      // The second value is the wanted sensor state: --disable gives false and --enable gives
      // true. A command with no switch would count as enable here, which is why
      // handle_device_command answers that case with the hint and does not call this function.
      auto out = core::run_command_tool(dt::DeviceProximitySensorTool{device, !c.disable, c.duration_ms}, context);
      if (!out) return unexpected(out.error());
      print_result(*out, json, context.out());
      return {};
    }
    // handle_device_command sends these two kinds elsewhere. They are named so that the switch
    // covers every kind; reaching them would do nothing and succeed.
    case Kind::ConfigureTesting:
    case Kind::HealthCheck: break;
  }
  return {};
}

}  // namespace

// Chooses between the two direct sequences, the proximity hint and the tool-backed commands. All
// branches meet at the end, so the streams are flushed whatever the outcome.
Expected<void, Error> handle_device_command(const DeviceCommand& command, core::Context& context) {
  Expected<void, Error> outcome;
  if (command.kind == Kind::ConfigureTesting) {
    outcome = run_configure_testing(command.testing, context);
  } else if (command.kind == Kind::HealthCheck) {
    outcome = run_health_check(context);
  } else if (command.kind == Kind::Proximity && !command.enable && !command.disable && !command.status) {
    // The outcome keeps its default value, which is success, so asking for proximity without a
    // switch is not an error. The hint goes to the error stream in every format and leaves the
    // output empty, even for JSON.
    context.err() << "Hint: Use --enable or --disable to change proximity sensor state\n"
                     "      --disable keeps the headset awake regardless of wear\n"
                     "      --enable restores normal proximity sensor behavior\n"
                     "      --status shows the current proximity sensor state\n";
  } else {
    outcome = run_tool_backed(command, context);
  }
  // Flushing before the return puts the printed text out ahead of whatever the caller does with a
  // failure.
  context.out() << std::flush;
  context.err() << std::flush;
  return outcome;
}

}  // namespace qlix_lib::commands::device
