#include "commands/app/app.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "commands/options.h"
#include "mcp/tools/app.h"
#include "utils/json.h"
#include "utils/text.h"

namespace qlix_lib::commands::app {

namespace {

using core::app::AppDetails;
using core::app::AppError;
using core::app::AppInfo;
using core::app::AppOperations;
namespace at = qlix_lib::tools::app;
using qlix_tool_runtime::run_tool;
using Kind = AppCommand::Kind;

constexpr const char* kPackageHelp = "Package name (e.g., com.ambrel.myapp)";

struct SubcommandRow {
  Kind kind;
  const char* name;
  const char* about;
};

constexpr SubcommandRow kSubcommands[] = {
    {Kind::Install, "install", "Install an APK to the device"},
    {Kind::Uninstall, "uninstall", "Uninstall an app from the device"},
    {Kind::List, "list", "List installed apps"},
    {Kind::Launch, "launch", "Launch an app"},
    {Kind::Stop, "stop", "Force stop an app"},
    {Kind::Clear, "clear", "Clear app data"},
    {Kind::Info, "info", "Show app info"},
    {Kind::Path, "path", "Get the path to an installed APK"},
    {Kind::Foreground, "foreground", "Detect the current foreground app"},
};

void add_package(CLI::App& sub) { sub.add_option("package", kPackageHelp)->type_name("PACKAGE")->required(); }

std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

std::string table_line(std::string a, std::string b, std::string c) {
  return padded(std::move(a), 60) + " " + padded(std::move(b), 15) + " " + padded(std::move(c), 10) + "\n";
}

// `path` and `foreground` report the app operations' own text once.
Error ops_failure(const AppError& e) { return Error(e.message()); }

// The operations for `path` and `foreground`: bound to `device` only, so
// without one the backend chooses the headset.
Expected<AppOperations, Error> direct_operations(const std::optional<std::string>& device) {
  auto ops = AppOperations::make();
  if (!ops) return unexpected(ops_failure(ops.error()));
  ops->with_default_device(device);
  return std::move(*ops);
}

void print_json(std::ostream& out, const nlohmann::ordered_json& doc) { out << utils::to_pretty(doc) << "\n"; }

}  // namespace

void declare(CLI::App& app_cmd) {
  for (const SubcommandRow& row : kSubcommands) {
    CLI::App* sub = app_cmd.add_subcommand(row.name, row.about);
    switch (row.kind) {
      case Kind::Install:
        sub->add_option("apk", "Path to the APK file")->type_name("APK")->required();
        add_switch(*sub, "-g,--grant-permissions", "Grant all runtime permissions on install");
        add_switch(*sub, "-r,--replace", "Replace existing application (keep data)");
        add_switch(*sub, "--downgrade", "Allow version downgrade");
        break;
      case Kind::Uninstall:
        add_package(*sub);
        add_switch(*sub, "-k,--keep-data", "Keep app data and cache");
        break;
      case Kind::List:
        add_switch(*sub, "-3,--third-party", "Show only third-party apps (default)");
        add_switch(*sub, "-s,--system", "Show system apps");
        add_switch(*sub, "-a,--all", "Show all apps (system and third-party)");
        sub->add_option("-f,--filter", "Filter by package name substring")->type_name("FILTER");
        break;
      case Kind::Launch:
        add_package(*sub);
        sub->add_option("-a,--activity", "Activity to launch (optional, uses default launcher activity)")
            ->type_name("ACTIVITY");
        break;
      case Kind::Stop:
      case Kind::Clear:
      case Kind::Info:
      case Kind::Path: add_package(*sub); break;
      case Kind::Foreground: break;
    }
  }
}

Expected<AppCommand, Error> from_matches(const CLI::App& app_cmd) {
  for (const CLI::App* sub : app_cmd.get_subcommands()) {
    for (const SubcommandRow& row : kSubcommands) {
      if (sub->get_name() != row.name) continue;
      AppCommand cmd;
      cmd.kind = row.kind;
      cmd.apk = utils::lossy_utf8(text_of(*sub, "apk").value_or(""));
      cmd.package = text_of(*sub, "package").value_or("");
      cmd.grant_permissions = flag(*sub, "--grant-permissions");
      cmd.replace = flag(*sub, "--replace");
      cmd.downgrade = flag(*sub, "--downgrade");
      cmd.keep_data = flag(*sub, "--keep-data");
      cmd.system = flag(*sub, "--system");
      cmd.all = flag(*sub, "--all");
      cmd.filter = text_of(*sub, "--filter");
      cmd.activity = text_of(*sub, "--activity");
      return cmd;
    }
  }
  return unexpected(Error("a subcommand is required"));
}

core::app::AppType list_type(const AppCommand& command) {
  if (command.all) return core::app::AppType::All;
  if (command.system) return core::app::AppType::System;
  return core::app::AppType::ThirdParty;
}

std::string format_app_table(const std::vector<AppInfo>& apps) {
  std::string out = table_line("Package", "Version", "Type");
  out += std::string(85, '-') + "\n";
  for (const AppInfo& a : apps) {
    out += table_line(a.package, a.version_name.value_or("-"), a.is_system ? "system" : "user");
  }
  out += "\n" + std::to_string(apps.size()) + " apps found\n";
  return out;
}

void print_app_details(const AppDetails& d, std::ostream& out) {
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

Expected<void, Error> handle_app_command(const AppCommand& command, const std::optional<std::string>& device,
                                         OutputFormat format, std::ostream& out, std::ostream& err) {
  if (command.kind == Kind::Path) {
    auto ops = direct_operations(device);
    if (!ops) return unexpected(ops.error());
    auto paths = ops->get_app_path(device, command.package);
    if (!paths) return unexpected(ops_failure(paths.error()));
    for (const std::string& p : *paths) out << p << "\n";
    return {};
  }
  if (command.kind == Kind::Foreground) {
    auto ops = direct_operations(device);
    if (!ops) return unexpected(ops.error());
    const core::app::ForegroundAppResult result = ops->get_foreground_app(device);
    if (format == OutputFormat::Json) {
      print_json(out, result.to_json());
    } else if (!result.package) {
      out << result.message << "\n";
    } else if (result.activity) {
      out << *result.package << "/" << *result.activity << "\n";
    } else {
      out << *result.package << "\n";
    }
    return {};
  }

  // The package subcommands run the agent's app tools: the stored default
  // device applies when no device was given.
  switch (command.kind) {
    case Kind::Install: {
      err << "Installing " << command.apk << "..." << std::endl;
      auto installed = run_tool(at::AppInstallTool{command.apk, device, command.grant_permissions, command.replace,
                                                   command.downgrade});
      if (!installed) return unexpected(installed.error());
      if (!installed->success) return unexpected(Error("Installation failed: " + installed->message));
      err << "\u2713 Installation successful\n";
      return {};
    }
    case Kind::Uninstall: {
      err << "Uninstalling " << command.package << "..." << std::endl;
      auto removed = run_tool(at::AppUninstallTool{command.package, device, command.keep_data});
      if (!removed) return unexpected(removed.error());
      if (!removed->success) return unexpected(Error("Uninstall failed: " + removed->message));
      err << "\u2713 Uninstall successful\n";
      return {};
    }
    case Kind::List: {
      auto listed = run_tool(at::AppListTool{device, command.filter, std::string(core::app::app_type_word(list_type(command)))});
      if (!listed) return unexpected(listed.error());
      const std::vector<AppInfo>& apps = listed->apps;
      if (apps.empty()) {
        err << "No apps found\n";
        return {};
      }
      if (format == OutputFormat::Json) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const AppInfo& a : apps) array.push_back(a.to_json());
        print_json(out, array);
      } else if (format == OutputFormat::Plain) {
        for (const AppInfo& a : apps) out << a.package << "\n";
      } else {
        out << format_app_table(apps);
      }
      return {};
    }
    case Kind::Launch: {
      auto launched = run_tool(at::AppLaunchTool{command.package, device, command.activity});
      if (!launched) return unexpected(launched.error());
      if (command.activity) {
        err << "\u2713 Launched " << command.package << "/" << *command.activity << "\n";
      } else {
        err << "\u2713 Launched " << command.package << "\n";
      }
      return {};
    }
    case Kind::Stop: {
      auto stopped = run_tool(at::AppStopTool{command.package, device});
      if (!stopped) return unexpected(stopped.error());
      err << "\u2713 Stopped " << command.package << "\n";
      return {};
    }
    case Kind::Clear: {
      auto cleared = run_tool(at::AppClearTool{command.package, device});
      if (!cleared) return unexpected(cleared.error());
      err << "\u2713 Cleared data for " << command.package << "\n";
      return {};
    }
    case Kind::Info: {
      auto info = run_tool(at::AppInfoTool{command.package, device});
      if (!info) return unexpected(info.error());
      if (format == OutputFormat::Json) {
        print_json(out, info->details.to_json());
      } else {
        print_app_details(info->details, out);
      }
      return {};
    }
    case Kind::Path:
    case Kind::Foreground: break;
  }
  return {};
}

Expected<void, Error> handle_app_command(const AppCommand& command, const std::optional<std::string>& device,
                                         OutputFormat format) {
  return handle_app_command(command, device, format, std::cout, std::cerr);
}

}  // namespace qlix_lib::commands::app
