#include "commands/input/input.h"

#include <iostream>
#include <limits>

#include <CLI/CLI.hpp>

#include "commands/options.h"
#include "mcp/tools/input_key.h"

namespace qlix_lib::commands::input {

void declare(CLI::App& input_cmd) {
  auto& key = add_record_command<InputCommand>(
      input_cmd, "key", "Send a named keyevent to the device (e.g., \"back\", \"home\", \"enter\")");
  key.add_option("key", key.record.key,
                 "Key name (e.g., back, home, enter, volume_up, power, menu, tab, del, space) or raw Android "
                 "keycode (e.g., KEYCODE_BACK, 4)")
      ->type_name("KEY")
      ->required();
  key.add_option("--count", key.record.count, "Number of times to send the key (default: 1)")
      ->type_name("COUNT")
      ->default_str("1")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{std::numeric_limits<std::uint32_t>::max()}));
}

Expected<InputCommand, Error> from_matches(const CLI::App& input_cmd) {
  const InputCommand* chosen = chosen_record<InputCommand>(input_cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required but one was not provided"));
  return *chosen;
}

Expected<void, Error> handle_input_command(const InputCommand& command, const std::optional<std::string>& device,
                                           OutputFormat format) {
  return handle_input_command(command, device, format, std::cout);
}

Expected<void, Error> handle_input_command(const InputCommand& command, const std::optional<std::string>& device,
                                           OutputFormat format, std::ostream& out) {
  auto result = qlix_tool_runtime::run_tool(tools::input::InputKeyTool{command.key, command.count, device});
  if (!result) return unexpected(result.error());
  if (format == OutputFormat::Json) {
    out << result->to_json().dump(2) << "\n" << std::flush;
  } else {
    out << result->message << "\n" << std::flush;
  }
  return {};
}

}  // namespace qlix_lib::commands::input
