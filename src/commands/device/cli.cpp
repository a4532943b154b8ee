// The grammar of the `device` group and the record built from its matches.
#include <iostream>
#include <limits>
#include <span>

#include "commands/device/device.h"
#include "commands/options.h"

namespace qlix_lib::commands::device {
namespace {

using Kind = DeviceCommand::Kind;

// The record a subcommand of `kind` starts from.
DeviceCommand command_of(Kind kind) {
  // Only the kind is filled in; the other fields keep the defaults of DeviceCommand until an
  // option writes to them.
  DeviceCommand command;
  command.kind = kind;
  return command;
}

// There are no options to bind, so the kind in the starting record is all that a parse of list can
// yield.
void declare_list(CLI::App& device_cmd) {
  add_record_command(device_cmd, "list", "List connected devices", command_of(Kind::List));
}

void declare_info(CLI::App& device_cmd) {
  // Held by reference because the option below is bound to a field of this record and the parse
  // writes there later. A local copy would be gone by then.
  auto& info = add_record_command(device_cmd, "info", "Show detailed device information", command_of(Kind::Info));
  info.add_option("device_id", info.record.device_id, "Device ID to get info for")->type_name("DEVICE_ID")->required();
}

void declare_connect(CLI::App& device_cmd) {
  // No check is attached to the address, so the parse takes the word as typed, with or without a
  // port.
  auto& connect = add_record_command(device_cmd, "connect", "Connect to a device over WiFi", command_of(Kind::Connect));
  connect.add_option("address", connect.record.address, "IP address and optional port (e.g., 192.168.1.100:5555)")
      ->type_name("ADDRESS")
      ->required();
}

void declare_disconnect(CLI::App& device_cmd) {
  auto& disconnect = add_record_command(device_cmd, "disconnect", "Disconnect from a device",
                                        command_of(Kind::Disconnect));
  // Not required, unlike the address of connect: when it is omitted the parse leaves target
  // untouched, and that state stands for all devices.
  disconnect
      .add_option("address", disconnect.record.target,
                  "Device address to disconnect (disconnects all if not specified)")
      ->type_name("ADDRESS");
}

void declare_reboot(CLI::App& device_cmd) {
  add_record_command(device_cmd, "reboot", "Reboot the device", command_of(Kind::Reboot));
}

void declare_wake(CLI::App& device_cmd) {
  add_record_command(device_cmd, "wake", "Wake the device from sleep", command_of(Kind::Wake));
}

void declare_battery(CLI::App& device_cmd) {
  add_record_command(device_cmd, "battery", "Get battery information", command_of(Kind::Battery));
}

void declare_controllers(CLI::App& device_cmd) {
  add_record_command(device_cmd, "controllers", "Show connected controller information", command_of(Kind::Controllers));
}

void declare_configure_testing(CLI::App& device_cmd) {
  auto& testing = add_record_command(
      device_cmd, "configure-testing",
      "Configure device for testing (disable animations, stay awake) or restore defaults",
      command_of(Kind::ConfigureTesting));
  // One of the two modes must be named; configure-testing alone fails in the parse, so the initial
  // value of the field is not taken for a choice.
  testing.require_subcommand(1);
  // Refers to the field inside the stored record, not to a local. The callbacks below keep this
  // reference and use it during the parse, after this function has returned.
  ConfigureTestingCommand& mode = testing.record.testing;
  // CLI11 runs this callback when it enters the subcommand and passes the number of words left,
  // which is not needed here.
  testing.add_subcommand("setup", "Configure device for testing (disable animations, stay awake, etc.)")
      ->preparse_callback([&mode](std::size_t) { mode = ConfigureTestingCommand::Setup; });
  testing.add_subcommand("restore", "Restore device to default settings after testing")
      ->preparse_callback([&mode](std::size_t) { mode = ConfigureTestingCommand::Restore; });
}

void declare_health_check(CLI::App& device_cmd) {
  add_record_command(device_cmd, "health-check",
                     "Run pre-test device health validation (connectivity, battery, storage, UI)",
                     command_of(Kind::HealthCheck));
}

void declare_proximity(CLI::App& device_cmd) {
  // Nothing here requires one of the switches, so proximity without options passes the parse with
  // none of them given.
  auto& prox = add_record_command(device_cmd, "proximity", "Enable or disable the proximity sensor",
                                  command_of(Kind::Proximity));
  CLI::Option* enable = add_switch(prox, "-e,--enable", prox.record.enable,
                                   "Enable the proximity sensor (restores normal behavior)");
  CLI::Option* disable = add_switch(prox, "--disable", prox.record.disable,
                                    "Disable the proximity sensor (keeps headset awake regardless of wear)");
  CLI::Option* status = add_switch(prox, "-s,--status", prox.record.status, "Show the current proximity sensor status");
  // The range covers every 64-bit unsigned value, zero included, so it refuses only input such as
  // a negative number, one that is too large or a word.
  CLI::Option* duration = prox.add_option("--duration-ms", prox.record.duration_ms,
                                          "Duration in milliseconds to keep sensor disabled (auto-reenables after)")
                              ->type_name("DURATION_MS")
                              ->check(CLI::Range(std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()));
  // The three switches exclude one another, so --enable --status is a usage error.
  enable->excludes(disable)->excludes(status);
  disable->excludes(enable)->excludes(status);
  status->excludes(enable)->excludes(disable);
  // A duration makes sense only while disabling: --duration-ms 5000 alone is refused, and adding
  // --enable does not help, since that excludes --disable.
  duration->needs(disable);
}

// In the order of the group's help.
constexpr SubcommandDeclaration kSubcommands[] = {
    {"list", declare_list},
    {"info", declare_info},
    {"connect", declare_connect},
    {"disconnect", declare_disconnect},
    {"reboot", declare_reboot},
    {"wake", declare_wake},
    {"battery", declare_battery},
    {"controllers", declare_controllers},
    {"configure-testing", declare_configure_testing},
    {"health-check", declare_health_check},
    {"proximity", declare_proximity},
};

}  // namespace

// The span points at a constant array with static lifetime, so callers may keep it.
std::span<const SubcommandDeclaration> subcommands() { return kSubcommands; }

void declare(CLI::App& device_cmd) {
  // The table order becomes the order of declaration, so a new subcommand needs an entry there as
  // well as its function.
  for (const SubcommandDeclaration& sub : kSubcommands) sub.declare(device_cmd);
}

Expected<DeviceCommand, Error> from_matches(const CLI::App& device_cmd) {
  const DeviceCommand* chosen = chosen_record<DeviceCommand>(device_cmd);
  // The pointer is null when no subcommand was chosen; that is reported as an error before
  // anything is read through it.
  if (chosen == nullptr) return unexpected(Error("a subcommand is required but one was not provided"));
  // Returned as a copy, so the caller does not depend on the lifetime of the parsed command.
  return *chosen;
}


}  // namespace qlix_lib::commands::device
