#include "commands/cast/cast.h"

#include <iostream>

#include <CLI/CLI.hpp>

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
  CLI::App* start = casting_cmd.add_subcommand("start", "Launch Quorvel and begin casting");
  start->add_option("--panel", "Stream a specific 2D panel app instead of the full headset view")->type_name("PACKAGE");
  start->add_option("args", "Extra arguments to pass to Quorvel (after --)")
      ->type_name("ARGS")
      ->expected(-1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  casting_cmd.add_subcommand("stop", "Stop Quorvel and end casting");
}

Expected<CastingCommand, Error> from_matches(const CLI::App& casting_cmd) {
  for (const CLI::App* sub : casting_cmd.get_subcommands()) {
    CastingCommand cmd;
    if (sub->get_name() == "start") {
      cmd.kind = Kind::Start;
      if (const CLI::Option* o = sub->get_option_no_throw("--panel"); o && o->count() > 0) {
        cmd.panel = o->as<std::string>();
      }
      if (const CLI::Option* o = sub->get_option_no_throw("args"); o && o->count() > 0) {
        cmd.args = o->as<std::vector<std::string>>();
      }
      return cmd;
    }
    if (sub->get_name() == "stop") {
      cmd.kind = Kind::Stop;
      return cmd;
    }
  }
  return unexpected(Error("a subcommand is required"));
}

Expected<void, Error> handle_casting_command(const CastingCommand& command, const std::optional<std::string>& device,
                                             std::ostream& out, const CastingHost& host) {
  CastOperations ops = CastOperations::make(device, host.platform);
  if (host.default_bundle) ops.with_default_bundle(*host.default_bundle);
  if (host.timing) ops.with_timing(*host.timing);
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

Expected<void, Error> handle_casting_command(const CastingCommand& command, const std::optional<std::string>& device) {
  return handle_casting_command(command, device, std::cout, CastingHost{});
}

}  // namespace qlix_lib::commands::cast
