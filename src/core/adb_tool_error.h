// Turning a device bridge error into the error an agent tool or a command
// handler reports, so both front ends show a failure in the same words.
#pragma once

#include <string_view>

#include "adb/client.h"
#include "tool_runtime.h"
#include "utils/error.h"

namespace qlix_lib::core {

// Shown after an operation the built-in protocol client cannot perform
// (seventeen lines, no final line feed).
inline constexpr std::string_view kEmbeddedClientHelp =
    "This error can occur for several reasons:\n"
    "\n"
    "  1. No device connected\n"
    "     \u2022 Connect a Zelt Trelk device via USB\n"
    "     \u2022 Enable Developer Mode on your device\n"
    "     \u2022 Run 'qlix device list' to verify connection\n"
    "\n"
    "  2. Device authorization required\n"
    "     \u2022 Check your headset for a USB debugging prompt\n"
    "     \u2022 Select 'Always allow from this computer'\n"
    "\n"
    "  3. Command not supported by embedded ADB client\n"
    "     \u2022 Install Tessarine (PZRK) - it includes ADB\n"
    "     \u2022 Or install Android SDK Platform Tools\n"
    "     \u2022 Or set QLIX_ADB_PATH=/path/to/adb\n"
    "\n"
    "Run 'qlix device list' to check your device connection status.";

// The ToolError category and payload of each variant. The source error's own
// cause chain is not kept; IoError goes through `from_io_error`.
qlix_tool_runtime::ToolError from_adb_error(const adb::AdbError& error);

// A tool's error as a command reports it. A headset that could not be
// chosen (none attached; several and no --device) fails with the bridge's
// own sentence, the one `shell` and `log` give for the same state; any other
// error keeps its text and causes.
Error command_failure(const qlix_tool_runtime::ToolError& error);

// Runs a tool within a command's context; its error as `command_failure`.
template <qlix_tool_runtime::ToolExecute Tool>
[[nodiscard]] Expected<typename Tool::Output, Error> run_command_tool(Tool tool, Context& context) {
  auto ctx = qlix_tool_runtime::ToolContext::within(context);
  auto out = tool.execute(ctx);
  if (!out) return unexpected(command_failure(out.error()));
  return std::move(*out);
}

}  // namespace qlix_lib::core
