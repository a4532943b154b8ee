// The key-input tool: the agent tool `input_key` and the `input key` command
// run this same code, so both resolve key names and press keys alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/fields.h"
#include "tool_runtime.h"

namespace qlix_lib::tools::input {

// What `input_key` answers.
struct InputKeyOutput {
  bool success = true;
  std::string keycode;  // the key code sent
  std::uint32_t count = 1;
  std::string message;  // "Sent {}" for one press, else "Sent {} x{}"

  bool operator==(const InputKeyOutput&) const = default;
  // {"success", "keycode", "count", "message"}.
  nlohmann::ordered_json to_json() const;
};

// Presses `key` `count` times (1 when absent) on `device_id`, else on the
// stored default device, else on the device the unbound backend picks.
struct InputKeyTool {
  using Output = InputKeyOutput;

  std::string key;
  std::optional<std::uint32_t> count;
  std::optional<std::string> device_id;

  // Creates the input operations (settings and backend), resolves the key
  // (an unknown key sends nothing) and sends it. Errors are converted as the
  // input operations' `to_tool_error` says. The context is not read.
  [[nodiscard]] qlix_tool_runtime::ToolResult<InputKeyOutput> execute(qlix_tool_runtime::ToolContext& ctx);
};

static_assert(qlix_tool_runtime::ToolExecute<InputKeyTool>);

// The arguments of the agent tool `input_key`.
struct InputKeyRequest {
  std::string key;
  std::optional<std::uint32_t> count;
  std::optional<std::string> device_id;

  static const fields::Record<InputKeyRequest>& fields();
  // The tool with the same values; no default is applied.
  InputKeyTool into_tool() && { return InputKeyTool{std::move(key), count, std::move(device_id)}; }
};

}  // namespace qlix_lib::tools::input
