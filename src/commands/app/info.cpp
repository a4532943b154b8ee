// `app info`: one package's details, as labelled lines or JSON.
#include <ostream>

#include "commands/app/shared.h"
#include "tools/app.h"

namespace qlix_lib::commands::app {

void print_app_details(const core::app::AppDetails& d, std::ostream& out) {
  out << "Package: " << d.package << "\n";
  auto line = [&](const char* label, const std::optional<std::string>& value) {
    if (value) out << label << *value << "\n";
  };
  line("Version: ", d.version_name);
  line("Version Code: ", d.version_code);
  line("Install Path: ", d.install_path);
  line("Data Dir: ", d.data_dir);
  line("First Install: ", d.first_install_time);
  line("Last Update: ", d.last_update_time);
  out << "Type: " << (d.is_system ? "system" : "user") << "\n";
}

Expected<void, Error> run_info(const AppCommand& command, core::Context& context) {
  auto info = run_app_tool(tools::app::AppInfoTool{command.package, context.device()}, context);
  if (!info) return unexpected(info.error());
  if (context.format() == OutputFormat::Json) {
    print_json(context.out(), info->details.to_json());
  } else {
    print_app_details(info->details, context.out());
  }
  return {};
}

}  // namespace qlix_lib::commands::app
