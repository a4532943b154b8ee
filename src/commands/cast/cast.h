// The `casting` command group (alias `cast`): starts and stops the desktop
// casting client, which streams the headset's view to this computer.
//
// Both subcommands run the cast operations (core/cast.h): `start` finds the
// client's bundle and opens it with the adb executable, the device and the
// options; `stop` asks the client to quit and waits until it is gone. The
// output format does not apply; lines go to the run's output stream.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/cast.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/platform.h"

namespace qlix_lib::commands::cast {

// One parsed `casting` subcommand.
struct CastingCommand {
  enum class Kind { Start, Stop };
  Kind kind = Kind::Start;
  std::optional<std::string> panel;  // start: a 2D panel app's package
  std::vector<std::string> args;     // start: extra arguments for the client

  bool operator==(const CastingCommand&) const = default;
};

void declare(CLI::App& casting_cmd);
[[nodiscard]] Expected<CastingCommand, Error> from_matches(const CLI::App& casting_cmd);

// How the handler reaches the host; tests give the macOS branch, a default
// bundle of their own and short waits.
struct CastingHost {
  utils::platform::HostPlatform platform = utils::platform::current_host();
  std::optional<std::filesystem::path> default_bundle;
  std::optional<core::cast::CastTiming> timing;
};

// On the context's device, with the adb its settings name, printing to its
// output stream.
[[nodiscard]] Expected<void, Error> handle_casting_command(const CastingCommand& command, core::Context& context,
                                                           const CastingHost& host = {});

}  // namespace qlix_lib::commands::cast
