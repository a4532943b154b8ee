// The grammar of the `device` group and the record built from its matches.
#include <iostream>
#include <limits>

#include "commands/device/device.h"
#include "commands/options.h"

namespace qlix_lib::commands::device {
namespace {

struct Word {
  DeviceCommand::Kind kind;
  const char* name;
};

constexpr Word kWords[] = {
    {DeviceCommand::Kind::List, "list"},
    {DeviceCommand::Kind::Info, "info"},
    {DeviceCommand::Kind::Connect, "connect"},
    {DeviceCommand::Kind::Disconnect, "disconnect"},
    {DeviceCommand::Kind::Reboot, "reboot"},
    {DeviceCommand::Kind::Wake, "wake"},
    {DeviceCommand::Kind::Battery, "battery"},
    {DeviceCommand::Kind::Controllers, "controllers"},
    {DeviceCommand::Kind::ConfigureTesting, "configure-testing"},
    {DeviceCommand::Kind::HealthCheck, "health-check"},
    {DeviceCommand::Kind::Proximity, "proximity"},
};

bool given(const CLI::App& sub, const char* name) {
  const CLI::Option* o = sub.get_option_no_throw(name);
  return o != nullptr && o->count() > 0;
}

}  // namespace

void declare(CLI::App& device_cmd) {
  device_cmd.add_subcommand("list", "List connected devices");
  device_cmd.add_subcommand("info", "Show detailed device information")
      ->add_option("device_id", "Device ID to get info for")
      ->type_name("DEVICE_ID")
      ->required();
  device_cmd.add_subcommand("connect", "Connect to a device over WiFi")
      ->add_option("address", "IP address and optional port (e.g., 192.168.1.100:5555)")
      ->type_name("ADDRESS")
      ->required();
  device_cmd.add_subcommand("disconnect", "Disconnect from a device")
      ->add_option("address", "Device address to disconnect (disconnects all if not specified)")
      ->type_name("ADDRESS");
  device_cmd.add_subcommand("reboot", "Reboot the device");
  device_cmd.add_subcommand("wake", "Wake the device from sleep");
  device_cmd.add_subcommand("battery", "Get battery information");
  device_cmd.add_subcommand("controllers", "Show connected controller information");

  CLI::App* testing = device_cmd.add_subcommand(
      "configure-testing", "Configure device for testing (disable animations, stay awake) or restore defaults");
  testing->require_subcommand(1);
  testing->add_subcommand("setup", "Configure device for testing (disable animations, stay awake, etc.)");
  testing->add_subcommand("restore", "Restore device to default settings after testing");

  device_cmd.add_subcommand("health-check", "Run pre-test device health validation (connectivity, battery, storage, UI)");

  CLI::App* prox = device_cmd.add_subcommand("proximity", "Enable or disable the proximity sensor");
  CLI::Option* enable = add_switch(*prox, "-e,--enable", "Enable the proximity sensor (restores normal behavior)");
  CLI::Option* disable =
      add_switch(*prox, "--disable", "Disable the proximity sensor (keeps headset awake regardless of wear)");
  CLI::Option* status = add_switch(*prox, "-s,--status", "Show the current proximity sensor status");
  CLI::Option* duration =
      prox->add_option("--duration-ms", "Duration in milliseconds to keep sensor disabled (auto-reenables after)")
          ->type_name("DURATION_MS")
          ->check(CLI::Range(std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()));
  enable->excludes(disable)->excludes(status);
  disable->excludes(enable)->excludes(status);
  status->excludes(enable)->excludes(disable);
  duration->needs(disable);
}

Expected<DeviceCommand, Error> from_matches(const CLI::App& device_cmd) {
  for (const CLI::App* sub : device_cmd.get_subcommands()) {
    for (const Word& w : kWords) {
      if (sub->get_name() != w.name) continue;
      DeviceCommand c;
      c.kind = w.kind;
      switch (w.kind) {
        case DeviceCommand::Kind::Info: c.device_id = sub->get_option("device_id")->as<std::string>(); break;
        case DeviceCommand::Kind::Connect: c.address = sub->get_option("address")->as<std::string>(); break;
        case DeviceCommand::Kind::Disconnect:
          if (given(*sub, "address")) c.target = sub->get_option("address")->as<std::string>();
          break;
        case DeviceCommand::Kind::ConfigureTesting: {
          const auto chosen = sub->get_subcommands();
          if (chosen.empty()) return unexpected(Error("a subcommand is required but one was not provided"));
          c.testing = chosen.front()->get_name() == "restore" ? ConfigureTestingCommand::Restore
                                                              : ConfigureTestingCommand::Setup;
          break;
        }
        case DeviceCommand::Kind::Proximity:
          c.enable = given(*sub, "--enable");
          c.disable = given(*sub, "--disable");
          c.status = given(*sub, "--status");
          if (given(*sub, "--duration-ms")) c.duration_ms = sub->get_option("--duration-ms")->as<std::uint64_t>();
          break;
        default: break;
      }
      return c;
    }
  }
  return unexpected(Error("a subcommand is required but one was not provided"));
}

DeviceIo DeviceIo::standard() { return DeviceIo{std::cout, std::cerr}; }

}  // namespace qlix_lib::commands::device
