#include "tools/input_key.h"

#include "core/input.h"

namespace qlix_lib::tools::input {

namespace ops = qlix_lib::core::input;

const fields::Record<InputKeyRequest>& InputKeyRequest::fields() {
  static const fields::Record<InputKeyRequest> table{
      "InputKeyRequest",
      "Generated MCP request struct for this tool.",
      {
          fields::required(&InputKeyRequest::key, "key",
                           "Key name (e.g., 'back', 'home', 'enter', 'volume_up', 'del', 'space', 'tab', 'power', "
                           "'menu', 'escape') or raw Android keycode (e.g., 'KEYCODE_BACK', '4')"),
          fields::optional(&InputKeyRequest::count, "count", "Number of times to send the key (default: 1)"),
          fields::optional(&InputKeyRequest::device_id, "device_id",
                           "Device ID (optional if only one device connected)"),
      }};
  return table;
}

nlohmann::ordered_json InputKeyOutput::to_json() const {
  nlohmann::ordered_json j;
  j["success"] = success;
  j["keycode"] = keycode;
  j["count"] = count;
  j["message"] = message;
  return j;
}

qlix_tool_runtime::ToolResult<InputKeyOutput> InputKeyTool::execute(qlix_tool_runtime::ToolContext& ctx) {
  // The call works on its own copies, so the tool record may change or go
  // away while the key is being sent.
  const std::string name = key;
  const std::optional<std::string> serial = device_id;
  const std::uint32_t presses = count.value_or(1);
  auto operations = ops::InputOperations::make(core::context_of(ctx));
  if (!operations) return tl::unexpected(ops::to_tool_error(operations.error()));
  auto keycode = ops::resolve_keycode(name);
  if (!keycode) return tl::unexpected(ops::to_tool_error(keycode.error()));
  if (auto sent = operations->send_key(serial, *keycode, presses); !sent) {
    return tl::unexpected(ops::to_tool_error(sent.error()));
  }
  InputKeyOutput out;
  out.keycode = *keycode;
  out.count = presses;
  out.message = presses == 1 ? "Sent " + *keycode : "Sent " + *keycode + " x" + std::to_string(presses);
  return out;
}

}  // namespace qlix_lib::tools::input
