// The user's persistent preferences: "config.json" in the configuration
// directory.
//
// A run reads the file once, through its context (`core::Context`); only
// the config command writes it. Three values can be overridden per process
// by environment variables, and the getters below are the one place that
// decides the precedence, so every caller sees the same answer. A change
// goes through `update`, which holds the file's lock from the read to the
// rename, so concurrent changes by several processes all land.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/paths.h"
#include "utils/error.h"
#include "utils/json.h"

namespace qlix_lib::config {

// The stored output-format preference. Distinct from the command line's
// OutputFormat: the file holds exactly "table", "json" or "plain".
enum class OutputFormatSetting { Table, Json, Plain };

// "table", "json" or "plain".
std::string_view output_format_setting_text(OutputFormatSetting value);
// The exact stored text; any other text (other letter case included) is absent.
std::optional<OutputFormatSetting> output_format_setting_from_text(std::string_view text);

class SettingsError {
 public:
  enum class Kind {
    ConfigPath,       // the configuration directory could not be determined or created
    ReadFailed,       // the file exists but could not be read as UTF-8 text
    ParseFailed,      // the text is not a valid settings document
    SerializeFailed,  // the record could not be rendered (a path that is not UTF-8)
    WriteFailed,      // the file could not be written
  };

  static SettingsError config_path(ConfigPathError error);
  static SettingsError read_failed(std::string path, IoError source);
  static SettingsError parse_failed(std::string path, utils::JsonError source);
  static SettingsError serialize_failed(std::string detail);
  static SettingsError write_failed(std::string path, IoError source);

  Kind kind() const { return kind_; }
  // Display text of the file (ReadFailed, ParseFailed, WriteFailed).
  const std::string& path() const { return path_; }
  // The path error of ConfigPath.
  const std::optional<ConfigPathError>& config_path_error() const { return path_error_; }
  // The I/O error of ReadFailed and WriteFailed.
  const IoError& io() const { return io_; }
  // The JSON reader's or writer's text of ParseFailed and SerializeFailed.
  const std::string& detail() const { return detail_; }

  std::string message() const;
  // ConfigPath: the path error; ReadFailed, WriteFailed: the I/O error;
  // ParseFailed: the JSON error; SerializeFailed: none.
  std::optional<Error> cause() const;
  // Variant name and fields, for logs.
  std::string debug() const;

 private:
  explicit SettingsError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string path_;
  std::optional<ConfigPathError> path_error_;
  IoError io_;
  std::string detail_;
};

struct Settings {
  std::optional<std::filesystem::path> adb_path;
  std::optional<std::string> default_device;
  OutputFormatSetting output_format = OutputFormatSetting::Table;
  bool color = true;
  std::optional<std::uint8_t> download_connections;
  // The file's members that this record does not know (a sign-in token
  // among them), in file order, each number as written: a save writes them
  // back after the known ones.
  nlohmann::ordered_json other_members = nlohmann::ordered_json::object();

  bool operator==(const Settings&) const = default;

  // Reads "config.json" of the configuration directory. A file that does not
  // exist (or whose status cannot be read) gives the default record and
  // creates nothing. A file that cannot be read or parsed is an error; no
  // partial record is returned.
  [[nodiscard]] static Expected<Settings, SettingsError> load();

  // Replaces "config.json" with the whole record, creating the configuration
  // directory when needed. The new text goes to a temporary file in the same
  // directory, which is flushed to disk and renamed over the old file, so a
  // failure at any point leaves the previous file intact. A file reached
  // through a symbolic link is replaced at the link's target; an existing
  // file keeps its permission bits.
  [[nodiscard]] Expected<void, SettingsError> save() const;

  // The read-modify-write of "config.json", one process at a time: under
  // the file's lock (utils/file_lock.h, taken by every writer of the file)
  // it loads the file afresh, lets `change` alter the record, and saves it.
  // Returns the record saved. A file that cannot be read or parsed is an
  // error and is left as it is.
  [[nodiscard]] static Expected<Settings, SettingsError> update(const std::function<void(Settings&)>& change);

  // QLIX_ADB_PATH when set (the empty text included), else `adb_path`.
  std::optional<std::filesystem::path> get_adb_path() const;
  // QLIX_DEVICE when set (the empty text included), else ANDROID_SERIAL when
  // set, else `default_device`.
  std::optional<std::string> get_default_device() const;
  // The device a command-line run takes when none is named: the same ranking,
  // except that an empty QLIX_DEVICE, ANDROID_SERIAL or stored value names
  // none (the next one down is taken; with none, the only connected headset).
  std::optional<std::string> effective_default_device() const;
  // QLIX_DOWNLOAD_CONNECTIONS when it is a decimal 0..255 (optional leading
  // "+", nothing else), else `download_connections`; clamped to 1..16.
  // Absent when neither gives a value.
  std::optional<std::uint8_t> get_download_connections() const;

  // The settings document as stored: keys in field order, absent optional
  // fields left out, then `other_members`; two-space indentation, no final
  // line feed. Fails for text that is not valid UTF-8.
  [[nodiscard]] Expected<std::string, std::string> to_json_text() const;
  // Parses a settings document (keys in any order, unknown keys kept in
  // `other_members`, duplicates and bad values rejected, null meaning absent for the optional
  // fields). Errors end with the line and column.
  [[nodiscard]] static Expected<Settings, utils::JsonError> from_json_text(std::string_view text);
};

// A decimal 0..255 with an optional leading "+" and nothing else.
std::optional<std::uint8_t> parse_u8(std::string_view text);

}  // namespace qlix_lib::config
