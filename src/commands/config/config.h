// The `config` command group: reads, changes and resets the four user
// settings of the settings file, and shows where each effective value comes
// from.
//
// Every subcommand reads the settings of the run's context; the changing
// ones save the whole record back, and confirm only after the save
// succeeded. Results go to the context's output; the source and version
// notes go to its error stream.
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

// How the commands find and check adb (the host search by default); tests
// replace them. Everything else comes from the run's context: the output
// format, the streams and the settings, which a change replaces there.
struct ConfigHooks {
  std::function<Expected<std::filesystem::path, qlix_lib::adb::AdbPathError>(const qlix_lib::config::Settings&)>
      find_adb;
  std::function<Expected<std::string, qlix_lib::adb::AdbPathError>(const std::filesystem::path&)> verify_adb;

  // The host's search and check.
  static ConfigHooks standard();
};

// Runs within the run's context, in its output format.
[[nodiscard]] Expected<void, Error> handle_config_command(const ConfigCommand& command, core::Context& context,
                                                          const ConfigHooks& hooks = ConfigHooks::standard());

// Prints one value (and, for text, where it comes from).
[[nodiscard]] Expected<void, Error> get_config(ConfigKey key, core::Context& context, const ConfigHooks& hooks);
// Validates, stores and saves one value, then confirms it.
[[nodiscard]] Expected<void, Error> set_config(ConfigKey key, const std::string& value, core::Context& context,
                                               const ConfigHooks& hooks);
// Restores one value to its default, saves, then confirms it.
[[nodiscard]] Expected<void, Error> reset_config(ConfigKey key, core::Context& context, const ConfigHooks& hooks);
// Prints the settings file path and every value, configured and effective.
[[nodiscard]] Expected<void, Error> list_config(core::Context& context, const ConfigHooks& hooks);

}  // namespace qlix_lib::commands::config
