// The `device` command group: list and describe headsets, connect and
// disconnect network headsets, reboot and wake, read the battery and the
// controllers, override the proximity sensor, prepare a headset for tests
// (`configure-testing`) and check whether it is fit for them
// (`health-check`).
//
// The handler reaches the headset through the device operations of the
// bridge (`core::device`, `core::testing`, `core::health`), reports their
// failures in the agent tools' words, and prints to the run context's
// streams in its output format, for its device. Only JSON changes what is
// printed (and `list`, which also has a table and a plain form).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "core/context.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands {
struct SubcommandDeclaration;
}  // namespace qlix_lib::commands

namespace qlix_lib::commands::device {

using utils::output::OutputFormat;

enum class ConfigureTestingCommand { Setup, Restore };

struct DeviceCommand {
  enum class Kind {
    List,
    Info,
    Connect,
    Disconnect,
    Reboot,
    Wake,
    Battery,
    Controllers,
    ConfigureTesting,
    HealthCheck,
    Proximity
  };
  Kind kind = Kind::List;
  std::string device_id;              // info
  std::string address;                // connect
  std::optional<std::string> target;  // disconnect: the address, when given
  ConfigureTestingCommand testing = ConfigureTestingCommand::Setup;
  bool enable = false;  // proximity
  bool disable = false;
  bool status = false;
  std::optional<std::uint64_t> duration_ms;

  bool operator==(const DeviceCommand&) const = default;
};

// Adds the eleven subcommands (and configure-testing's two) to `device`.
void declare(CLI::App& device_cmd);
// The same subcommands, each declared on its own, in the order `declare` adds them.
std::span<const SubcommandDeclaration> subcommands();
[[nodiscard]] Expected<DeviceCommand, Error> from_matches(const CLI::App& device_cmd);

// A failure is returned with the text the agent tools use ("No device
// connected", "ADB error: ..."). A printed report that holds a failure (a
// refused connection, a failed setting change or health check) ends with
// exit status 1 and nothing more printed.
[[nodiscard]] Expected<void, Error> handle_device_command(const DeviceCommand& command, core::Context& context);

// The two sequences that act on the device's settings and health directly
// (without the default device of the settings).
[[nodiscard]] Expected<void, Error> run_configure_testing(ConfigureTestingCommand mode, core::Context& context);
[[nodiscard]] Expected<void, Error> run_health_check(core::Context& context);

}  // namespace qlix_lib::commands::device
