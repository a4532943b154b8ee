// `app list`: the installed packages of one kind, as a table, JSON or one
// package name a line.
#include <ostream>

#include "commands/app/shared.h"
#include "mcp/tools/app.h"

namespace qlix_lib::commands::app {
namespace {

std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

std::string table_line(std::string a, std::string b, std::string c) {
  return padded(std::move(a), 60) + " " + padded(std::move(b), 15) + " " + padded(std::move(c), 10) + "\n";
}

}  // namespace

core::app::AppType list_type(const AppCommand& command) {
  if (command.all) return core::app::AppType::All;
  if (command.system) return core::app::AppType::System;
  return core::app::AppType::ThirdParty;
}

std::string format_app_table(const std::vector<core::app::AppInfo>& apps) {
  std::string out = table_line("Package", "Version", "Type");
  out += std::string(85, '-') + "\n";
  for (const core::app::AppInfo& a : apps) {
    out += table_line(a.package, a.version_name.value_or("-"), a.is_system ? "system" : "user");
  }
  out += "\n" + std::to_string(apps.size()) + " apps found\n";
  return out;
}

Expected<void, Error> run_list(const AppCommand& command, const Device& device, OutputFormat format, const AppIo& io) {
  auto listed = qlix_tool_runtime::run_tool(
      tools::app::AppListTool{device, command.filter, std::string(core::app::app_type_word(list_type(command)))});
  if (!listed) return unexpected(listed.error());
  const std::vector<core::app::AppInfo>& apps = listed->apps;
  if (apps.empty()) {
    io.err << "No apps found\n";
    return {};
  }
  if (format == OutputFormat::Json) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const core::app::AppInfo& a : apps) array.push_back(a.to_json());
    print_json(io.out, array);
  } else if (format == OutputFormat::Plain) {
    for (const core::app::AppInfo& a : apps) io.out << a.package << "\n";
  } else {
    io.out << format_app_table(apps);
  }
  return {};
}

}  // namespace qlix_lib::commands::app
