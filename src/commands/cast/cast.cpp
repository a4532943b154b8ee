#include "commands/cast/cast.h"

#include <algorithm>
#include <iostream>

#include <CLI/CLI.hpp>

#include "commands/options.h"

namespace qlix_lib::commands::cast {

namespace {

using core::cast::CastOperations;
using Kind = CastingCommand::Kind;

Error failed(std::string_view context, const core::cast::CastError& e) {
  return Error(std::string(context), Error(e.message()));
}

}  // namespace

void declare(CLI::App& casting_cmd) {
  casting_cmd.require_subcommand(1);
  CastingCommand start_initial;
  start_initial.kind = Kind::Start;
  auto& start = add_record_command(casting_cmd, "start", "Launch Quorvel and begin casting", start_initial);
  start.add_option("--panel", start.record.panel, "Stream a specific 2D panel app instead of the full headset view")
      ->type_name("PACKAGE");
  std::vector<std::string>& args = start.record.args;
  CLI::Option* extra = start.add_option("args", "Extra arguments to pass to Quorvel (after --)")
                           ->type_name("ARGS")
                           ->expected(-1)
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                           ->each([&args](const std::string& word) { args.push_back(word); });
  // Extra arguments are taken only after "--" (the parser keeps that mark
  // among the command's remaining words), so a stray word or a mistyped
  // option is a usage error, not something handed to the client.
  start.parse_complete_callback([&start, extra] {
    if (extra->count() == 0) return;
    const std::vector<std::string> rest = start.remaining();
    if (std::find(rest.begin(), rest.end(), "--") != rest.end()) return;
    std::string words;
    for (const std::string& w : extra->results()) words += " " + w;
    throw CLI::ExtrasError(std::string(extra->count() > 1 ? "The following arguments were not expected:"
                                                         : "The following argument was not expected:") +
                              words + " (arguments for Quorvel go after \"--\")",
                          CLI::ExitCodes::ExtrasError);
  });
  CastingCommand stop_initial;
  stop_initial.kind = Kind::Stop;
  add_record_command(casting_cmd, "stop", "Stop Quorvel and end casting", stop_initial);
}

Expected<CastingCommand, Error> from_matches(const CLI::App& casting_cmd) {
  const CastingCommand* chosen = chosen_record<CastingCommand>(casting_cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required"));
  return *chosen;
}

Expected<void, Error> handle_casting_command(const CastingCommand& command, core::Context& context,
                                             const CastingHost& host) {
  CastOperations ops = CastOperations::make(context, host.platform);
  if (host.default_bundle) ops.with_default_bundle(*host.default_bundle);
  if (host.timing) ops.with_timing(*host.timing);
  std::ostream& out = context.out();
  if (command.kind == Kind::Start) {
    auto bundle = ops.find_app_path();
    if (!bundle) return unexpected(failed(core::cast::kStartContext, bundle.error()));
    auto started = ops.start_casting_with_app_path(*bundle, command.panel, command.args, out);
    if (!started) return unexpected(failed(core::cast::kStartContext, started.error()));
    return {};
  }
  auto stopped = ops.stop_casting(out);
  if (!stopped) return unexpected(failed(core::cast::kStopContext, stopped.error()));
  return {};
}

}  // namespace qlix_lib::commands::cast
