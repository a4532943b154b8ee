#include "commands/input/input.h"

#include <limits>
#include <ostream>

#include <CLI/CLI.hpp>

#include "commands/options.h"
#include "core/context.h"
#include "core/input.h"
#include "tools/input_key.h"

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
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{::qlix_lib::core::input::kMaxKeyCount}));
}

Expected<InputCommand, Error> from_matches(const CLI::App& input_cmd) {
  const InputCommand* chosen = chosen_record<InputCommand>(input_cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required but one was not provided"));
  return *chosen;
}

Expected<void, Error> handle_input_command(const InputCommand& command, core::Context& context) {
  auto result = qlix_tool_runtime::run_tool(tools::input::InputKeyTool{command.key, command.count, context.device()},
                                            context);
  if (!result) return unexpected(result.error());
  std::ostream& out = context.out();
  if (context.format() == OutputFormat::Json) {
    out << result->to_json().dump(2) << "\n" << std::flush;
  } else {
    out << result->message << "\n" << std::flush;
  }
  return {};
}

}  // namespace qlix_lib::commands::input
