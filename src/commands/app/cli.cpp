// The grammar of the `app` group and the dispatch of its subcommands.
#include <iostream>

#include <CLI/CLI.hpp>

#include "commands/app/shared.h"
#include "commands/options.h"
#include "core/adb_tool_error.h"
#include "utils/json.h"
#include "utils/text.h"

namespace qlix_lib::commands::app {

using Kind = AppCommand::Kind;

Error ops_failure(const core::app::AppError& e) { return Error(e.message()); }

Error tool_failure(const qlix_tool_runtime::ToolError& e) { return core::command_failure(e); }

Expected<core::app::AppOperations, Error> direct_operations(core::Context& context) {
  auto ops = core::app::AppOperations::make(context);
  if (!ops) return unexpected(ops_failure(ops.error()));
  ops->with_default_device(context.device());
  return std::move(*ops);
}

void print_json(std::ostream& out, const nlohmann::ordered_json& doc) { out << utils::to_pretty(doc) << "\n"; }

namespace {

// The record a subcommand of `kind` starts from.
AppCommand command_of(Kind kind) {
  AppCommand command;
  command.kind = kind;
  return command;
}

// The required package argument of the package subcommands.
void add_package(CLI::App& sub, std::string& package) {
  sub.add_option("package", package, "Package name (e.g., com.ambrel.myapp)")->type_name("PACKAGE")->required();
}

void declare_install(CLI::App& app_cmd) {
  auto& sub = add_record_command(app_cmd, "install", "Install an APK to the device", command_of(Kind::Install));
  sub.add_option("apk", sub.record.apk, "Path to the APK file")->type_name("APK")->required();
  add_switch(sub, "-g,--grant-permissions", sub.record.grant_permissions, "Grant all runtime permissions on install");
  add_switch(sub, "-r,--replace", sub.record.replace, "Replace existing application (keep data)");
  add_switch(sub, "--downgrade", sub.record.downgrade, "Allow version downgrade");
}

void declare_uninstall(CLI::App& app_cmd) {
  auto& sub = add_record_command(app_cmd, "uninstall", "Uninstall an app from the device", command_of(Kind::Uninstall));
  add_package(sub, sub.record.package);
  add_switch(sub, "-k,--keep-data", sub.record.keep_data, "Keep app data and cache");
}

void declare_list(CLI::App& app_cmd) {
  auto& sub = add_record_command(app_cmd, "list", "List installed apps", command_of(Kind::List));
  // The list's default: nothing to record.
  add_switch(sub, "-3,--third-party", "Show only third-party apps (default)");
  add_switch(sub, "-s,--system", sub.record.system, "Show system apps");
  add_switch(sub, "-a,--all", sub.record.all, "Show all apps (system and third-party)");
  sub.add_option("-f,--filter", sub.record.filter, "Filter by package name substring")->type_name("FILTER");
}

void declare_launch(CLI::App& app_cmd) {
  auto& sub = add_record_command(app_cmd, "launch", "Launch an app", command_of(Kind::Launch));
  add_package(sub, sub.record.package);
  sub.add_option("-a,--activity", sub.record.activity, "Activity to launch (optional, uses default launcher activity)")
      ->type_name("ACTIVITY");
}

void declare_stop(CLI::App& app_cmd) {
  auto& sub = add_record_command(app_cmd, "stop", "Force stop an app", command_of(Kind::Stop));
  add_package(sub, sub.record.package);
}

void declare_clear(CLI::App& app_cmd) {
  auto& sub = add_record_command(app_cmd, "clear", "Clear app data", command_of(Kind::Clear));
  add_package(sub, sub.record.package);
}

void declare_info(CLI::App& app_cmd) {
  auto& sub = add_record_command(app_cmd, "info", "Show app info", command_of(Kind::Info));
  add_package(sub, sub.record.package);
}

void declare_path(CLI::App& app_cmd) {
  auto& sub = add_record_command(app_cmd, "path", "Get the path to an installed APK", command_of(Kind::Path));
  add_package(sub, sub.record.package);
}

void declare_foreground(CLI::App& app_cmd) {
  add_record_command(app_cmd, "foreground", "Detect the current foreground app", command_of(Kind::Foreground));
}

}  // namespace

void declare(CLI::App& app_cmd) {
  declare_install(app_cmd);
  declare_uninstall(app_cmd);
  declare_list(app_cmd);
  declare_launch(app_cmd);
  declare_stop(app_cmd);
  declare_clear(app_cmd);
  declare_info(app_cmd);
  declare_path(app_cmd);
  declare_foreground(app_cmd);
}

Expected<AppCommand, Error> from_matches(const CLI::App& app_cmd) {
  const AppCommand* chosen = chosen_record<AppCommand>(app_cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required"));
  AppCommand cmd = *chosen;
  cmd.apk = utils::lossy_utf8(cmd.apk);
  return cmd;
}

Expected<void, Error> handle_app_command(const AppCommand& command, core::Context& context) {
  // The package subcommands run the agent's app tools: the stored default
  // device applies when no device was given. `path` and `foreground` ask
  // the operations directly.
  switch (command.kind) {
    case Kind::Install: return run_install(command, context);
    case Kind::Uninstall: return run_uninstall(command, context);
    case Kind::List: return run_list(command, context);
    case Kind::Launch: return run_launch(command, context);
    case Kind::Stop: return run_stop(command, context);
    case Kind::Clear: return run_clear(command, context);
    case Kind::Info: return run_info(command, context);
    case Kind::Path: return run_path(command, context);
    case Kind::Foreground: return run_foreground(context);
  }
  return {};
}

}  // namespace qlix_lib::commands::app
