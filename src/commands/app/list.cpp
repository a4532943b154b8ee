// `app list`: the installed packages of one kind, as a table, JSON or one
// package name a line.
#include <ostream>

#include "commands/app/shared.h"
#include "commands/printer.h"
#include "tools/app.h"

namespace qlix_lib::commands::app {
namespace {

// Package, version and type, padded to 60, 15 and 10 characters.
const utils::output::FixedLayout kAppTable{{{60}, {15}, {10}}, {85}};

}  // namespace

core::app::AppType list_type(const AppCommand& command) {
  if (command.all) return core::app::AppType::All;
  if (command.system) return core::app::AppType::System;
  return core::app::AppType::ThirdParty;
}

std::string format_app_table(const std::vector<core::app::AppInfo>& apps) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(apps.size());
  for (const core::app::AppInfo& a : apps) {
    rows.push_back({a.package, a.version_name.value_or("-"), a.is_system ? "system" : "user"});
  }
  return utils::output::render_fixed_table(kAppTable, {"Package", "Version", "Type"}, rows) + "\n" +
         std::to_string(apps.size()) + " apps found\n";
}

Expected<void, Error> run_list(const AppCommand& command, core::Context& context) {
  auto listed = run_app_tool(
      tools::app::AppListTool{context.device(), command.filter,
                              std::string(core::app::app_type_word(list_type(command)))},
      context);
  if (!listed) return unexpected(listed.error());
  const std::vector<core::app::AppInfo>& apps = listed->apps;
  if (apps.empty()) {
    context.err() << "No apps found\n";
    // JSON output is one document whatever is found: the empty list.
    if (context.format() == utils::output::OutputFormat::Json) print_json(context.out(), nlohmann::ordered_json::array());
    return {};
  }
  print_list(context.out(), context.format(), apps, format_app_table,
             [](const core::app::AppInfo& a) { return a.package; });
  return {};
}

}  // namespace qlix_lib::commands::app
