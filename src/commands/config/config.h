// The `config` command group: reads, changes and resets the four user
// settings of the settings file, and shows where each effective value comes
// from.
//
// Every subcommand loads the settings afresh; the changing ones save the
// whole record back, and confirm only after the save succeeded. Results go
// to standard output; the source and version notes go to standard error.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/path.h"
#include "config/settings.h"
#include "core/context.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::config {

using utils::output::OutputFormat;

// The settings a user can address by name.
enum class ConfigKey { AdbPath, DefaultDevice, OutputFormat, Color };

struct ConfigKeyInfo {
  ConfigKey key;
  std::string_view value;  // the command-line word, "adb-path"
  std::string_view help;
  std::string_view field;  // the settings field, "adb_path"
};

// The four keys in their command-line order.
const std::vector<ConfigKeyInfo>& config_keys();
const ConfigKeyInfo& config_key_info(ConfigKey key);
// The key for a command-line word (exact match).
std::optional<ConfigKey> config_key_from_text(std::string_view text);

// One parsed `config` subcommand.
struct ConfigCommand {
  enum class Action { Get, Set, Reset, List, GetAdbPath, SetAdbPath, ResetAdbPath, Show };
  Action action = Action::List;
  // The key of get, set and reset (adb-path for the three aliases).
  std::optional<ConfigKey> key;
  // The value of set and set-adb-path.
  std::optional<std::string> value;

  bool operator==(const ConfigCommand&) const = default;
};

// Adds the eight subcommands with their arguments to the `config` command.
void declare(CLI::App& config_cmd);

// The command chosen on the parsed `config` command.
[[nodiscard]] Expected<ConfigCommand, Error> from_matches(const CLI::App& config_cmd);

// Where the commands print, and how they find adb (the host search by default).
struct ConfigContext {
  std::ostream& out;
  std::ostream& err;
  std::function<Expected<std::filesystem::path, qlix_lib::adb::AdbPathError>(const qlix_lib::config::Settings&)>
      find_adb;
  std::function<Expected<std::string, qlix_lib::adb::AdbPathError>(const std::filesystem::path&)> verify_adb;
  // The run's context: the settings are read from it and what is saved
  // replaces them there (read afresh for each subcommand when absent).
  core::Context* context = nullptr;

  // Standard output and error with the host's search and check.
  static ConfigContext standard();
  // The same on the streams of `context`, within it.
  static ConfigContext standard(core::Context& context);
};

// Runs within the run's context, in its output format.
[[nodiscard]] Expected<void, Error> handle_config_command(const ConfigCommand& command, core::Context& context);
[[nodiscard]] Expected<void, Error> handle_config_command(const ConfigCommand& command, OutputFormat format,
                                                          const ConfigContext& ctx);

// Prints one value (and, for text, where it comes from).
[[nodiscard]] Expected<void, Error> get_config(ConfigKey key, OutputFormat format);
[[nodiscard]] Expected<void, Error> get_config(ConfigKey key, OutputFormat format, const ConfigContext& ctx);
// Validates, stores and saves one value, then confirms it.
[[nodiscard]] Expected<void, Error> set_config(ConfigKey key, const std::string& value);
[[nodiscard]] Expected<void, Error> set_config(ConfigKey key, const std::string& value, const ConfigContext& ctx);
// Restores one value to its default, saves, then confirms it.
[[nodiscard]] Expected<void, Error> reset_config(ConfigKey key);
[[nodiscard]] Expected<void, Error> reset_config(ConfigKey key, const ConfigContext& ctx);
// Prints the settings file path and every value, configured and effective.
[[nodiscard]] Expected<void, Error> list_config(OutputFormat format);
[[nodiscard]] Expected<void, Error> list_config(OutputFormat format, const ConfigContext& ctx);

}  // namespace qlix_lib::commands::config
