#include "core/testing.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/feature_support.h"
#include "utils/file_lock.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"

namespace qlix_lib::core::testing {

namespace fs = std::filesystem;

namespace {

// Saved-originals files are a few hundred bytes; a larger one is not ours.
constexpr std::uintmax_t kMaxOriginalsBytes = 1 << 20;

std::shared_ptr<spdlog::logger> logger() { return log::logger("core::testing"); }

// How long a setup or restore waits for another one of the same headset.
constexpr std::chrono::seconds kRecordLockWait{60};

// A setup or restore of one headset holds this from its first read of the
// record to its last write of the record or the device: a second setup
// run meanwhile would read the first one's test values as the originals.
// None when there is no configuration directory (and so no record either).
Expected<std::optional<utils::FileLock>, std::string> lock_record(const std::optional<std::string>& key) {
  const std::optional<fs::path> path = saved_settings_path(key);
  if (!path) return std::optional<utils::FileLock>();
  auto lock = utils::FileLock::acquire(*path, utils::LockWait{kRecordLockWait, {}});
  if (!lock) {
    return unexpected("another configure-testing setup or restore of this device is still running (" +
                      lock.error().message() + ")");
  }
  return std::optional<utils::FileLock>(std::move(*lock));
}

std::string setting_name(std::string_view name_space, std::string_view key) {
  return std::string(name_space) + "." + std::string(key);
}

std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A device's words on one line: trimmed, line breaks as "; ".
std::string one_line(std::string_view text) {
  std::string out;
  for (const std::string& line : utils::split_lines(utils::trim(text))) {
    const std::string_view part = utils::trim(line);
    if (part.empty()) continue;
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

// Whether a `settings get` answer can be the value of one of the settings
// this module changes: a number for the numeric ones, one word (packages
// joined by commas, or "confirmed") for the immersive-mode confirmations.
// The range is not judged here: a user's own value may lie outside the
// one restore accepts.
bool reads_as_setting_value(std::string_view key, std::string_view value) {
  if (key == "screen_off_timeout" || key == "stay_on_while_plugged_in" || key == "window_animation_scale" ||
      key == "transition_animation_scale" || key == "animator_duration_scale") {
    return parse_decimal(value).has_value();
  }
  if (key == "immersive_mode_confirmations") {
    return value.find_first_of(" \t\r\n") == std::string_view::npos;
  }
  return true;
}

ConfigureTestingResult finish(std::string mode, std::vector<SettingChange> changes) {
  ConfigureTestingResult result;
  result.mode = std::move(mode);
  for (const SettingChange& c : changes) ++(c.success ? result.applied_count : result.failed_count);
  result.success = result.failed_count == 0;
  result.changes = std::move(changes);
  return result;
}

// Runs one change on the device, judged as `adb::shell_checked` judges it,
// and tells a refusal (the device answered no) from a step that may have
// happened.
SettingChange run_change(const adb::AdbBackend& backend, const std::string& command, const adb::OpLimits& limits,
                         std::string_view name_space, std::string_view key, std::string_view value) {
  SettingChange c{std::string(name_space), std::string(key), std::string(value), false, std::nullopt};
  auto out = backend.execute({"shell", command}, limits);
  if (!out) {
    c.error = out.error().message();
  } else if (!out->success()) {
    c.error = adb::AdbError::command_failed(out->words()).message();
    c.refused = !out->cut;
  } else {
    c.success = true;
  }
  return c;
}

}  // namespace

std::span<const ErrorKindRow<ConfigureTestingErrorKind>> ConfigureTestingError::kinds() {
  static constexpr ErrorKindRow<Kind> rows[] = {
      {Kind::Adb, "Adb", ErrorPayload::Adb, "ADB error: "},
      {Kind::Settings, "Settings", ErrorPayload::Settings, "Settings error: "},
      {Kind::ConfigFailed, "ConfigFailed", ErrorPayload::Text, "Configuration failed: "},
  };
  return rows;
}

nlohmann::ordered_json SettingChange::to_json() const {
  nlohmann::ordered_json j;
  j["namespace"] = name_space;
  j["key"] = key;
  j["value"] = value;
  j["success"] = success;
  if (error) j["error"] = *error;
  return j;
}

nlohmann::ordered_json ConfigureTestingResult::to_json() const {
  nlohmann::ordered_json j;
  j["success"] = success;
  j["mode"] = mode;
  j["changes"] = nlohmann::ordered_json::array();
  for (const SettingChange& c : changes) j["changes"].push_back(c.to_json());
  j["applied_count"] = applied_count;
  j["failed_count"] = failed_count;
  j["message"] = message;
  return j;
}

std::string serialize_originals(const Originals& values) {
  nlohmann::ordered_json doc;
  doc["values"] = nlohmann::ordered_json::object();
  nlohmann::ordered_json absent = nlohmann::ordered_json::array();
  for (const auto& [name, value] : values) {
    if (value) {
      doc["values"][name] = *value;
    } else {
      absent.push_back(name);
    }
  }
  if (!absent.empty()) doc["absent"] = std::move(absent);
  return utils::to_pretty(doc);
}

Expected<Originals, std::string> parse_originals(std::string_view text) {
  auto parsed = utils::parse_json_strict(text);
  if (!parsed) return unexpected(parsed.error().message());
  const nlohmann::json* values = nullptr;
  const nlohmann::json* absent = nullptr;
  if (parsed->is_object()) {
    auto it = parsed->find("values");
    if (it == parsed->end()) return unexpected(std::string("missing field `values`"));
    values = &*it;
    if (auto a = parsed->find("absent"); a != parsed->end()) absent = &*a;
  } else if (parsed->is_array()) {
    if (parsed->size() != 1) {
      return unexpected("invalid length " + std::to_string(parsed->size()) +
                        ", expected struct SavedSettings with 1 element");
    }
    values = &(*parsed)[0];
  } else {
    return unexpected(utils::json_invalid_type(*parsed, "struct SavedSettings"));
  }
  if (!values->is_object()) return unexpected(utils::json_invalid_type(*values, "a map"));
  Originals out;
  for (const auto& [name, value] : values->items()) {
    if (!value.is_string()) return unexpected(utils::json_invalid_type(value, "a string"));
    out[name] = value.get<std::string>();
  }
  if (absent != nullptr) {
    if (!absent->is_array()) return unexpected(utils::json_invalid_type(*absent, "a sequence"));
    for (const auto& name : *absent) {
      if (!name.is_string()) return unexpected(utils::json_invalid_type(name, "a string"));
      out.try_emplace(name.get<std::string>(), std::nullopt);
    }
  }
  return out;
}

bool validate_setting_value(std::string_view key, std::string_view value) {
  if (key == "screen_off_timeout") {
    const auto v = utils::parse_u64(value);
    return v && *v >= 1 && *v <= 86400000;
  }
  if (key == "stay_on_while_plugged_in") {
    const auto v = utils::parse_u64(value);
    return v && *v <= 7;
  }
  if (key == "window_animation_scale" || key == "transition_animation_scale" || key == "animator_duration_scale") {
    const auto v = parse_decimal(value);
    return v && *v >= 0.0 && *v <= 10.0;
  }
  return true;
}

std::optional<fs::path> saved_settings_path(const std::optional<std::string>& serial) {
  auto dir = config::config_dir();
  if (!dir) return std::nullopt;
  return *dir / ("testing-originals-" + support::device_file_key(serial) + ".json");
}

void print_configure_result(const ConfigureTestingResult& result, std::ostream& out) {
  for (const SettingChange& c : result.changes) {
    out << "  " << (c.success ? "[OK]" : "[FAIL]") << " " << c.name_space << "." << c.key << " = " << c.value;
    if (!c.success && c.error) out << " (" << one_line(*c.error) << ")";
    out << "\n";
  }
  out << "\n" << result.message << "\n";
}

void print_configure_result(const ConfigureTestingResult& result) { print_configure_result(result, std::cout); }

ConfigureTestingResultOr<ConfigureTestingOperations> ConfigureTestingOperations::make(Context& context) {
  auto setup = support::load_bridge(context, &ConfigureTestingError::adb, &ConfigureTestingError::settings);
  if (!setup) return unexpected(std::move(setup.error()));
  return ConfigureTestingOperations(std::move(setup->client), std::move(setup->default_device));
}

adb::AdbResult<std::optional<std::string>> ConfigureTestingOperations::get_setting(const adb::AdbClient& client,
                                                                                   std::string_view name_space,
                                                                                   std::string_view key) const {
  auto out = client.backend->shell("settings get " + std::string(name_space) + " " + std::string(key), limits_);
  if (!out) {
    logger()->debug("Failed to read {}.{}: {}", name_space, key, out.error().message());
    return unexpected(std::move(out.error()));
  }
  // `settings get` prints "null" for a setting that is not set; an empty
  // answer (a cut stream through the adb program) or words that cannot be
  // this setting's value (a provider that is not ready) are no reading.
  const std::string_view value = utils::trim(*out);
  if (value == "null") return std::optional<std::string>();
  if (value.empty()) {
    return unexpected(adb::AdbError::parse_error("settings get " + setting_name(name_space, key) +
                                                 " answered nothing (an unset setting reads \"null\")"));
  }
  if (!reads_as_setting_value(key, value)) {
    return unexpected(adb::AdbError::parse_error("settings get " + setting_name(name_space, key) +
                                                 " did not answer with a value of that setting; it said: " +
                                                 one_line(value).substr(0, 200)));
  }
  return std::optional<std::string>(std::string(value));
}

SettingChange ConfigureTestingOperations::put_setting(const adb::AdbClient& client, std::string_view name_space,
                                                      std::string_view key, std::string_view value) const {
  const std::string command = "settings put " + std::string(name_space) + " " + std::string(key) + " " +
                              utils::shell_quote(value);
  return run_change(*client.backend, command, limits_, name_space, key, value);
}

SettingChange ConfigureTestingOperations::delete_setting(const adb::AdbClient& client, std::string_view name_space,
                                                         std::string_view key) const {
  const std::string command = "settings delete " + std::string(name_space) + " " + std::string(key);
  return run_change(*client.backend, command, limits_, name_space, key, "(deleted)");
}

SettingChange ConfigureTestingOperations::send_broadcast(const adb::AdbClient& client, std::string_view broadcast,
                                                         std::string_view what) const {
  return run_change(*client.backend, std::string(broadcast), limits_, "broadcast", "proximity_sensor", what);
}

ConfigureTestingResultOr<ConfigureTestingResult> ConfigureTestingOperations::setup(
    const std::optional<std::string>& serial) const {
  const adb::AdbClient client = get_client(serial);
  auto lock = lock_record(record_serial(serial));
  if (!lock) return unexpected(ConfigureTestingError::failed(lock.error() + ", nothing was changed"));

  // A record that is still there comes from a setup that was never restored:
  // the device now holds test values, so reading again would lose the
  // originals.
  auto recorded = find_record(serial);
  if (!recorded) return unexpected(ConfigureTestingError::failed(recorded.error() + ", nothing was changed"));
  Originals originals;
  if (recorded->originals) {
    logger()->info("Keeping the original settings recorded by an earlier setup");
    originals = *recorded->originals;
  }
  // Every original the record does not hold yet is read before anything is
  // written: a setting whose read failed would leave restore nothing of the
  // user's to put back.
  std::vector<std::string> read_now;
  for (const TestSetting& s : kTestSettings) {
    const std::string name = setting_name(s.name_space, s.key);
    if (originals.contains(name)) continue;
    auto value = get_setting(client, s.name_space, s.key);
    if (!value) {
      return unexpected(ConfigureTestingError::failed("could not read " + name + ", nothing was changed: " +
                                                      value.error().message()));
    }
    originals[name] = std::move(*value);
    read_now.push_back(name);
  }
  if (!read_now.empty()) {
    if (auto saved = save_originals(recorded->key, originals); !saved) {
      return unexpected(ConfigureTestingError::failed("could not record the original settings, nothing was changed: " +
                                                      saved.error()));
    }
  }

  std::vector<SettingChange> changes;
  for (const TestSetting& s : kTestSettings) changes.push_back(put_setting(client, s.name_space, s.key, s.test_value));
  changes.push_back(send_broadcast(client, kProximityOffBroadcast, "disabled for 2 hours"));

  // A setting whose change the device refused still holds the user's value:
  // the record keeps only what this setup (or an earlier one) changed, so a
  // restore never writes an old value over one the user sets meanwhile.
  bool dropped = false;
  for (size_t i = 0; i < std::size(kTestSettings); ++i) {
    const std::string name = setting_name(kTestSettings[i].name_space, kTestSettings[i].key);
    if (changes[i].refused && std::ranges::find(read_now, name) != read_now.end()) {
      originals.erase(name);
      dropped = true;
    }
  }
  if (dropped) {
    if (auto kept = keep_record(recorded->key, originals); !kept) {
      logger()->warn("Could not drop the settings the device refused from the record: {}", kept.error());
    }
  }

  ConfigureTestingResult result = finish("setup", std::move(changes));
  result.message = result.failed_count > 0
                       ? "Configuration partially applied (" + std::to_string(result.applied_count) + " succeeded, " +
                             std::to_string(result.failed_count) + " failed)"
                       : "Device configured for testing (" + std::to_string(result.applied_count) +
                             " settings applied)";
  return result;
}

ConfigureTestingResultOr<ConfigureTestingResult> ConfigureTestingOperations::restore(
    const std::optional<std::string>& serial) const {
  const adb::AdbClient client = get_client(serial);
  auto lock = lock_record(record_serial(serial));
  if (!lock) return unexpected(ConfigureTestingError::failed(lock.error() + ", nothing was changed"));
  auto loaded = find_record(serial);
  if (!loaded) return unexpected(ConfigureTestingError::failed(loaded.error() + ", nothing was changed"));
  // Without a record nothing of ours is on the device: a setup records
  // before it changes anything, and a restore that put everything back
  // removed it. Factory values would only overwrite the user's own.
  if (!loaded->originals) {
    return unexpected(ConfigureTestingError::failed(
        "nothing to restore: no original settings are recorded for this device (no setup changed it since the "
        "last restore), nothing was changed"));
  }
  const Originals& originals = *loaded->originals;

  std::vector<SettingChange> changes;
  std::vector<std::string> untouched;  // settings the record does not hold
  for (const TestSetting& s : kTestSettings) {
    const std::string name = setting_name(s.name_space, s.key);
    auto it = originals.find(name);
    if (it == originals.end()) {
      // Whatever the device holds now is not known to be ours to undo.
      untouched.push_back(name);
      continue;
    }
    const std::optional<std::string>& recorded = it->second;
    if (!recorded) {
      changes.push_back(delete_setting(client, s.name_space, s.key));
    } else if (!reads_as_setting_value(s.key, *recorded)) {
      // Setup records only what reads as a value of the setting: anything
      // else was written by hand. The device keeps what it holds, and the
      // record stays for a restore once it is mended.
      changes.push_back(SettingChange{std::string(s.name_space), std::string(s.key), *recorded, false,
                                      "the recorded value is not a value of this setting; the setting was left "
                                      "unchanged"});
    } else {
      // The user's own value goes back as recorded, even one outside the
      // range a value set through this tool would keep to.
      if (!validate_setting_value(s.key, *recorded)) {
        logger()->info("Putting back {} = {} as recorded (outside the usual range)", name, *recorded);
      }
      changes.push_back(put_setting(client, s.name_space, s.key, *recorded));
    }
  }
  changes.push_back(send_broadcast(client, kProximityOnBroadcast, "re-enabled"));

  // What was put back is no longer ours to undo: the record keeps only the
  // settings still to restore, so a retry leaves the others as the user
  // sets them meanwhile.
  Originals remaining = originals;
  for (const SettingChange& c : changes) {
    if (c.success && c.name_space != "broadcast") remaining.erase(setting_name(c.name_space, c.key));
  }
  ConfigureTestingResult result = finish("restore", std::move(changes));
  if (result.failed_count == 0) remaining.clear();
  if (remaining.size() != originals.size()) {
    if (auto kept = keep_record(loaded->key, remaining); !kept) {
      logger()->warn("Could not update the record of the original settings: {}", kept.error());
    }
  }
  if (!remaining.empty()) {
    if (const std::optional<fs::path> path = saved_settings_path(loaded->key)) {
      logger()->warn("Keeping the original settings still to put back in {} for another restore", path->string());
    }
  }

  const std::string applied = std::to_string(result.applied_count);
  std::string left;
  if (!untouched.empty()) {
    left = "; not recorded, left unchanged:";
    for (const std::string& name : untouched) left += " " + name;
    logger()->warn("The saved settings hold no value for{}; left unchanged", left.substr(left.find(':') + 1));
  }
  if (result.failed_count > 0) {
    result.message = "Restore partially applied (" + applied + " succeeded, " + std::to_string(result.failed_count) +
                     " failed" + left + ")";
  } else {
    result.message = "Device restored to original settings (" + applied + " settings reverted" + left + ")";
  }
  return result;
}

Expected<ConfigureTestingOperations::Record, std::string> ConfigureTestingOperations::find_record(
    const std::optional<std::string>& serial) const {
  const std::optional<std::string> key = record_serial(serial);
  auto own = load_originals(key);
  if (!own) return unexpected(std::move(own.error()));
  if (*own || !key) return Record{std::move(*own), key};
  auto legacy = load_originals(std::nullopt);
  if (!legacy) return unexpected(std::move(legacy.error()));
  if (*legacy) {
    logger()->debug("Using the original settings recorded without a device serial");
    return Record{std::move(*legacy), std::nullopt};
  }
  return Record{std::nullopt, key};
}

Expected<std::optional<Originals>, std::string> ConfigureTestingOperations::load_originals(
    const std::optional<std::string>& serial) {
  const std::optional<fs::path> path = saved_settings_path(serial);
  if (!path) return std::optional<Originals>();
  // Only a record that is not there is no record: one that is there but
  // cannot be read still holds the user's settings.
  auto unreadable = [&](const std::string& why) {
    return unexpected("the record of the original settings " + path->string() + " cannot be read (" + why +
                      "); it is kept");
  };
  std::error_code ec;
  const fs::file_status status = fs::status(*path, ec);
  if (status.type() == fs::file_type::not_found) return std::optional<Originals>();
  if (ec) return unreadable(ec.message());
  if (status.type() != fs::file_type::regular) return unreadable("it is not a regular file");
  const std::uintmax_t size = fs::file_size(*path, ec);
  if (ec) return unreadable(ec.message());
  if (size > kMaxOriginalsBytes) return unreadable("file too large (" + std::to_string(size) + " bytes)");
  std::ifstream in(*path, std::ios::binary);
  if (!in) return unreadable(IoError::last().message());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return unreadable(IoError::last().message());
  auto parsed = parse_originals(ss.str());
  if (!parsed) {
    logger()->warn("Failed to parse saved settings from {}: {}", path->string(), parsed.error());
    return unreadable(parsed.error());
  }
  logger()->debug("Loaded original settings from {}", path->string());
  return std::optional<Originals>(std::move(*parsed));
}

Expected<void, std::string> ConfigureTestingOperations::keep_record(const std::optional<std::string>& serial,
                                                                     const Originals& values) {
  if (!values.empty()) return save_originals(serial, values);
  const std::optional<fs::path> path = saved_settings_path(serial);
  if (!path) return {};
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return unexpected(path->string() + ": " + ec.message());
  return {};
}

Expected<void, std::string> ConfigureTestingOperations::save_originals(const std::optional<std::string>& serial,
                                                                       const Originals& values) {
  const std::optional<fs::path> path = saved_settings_path(serial);
  if (!path) return unexpected(std::string("no configuration directory to save them in"));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  std::string text;
  try {
    text = serialize_originals(values);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  if (auto written = support::write_file_atomically(*path, text); !written) {
    return unexpected(path->string() + ": " + written.error().message());
  }
  logger()->debug("Saved original settings to {}", path->string());
  return {};
}

}  // namespace qlix_lib::core::testing
