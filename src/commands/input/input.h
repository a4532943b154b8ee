// The `input` command group: `input key` presses a named or numbered key on
// the headset through the shared key-input tool, the same code that serves
// the `input_key` agent tool.
#pragma once

#include <cstdint>
#include <string>

#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::core {
class Context;
}  // namespace qlix_lib::core

namespace qlix_lib::commands::input {

using utils::output::OutputFormat;

// `input key KEY [--count N]`.
struct InputCommand {
  std::string key;
  std::uint32_t count = 1;

  bool operator==(const InputCommand&) const = default;
};

// Adds the `key` subcommand to the `input` command.
void declare(CLI::App& input_cmd);
[[nodiscard]] Expected<InputCommand, Error> from_matches(const CLI::App& input_cmd);

// Sends the key to the context's device, within the context (its settings
// and backend); prints the tool's message, or its whole output as JSON, to
// the context's output. A tool error is returned with the tool's text.
[[nodiscard]] Expected<void, Error> handle_input_command(const InputCommand& command, core::Context& context);

}  // namespace qlix_lib::commands::input
