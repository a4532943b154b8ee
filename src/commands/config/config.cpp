#include "commands/config/config.h"

#include <functional>
#include <system_error>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "commands/options.h"
#include "config/paths.h"
#include "utils/json.h"
#include "utils/platform.h"
#include "utils/text.h"

namespace qlix_lib::commands::config {

namespace fs = std::filesystem;
using nlohmann::json;
using qlix_lib::config::OutputFormatSetting;
using qlix_lib::config::Settings;

namespace {

struct SubcommandRow {
  ConfigCommand::Action action;
  const char* name;
  const char* help;
};

// The subcommands in their declaration order.
constexpr SubcommandRow kSubcommands[] = {
    {ConfigCommand::Action::Get, "get", "Get a configuration value"},
    {ConfigCommand::Action::Set, "set", "Set a configuration value"},
    {ConfigCommand::Action::Reset, "reset", "Reset a configuration value to its default"},
    {ConfigCommand::Action::List, "list", "List all configuration settings"},
    {ConfigCommand::Action::GetAdbPath, "get-adb-path", "Show the current ADB path (alias for 'get adb-path')"},
    {ConfigCommand::Action::SetAdbPath, "set-adb-path", "Set a custom ADB path (alias for 'set adb-path <path>')"},
    {ConfigCommand::Action::ResetAdbPath, "reset-adb-path",
     "Reset ADB path to auto-detect (alias for 'reset adb-path')"},
    {ConfigCommand::Action::Show, "show", "Show all configuration settings (alias for 'list')"},
};

std::string key_words(std::string_view separator) {
  std::string out;
  for (const ConfigKeyInfo& k : config_keys()) {
    if (!out.empty()) out += separator;
    out += k.value;
  }
  return out;
}

// Accepts exactly the four key words; a usage error lists them.
CLI::Validator key_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (config_key_from_text(text)) return {};
        return "invalid value '" + text + "' (possible values: " + key_words(", ") + ")";
      },
      "{" + key_words(",") + "}", "ConfigKey");
}

// The keys with their help texts, shown below the help of get, set and reset.
std::string key_footer() {
  std::string out = "Possible values for KEY:\n";
  for (const ConfigKeyInfo& k : config_keys()) {
    std::string word(k.value);
    word.resize(16, ' ');
    out += "  " + word + std::string(k.help) + "\n";
  }
  return out;
}

// The key argument, stored as the key it names (the check admits only those).
void add_key(CLI::App& sub, const char* help, std::optional<ConfigKey>& key) {
  const std::string description(help);
  sub.add_option("key", description)
      ->type_name("KEY")
      ->required()
      ->check(key_validator())
      ->each([&key](const std::string& word) { key = config_key_from_text(word); });
  sub.footer(key_footer());
}

std::string display(const fs::path& p) { return utils::lossy_utf8(p.string()); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void print_json(std::ostream& out, const json& doc) { out << utils::to_pretty(doc) << "\n"; }

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

Expected<Settings, Error> load_settings(core::Context& context) {
  const auto& settings = context.settings();
  if (!settings) return unexpected(Error::from(settings.error()));
  return *settings;
}

// Applies `change` to the stored settings, read afresh under the file's
// lock, so that a change another process made meanwhile is kept.
Expected<Settings, Error> change_settings(core::Context& context, const std::function<void(Settings&)>& change) {
  auto saved = Settings::update(change);
  if (!saved) return unexpected(Error::from(saved.error()));
  context.replace_settings(*saved);
  return std::move(*saved);
}

// Where the effective default device comes from, in the order of
// `Settings::effective_default_device` (an empty value names none, and
// the next one down is taken, as every command takes it).
std::string device_source(const Settings& settings) {
  const auto names = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (names(utils::platform::env_var("QLIX_DEVICE"))) return "QLIX_DEVICE env";
  if (names(utils::platform::env_var("ANDROID_SERIAL"))) return "ANDROID_SERIAL env";
  if (names(settings.default_device)) return "config";
  return "not set";
}

std::optional<bool> parse_color(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (const char* yes : {"true", "1", "yes", "on"}) {
    if (lower == yes) return true;
  }
  for (const char* no : {"false", "0", "no", "off"}) {
    if (lower == no) return false;
  }
  return std::nullopt;
}

}  // namespace

// ---- keys ----

const std::vector<ConfigKeyInfo>& config_keys() {
  static const std::vector<ConfigKeyInfo> keys = {
      {ConfigKey::AdbPath, "adb-path", "Path to the ADB executable", "adb_path"},
      {ConfigKey::DefaultDevice, "default-device", "Default device ID to use when --device is not specified",
       "default_device"},
      {ConfigKey::OutputFormat, "output-format", "Default output format (table, json, plain)", "output_format"},
      {ConfigKey::Color, "color", "Enable/disable colored output", "color"},
  };
  return keys;
}

const ConfigKeyInfo& config_key_info(ConfigKey key) {
  for (const ConfigKeyInfo& k : config_keys()) {
    if (k.key == key) return k;
  }
  return config_keys().front();
}

std::optional<ConfigKey> config_key_from_text(std::string_view text) {
  for (const ConfigKeyInfo& k : config_keys()) {
    if (k.value == text) return k.key;
  }
  return std::nullopt;
}

// ---- command line ----

void declare(CLI::App& config_cmd) {
  for (const SubcommandRow& row : kSubcommands) {
    ConfigCommand initial;
    initial.action = row.action;
    auto& sub = add_record_command(config_cmd, row.name, row.help, initial);
    ConfigCommand& cmd = sub.record;
    switch (row.action) {
      case ConfigCommand::Action::Get: add_key(sub, "The configuration key to get", cmd.key); break;
      case ConfigCommand::Action::Set:
        add_key(sub, "The configuration key to set", cmd.key);
        sub.add_option("value", cmd.value, "The value to set")->type_name("VALUE")->required();
        break;
      case ConfigCommand::Action::Reset: add_key(sub, "The configuration key to reset", cmd.key); break;
      case ConfigCommand::Action::SetAdbPath:
        sub.add_option("path", cmd.value, "Path to the ADB executable")->type_name("PATH")->required();
        break;
      default: break;
    }
  }
}

Expected<ConfigCommand, Error> from_matches(const CLI::App& config_cmd) {
  const ConfigCommand* chosen = chosen_record<ConfigCommand>(config_cmd);
  if (chosen == nullptr) return unexpected(Error("a config subcommand is required"));
  ConfigCommand cmd = *chosen;
  switch (cmd.action) {
    case ConfigCommand::Action::Get:
    case ConfigCommand::Action::Set:
    case ConfigCommand::Action::Reset:
      if (!cmd.key) return unexpected(Error("invalid value for '<KEY>' (possible values: " + key_words(", ") + ")"));
      if (cmd.action == ConfigCommand::Action::Set && !cmd.value) {
        return unexpected(Error("the following required arguments were not provided: <VALUE>"));
      }
      break;
    case ConfigCommand::Action::GetAdbPath:
    case ConfigCommand::Action::ResetAdbPath: cmd.key = ConfigKey::AdbPath; break;
    case ConfigCommand::Action::SetAdbPath:
      cmd.key = ConfigKey::AdbPath;
      if (!cmd.value) return unexpected(Error("the following required arguments were not provided: <PATH>"));
      cmd.value = utils::lossy_utf8(*cmd.value);
      break;
    case ConfigCommand::Action::List:
    case ConfigCommand::Action::Show: break;
  }
  return cmd;
}

// ---- running ----

ConfigHooks ConfigHooks::standard() {
  return ConfigHooks{
      [](const Settings& settings) { return adb::find_adb(settings); },
      [](const fs::path& path) { return adb::verify_adb(path); },
  };
}

Expected<void, Error> handle_config_command(const ConfigCommand& command, core::Context& context,
                                            const ConfigHooks& hooks) {
  using Action = ConfigCommand::Action;
  const ConfigKey key = command.key.value_or(ConfigKey::AdbPath);
  switch (command.action) {
    case Action::Get:
    case Action::GetAdbPath: return get_config(key, context, hooks);
    case Action::Set:
    case Action::SetAdbPath: return set_config(key, command.value.value_or(""), context, hooks);
    case Action::Reset:
    case Action::ResetAdbPath: return reset_config(key, context, hooks);
    case Action::List:
    case Action::Show: return list_config(context, hooks);
  }
  return {};
}

Expected<void, Error> get_config(ConfigKey key, core::Context& context, const ConfigHooks& hooks) {
  auto settings = load_settings(context);
  if (!settings) return unexpected(settings.error());
  const bool as_json = context.format() == OutputFormat::Json;

  switch (key) {
    case ConfigKey::AdbPath: {
      auto path = hooks.find_adb(*settings);
      if (!path) return unexpected(Error::from(path.error()));
      const std::string source = settings->adb_path ? "config" : "auto-detected";
      if (as_json) {
        print_json(context.out(), json{{"key", "adb_path"}, {"source", source}, {"value", display(*path)}});
        return {};
      }
      context.out() << display(*path) << "\n" << std::flush;
      if (auto version = hooks.verify_adb(*path)) {
        context.err() << "Source: " << source << "\n"
                      << "Version: " << *version << "\n"
                      << std::flush;
      }
      return {};
    }
    case ConfigKey::DefaultDevice: {
      const std::optional<std::string> device = settings->effective_default_device();
      const std::string source = device_source(*settings);
      if (as_json) {
        print_json(context.out(), json{{"key", "default_device"}, {"source", source}, {"value", text_or_null(device)}});
      } else if (!device) {
        context.out() << "(not set)\n";
      } else {
        context.out() << *device << "\n" << std::flush;
        context.err() << "Source: " << source << "\n";
      }
      return {};
    }
    case ConfigKey::OutputFormat: {
      const std::string value(qlix_lib::config::output_format_setting_text(settings->output_format));
      if (as_json) {
        print_json(context.out(), json{{"key", "output_format"}, {"value", value}});
      } else {
        context.out() << value << "\n";
      }
      return {};
    }
    case ConfigKey::Color:
      if (as_json) {
        print_json(context.out(), json{{"key", "color"}, {"value", settings->color}});
      } else {
        context.out() << (settings->color ? "true" : "false") << "\n";
      }
      return {};
  }
  return {};
}

Expected<void, Error> set_config(ConfigKey key, const std::string& value, core::Context& context,
                                 const ConfigHooks& hooks) {
  auto settings = load_settings(context);
  if (!settings) return unexpected(settings.error());

  switch (key) {
    case ConfigKey::AdbPath: {
      const fs::path path(value);
      std::error_code ec;
      const fs::file_status st = fs::status(path, ec);
      if (ec || !fs::exists(st)) return unexpected(Error("Path does not exist: " + display(path)));
      auto version = hooks.verify_adb(path);
      if (!version) return unexpected(Error::from(version.error()));
      context.err() << "Verified ADB: " << *version << "\n";
      auto saved = change_settings(context, [&](Settings& s) { s.adb_path = path; });
      if (!saved) return unexpected(saved.error());
      context.out() << "adb_path set to: " << display(path) << "\n";
      return {};
    }
    case ConfigKey::DefaultDevice: {
        if (value.empty()) return unexpected(Error("Device ID cannot be empty"));
        auto saved = change_settings(context, [&](Settings& s) { s.default_device = value; });
        if (!saved) return unexpected(saved.error());
        context.out() << "default_device set to: " << value << "\n";
        return {};
    }
    case ConfigKey::OutputFormat: {
      auto format = qlix_lib::config::output_format_setting_from_text(ascii_lower(value));
      if (!format) return unexpected(Error("Invalid output format: " + value + ". Valid values: table, json, plain"));
      auto saved = change_settings(context, [&](Settings& s) { s.output_format = *format; });
      if (!saved) return unexpected(saved.error());
      context.out() << "output_format set to: " << value << "\n";
      return {};
    }
    case ConfigKey::Color: {
      std::optional<bool> color = parse_color(value);
      if (!color) {
        return unexpected(
            Error("Invalid value for color: " + value + ". Valid values: true, false, 1, 0, yes, no, on, off"));
      }
      auto saved = change_settings(context, [&](Settings& s) { s.color = *color; });
      if (!saved) return unexpected(saved.error());
      context.out() << "color set to: " << (*color ? "true" : "false") << "\n";
      return {};
    }
  }
  return {};
}

Expected<void, Error> reset_config(ConfigKey key, core::Context& context, const ConfigHooks& hooks) {
  auto settings = load_settings(context);
  if (!settings) return unexpected(settings.error());

  switch (key) {
    case ConfigKey::AdbPath: {
      auto saved = change_settings(context, [&](Settings& s) { s.adb_path.reset(); });
      if (!saved) return unexpected(saved.error());
      auto path = hooks.find_adb(*saved);
      if (!path) return unexpected(Error::from(path.error()));
      context.out() << "adb_path reset. Auto-detected: " << display(*path) << "\n";
      return {};
    }
    case ConfigKey::DefaultDevice: {
        auto saved = change_settings(context, [&](Settings& s) { s.default_device.reset(); });
        if (!saved) return unexpected(saved.error());
        context.out() << "default_device reset. No default device set.\n";
        return {};
    }
    case ConfigKey::OutputFormat: {
        auto saved = change_settings(context, [&](Settings& s) { s.output_format = OutputFormatSetting::Table; });
        if (!saved) return unexpected(saved.error());
        context.out() << "output_format reset to: table\n";
        return {};
    }
    case ConfigKey::Color: {
        auto saved = change_settings(context, [&](Settings& s) { s.color = true; });
        if (!saved) return unexpected(saved.error());
        context.out() << "color reset to: true\n";
        return {};
    }
  }
  return {};
}

Expected<void, Error> list_config(core::Context& context, const ConfigHooks& hooks) {
  auto settings = load_settings(context);
  if (!settings) return unexpected(settings.error());
  auto file = qlix_lib::config::config_file();
  if (!file) return unexpected(Error::from(file.error()));

  std::optional<std::string> configured_adb;
  if (settings->adb_path) configured_adb = display(*settings->adb_path);
  std::optional<std::string> effective_adb;
  if (auto found = hooks.find_adb(*settings)) effective_adb = display(*found);
  const std::optional<std::string> effective_device = settings->effective_default_device();
  const std::string output_format(qlix_lib::config::output_format_setting_text(settings->output_format));

  if (context.format() == OutputFormat::Json) {
    std::string adb_source = "auto-detected";
    if (settings->adb_path) {
      adb_source = "config";
    } else if (utils::platform::env_var("QLIX_ADB_PATH")) {
      adb_source = "QLIX_ADB_PATH env";
    }
    json doc = {
        {"config_file", display(*file)},
        {"settings",
         {
             {"adb_path",
              {{"configured", text_or_null(configured_adb)},
               {"effective", text_or_null(effective_adb)},
               {"source", adb_source}}},
             {"color", settings->color},
             {"default_device",
              {{"configured", text_or_null(settings->default_device)},
               {"effective", text_or_null(effective_device)},
               {"source", device_source(*settings)}}},
             {"output_format", output_format},
         }},
    };
    print_json(context.out(), doc);
    return {};
  }

  context.out() << "Config file: " << display(*file) << "\n\n";
  context.out() << "adb_path:       " << configured_adb.value_or("(auto-detect)") << "\n" << std::flush;
  if (!configured_adb && effective_adb)
    context.err() << "                \u2192 " << *effective_adb << "\n" << std::flush;
  context.out() << "default_device: " << settings->default_device.value_or("(not set)") << "\n";
  context.out() << "output_format:  " << output_format << "\n";
  context.out() << "color:          " << (settings->color ? "true" : "false") << "\n" << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::config
