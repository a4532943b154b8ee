// Helpers of the `app` group only: each subcommand's runner, one file per
// subcommand (their grammar is in cli.cpp), and what several of them share.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/app/app.h"
#include "core/context.h"
#include "tool_runtime.h"

namespace qlix_lib::commands::app {

// Each runner works on the context's device and prints data on the
// context's output, progress and confirmations on its error stream. In JSON
// mode the output is one document: a tool-backed action prints its tool's
// result record, as the agent tool of the same name answers it.
[[nodiscard]] Expected<void, Error> run_install(const AppCommand& command, core::Context& context);
[[nodiscard]] Expected<void, Error> run_uninstall(const AppCommand& command, core::Context& context);
[[nodiscard]] Expected<void, Error> run_list(const AppCommand& command, core::Context& context);
[[nodiscard]] Expected<void, Error> run_launch(const AppCommand& command, core::Context& context);
[[nodiscard]] Expected<void, Error> run_stop(const AppCommand& command, core::Context& context);
[[nodiscard]] Expected<void, Error> run_clear(const AppCommand& command, core::Context& context);
[[nodiscard]] Expected<void, Error> run_info(const AppCommand& command, core::Context& context);
[[nodiscard]] Expected<void, Error> run_path(const AppCommand& command, core::Context& context);
[[nodiscard]] Expected<void, Error> run_foreground(core::Context& context);

// The operations for `path` and `foreground`: bound to the context's device
// only, so without one the backend chooses the headset. Their failures
// carry the operations' own text once.
[[nodiscard]] Expected<core::app::AppOperations, Error> direct_operations(core::Context& context);
Error ops_failure(const core::app::AppError& e);

// A tool's error as the command reports it. A headset that could not be
// chosen (none attached; several and no --device) fails with the bridge's
// own sentence, the one `shell` and `log` give for the same state.
Error tool_failure(const qlix_tool_runtime::ToolError& e);

// Runs a tool-backed subcommand's tool within the command's context.
template <typename Tool>
[[nodiscard]] Expected<typename Tool::Output, Error> run_app_tool(Tool tool, core::Context& context) {
  auto ctx = qlix_tool_runtime::ToolContext::within(context);
  auto out = tool.execute(ctx);
  if (!out) return unexpected(tool_failure(out.error()));
  return std::move(*out);
}

// `doc` as pretty JSON and a line feed.
void print_json(std::ostream& out, const nlohmann::ordered_json& doc);

}  // namespace qlix_lib::commands::app
