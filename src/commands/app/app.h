// The `app` command group: installs, uninstalls, lists, launches, stops and
// clears packages of one headset, shows one package's details, prints the
// APK paths of a package and finds the app in the foreground.
//
// Every subcommand runs the app operations (core/app.h), so the command line
// and the agent tools judge the device's answers alike; failures of the
// package subcommands are worded as the agent tools word them. Data (lists,
// details, paths, JSON) goes to standard output; progress and confirmations
// go to standard error.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/context.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::app {

using utils::output::OutputFormat;

// One parsed `app` subcommand.
struct AppCommand {
  enum class Kind { Install, Uninstall, List, Launch, Stop, Clear, Info, Path, Foreground };
  Kind kind = Kind::List;
  std::string apk;      // install (lossy UTF-8 of the path as typed)
  std::string package;  // uninstall, launch, stop, clear, info, path
  bool grant_permissions = false;
  bool replace = false;
  bool downgrade = false;
  bool keep_data = false;
  bool third_party = true;  // always true: the list's default
  bool system = false;
  bool all = false;
  std::optional<std::string> filter;
  std::optional<std::string> activity;

  bool operator==(const AppCommand&) const = default;
};

// Adds the nine subcommands to the `app` command.
void declare(CLI::App& app_cmd);
// The subcommand chosen on the parsed `app` command.
[[nodiscard]] Expected<AppCommand, Error> from_matches(const CLI::App& app_cmd);

// Which list `app list` asks for: all with --all, else system with
// --system, else third-party.
core::app::AppType list_type(const AppCommand& command);

// The list table: "Package", "Version", "Type" padded to 60, 15 and 10 and
// joined by one blank, a rule of 85 hyphens, one line per app (version or
// "-", "system" or "user"), an empty line and "{} apps found".
std::string format_app_table(const std::vector<core::app::AppInfo>& apps);

// "Package: ", then "Version: ", "Version Code: ", "Install Path: ", "Data
// Dir: ", "First Install: ", "Last Update: " when known, then "Type: ".
void print_app_details(const core::app::AppDetails& details, std::ostream& out);

// Runs one subcommand on the context's device (absent: see each
// subcommand), printing to the context's output and error streams in its
// output format.
[[nodiscard]] Expected<void, Error> handle_app_command(const AppCommand& command, core::Context& context);

}  // namespace qlix_lib::commands::app
