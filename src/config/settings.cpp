#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iterator>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "utils/atomic_file.h"
#include "utils/file_lock.h"
#include "utils/json.h"
#include "utils/platform.h"
#include "utils/text.h"

namespace qlix_lib::config {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string display(const fs::path& p) { return utils::lossy_utf8(p.string()); }

// Finds the last byte of the root value (no key) or of the value of one
// member of the root object, in a document already known to be valid. Only
// used to place an error message.
class ValueLocator {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  ValueLocator(std::string_view text, const char** read, std::optional<std::string> key)
      : text_(text), read_(read), key_(std::move(key)) {}

  bool null() { return value_end(false); }
  bool boolean(bool) { return value_end(false); }
  bool number_integer(number_integer_t) { return value_end(true); }
  bool number_unsigned(number_unsigned_t) { return value_end(true); }
  bool number_float(number_float_t, const string_t&) { return value_end(true); }
  bool string(string_t&) { return value_end(false); }
  bool binary(binary_t&) { return value_end(false); }
  bool start_object(std::size_t) { return ++depth_, true; }
  bool start_array(std::size_t) { return ++depth_, true; }
  bool end_object() { return --depth_, value_end(false); }
  bool end_array() { return --depth_, value_end(false); }
  bool key(string_t& name) {
    if (depth_ == 1) member_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  size_t index() const { return index_; }

 private:
  bool value_end(bool number) {
    const bool hit = key_ ? (depth_ == 1 && member_ == *key_) : depth_ == 0;
    if (!hit) return true;
    size_t read = static_cast<size_t>(*read_ - text_.data());
    // A number is only known to have ended once the byte after it was read.
    if (number && read > 1 && std::string_view("0123456789+-.eE").find(text_[read - 1]) == std::string_view::npos) {
      --read;
    }
    index_ = read == 0 ? 0 : read - 1;
    return false;  // found: stop reading
  }

  std::string_view text_;
  const char** read_;
  std::optional<std::string> key_;
  int depth_ = 0;
  std::string member_;
  size_t index_ = 0;
};

// `what` followed by the position of the root value or of member `key`.
utils::JsonError located(std::string_view text, const std::optional<std::string>& key, std::string what) {
  const char* read = text.data();
  ValueLocator locator(text, &read, key);
  utils::CountingIterator first(text.data(), &read);
  utils::CountingIterator last(text.data() + text.size(), &read);
  try {
    json::sax_parse(first, last, &locator, json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    return utils::JsonError(std::move(what));
  }
  return utils::JsonError(what + utils::position_text(text, locator.index()));
}

const std::set<std::string, std::less<>> kKnownMembers = {"adb_path", "default_device", "output_format", "color",
                                                           "download_connections"};

constexpr const char* kU8Expectation = "an integer from 0 to 255";
constexpr const char* kFormatExpectation = "one of `table`, `json`, `plain`";

// ---- atomic replacement ----

// Replaces `target` with `data`: a new file next to it, flushed to disk, then
// renamed over it. On failure the temporary file is removed and `target` is
// untouched.
Expected<void, IoError> replace_file(const fs::path& target, std::string_view data) {
  fs::path dest = target;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) dest = resolved;
  }

  struct stat old {};
  const bool existed = ::stat(dest.c_str(), &old) == 0;

  std::optional<unsigned> mode;
  if (existed) mode = old.st_mode & 07777;
  return utils::write_file_atomically(dest, data, {0666, mode, false});
}

Expected<std::string, IoError> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last());
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError error = IoError::last();
      ::close(fd);
      return unexpected(error);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!utils::is_valid_utf8(out)) {
    return unexpected(
        IoError(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"));
  }
  return out;
}

std::optional<std::uint8_t> clamp_connections(std::uint8_t value) {
  if (value < 1) return std::uint8_t{1};
  if (value > 16) return std::uint8_t{16};
  return value;
}

}  // namespace

// ---- OutputFormatSetting ----

std::string_view output_format_setting_text(OutputFormatSetting value) {
  switch (value) {
    case OutputFormatSetting::Table: return "table";
    case OutputFormatSetting::Json: return "json";
    case OutputFormatSetting::Plain: return "plain";
  }
  return "table";
}

std::optional<OutputFormatSetting> output_format_setting_from_text(std::string_view text) {
  for (auto v : {OutputFormatSetting::Table, OutputFormatSetting::Json, OutputFormatSetting::Plain}) {
    if (output_format_setting_text(v) == text) return v;
  }
  return std::nullopt;
}

// ---- SettingsError ----

SettingsError SettingsError::config_path(ConfigPathError error) {
  SettingsError e(Kind::ConfigPath);
  e.path_error_ = std::move(error);
  return e;
}

SettingsError SettingsError::read_failed(std::string path, IoError source) {
  SettingsError e(Kind::ReadFailed);
  e.path_ = std::move(path);
  e.io_ = std::move(source);
  return e;
}

SettingsError SettingsError::parse_failed(std::string path, utils::JsonError source) {
  SettingsError e(Kind::ParseFailed);
  e.path_ = std::move(path);
  e.detail_ = source.message();
  return e;
}

SettingsError SettingsError::serialize_failed(std::string detail) {
  SettingsError e(Kind::SerializeFailed);
  e.detail_ = std::move(detail);
  return e;
}

SettingsError SettingsError::write_failed(std::string path, IoError source) {
  SettingsError e(Kind::WriteFailed);
  e.path_ = std::move(path);
  e.io_ = std::move(source);
  return e;
}

std::string SettingsError::message() const {
  switch (kind_) {
    case Kind::ConfigPath: return "Failed to determine config path: " + path_error_->message();
    case Kind::ReadFailed: return "Failed to read config file " + path_ + ": " + io_.message();
    case Kind::ParseFailed: return "Failed to parse config file " + path_ + ": " + detail_;
    case Kind::SerializeFailed: return "Failed to serialize settings: " + detail_;
    case Kind::WriteFailed: return "Failed to write config file " + path_ + ": " + io_.message();
  }
  return {};
}

std::optional<Error> SettingsError::cause() const {
  switch (kind_) {
    case Kind::ConfigPath: return Error::from(*path_error_);
    case Kind::ReadFailed:
    case Kind::WriteFailed: return Error(io_.message());
    case Kind::ParseFailed: return Error(detail_);
    case Kind::SerializeFailed: return std::nullopt;
  }
  return std::nullopt;
}

std::string SettingsError::debug() const {
  switch (kind_) {
    case Kind::ConfigPath: return "ConfigPath(" + path_error_->debug() + ")";
    case Kind::ReadFailed: return "ReadFailed { path: \"" + path_ + "\", source: \"" + io_.message() + "\" }";
    case Kind::ParseFailed: return "ParseFailed { path: \"" + path_ + "\", source: \"" + detail_ + "\" }";
    case Kind::SerializeFailed: return "SerializeFailed(\"" + detail_ + "\")";
    case Kind::WriteFailed: return "WriteFailed { path: \"" + path_ + "\", source: \"" + io_.message() + "\" }";
  }
  return {};
}

// ---- Settings ----

Expected<Settings, utils::JsonError> Settings::from_json_text(std::string_view text) {
  auto parsed = utils::parse_json_strict(text);
  if (!parsed) return unexpected(parsed.error());
  const json& root = *parsed;
  if (!root.is_object())
    return unexpected(located(text, std::nullopt, utils::json_invalid_type(root, "struct Settings")));

  auto bad = [&](const std::string& key, std::string what) { return unexpected(located(text, key, std::move(what))); };
  Settings s;
  if (auto it = root.find("adb_path"); it != root.end() && !it->is_null()) {
    if (!it->is_string()) return bad("adb_path", utils::json_invalid_type(*it, "a path string"));
    s.adb_path = fs::path(it->get<std::string>());
  }
  if (auto it = root.find("default_device"); it != root.end() && !it->is_null()) {
    if (!it->is_string()) return bad("default_device", utils::json_invalid_type(*it, "a string"));
    s.default_device = it->get<std::string>();
  }
  if (auto it = root.find("output_format"); it != root.end()) {
    if (!it->is_string()) return bad("output_format", utils::json_invalid_type(*it, kFormatExpectation));
    const std::string& value = it->get_ref<const std::string&>();
    auto format = output_format_setting_from_text(value);
    if (!format) return bad("output_format", "unknown variant `" + value + "`, expected " + kFormatExpectation);
    s.output_format = *format;
  }
  if (auto it = root.find("color"); it != root.end()) {
    if (!it->is_boolean()) return bad("color", utils::json_invalid_type(*it, "a boolean"));
    s.color = it->get<bool>();
  }
  if (auto it = root.find("download_connections"); it != root.end() && !it->is_null()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 255) {
      s.download_connections = static_cast<std::uint8_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
      // A negative or too large integer.
      return bad("download_connections", "invalid value: integer " + it->dump() + ", expected " + kU8Expectation);
    } else {
      return bad("download_connections", utils::json_invalid_type(*it, kU8Expectation));
    }
  }
  // What other versions or other parts of the program keep in the file
  // stays there: read again in file order, numbers as written.
  auto ordered = utils::parse_ordered_json_keeping_numbers(text);
  if (!ordered) return unexpected(ordered.error());
  for (auto& [key, value] : ordered->items()) {
    if (!kKnownMembers.contains(key)) s.other_members[key] = value;
  }
  return s;
}

Expected<std::string, std::string> Settings::to_json_text() const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (adb_path) {
    if (!utils::is_valid_utf8(adb_path->string()))
      return unexpected(std::string("path contains invalid UTF-8 characters"));
    doc["adb_path"] = adb_path->string();
  }
  if (default_device) doc["default_device"] = *default_device;
  doc["output_format"] = std::string(output_format_setting_text(output_format));
  doc["color"] = color;
  if (download_connections) doc["download_connections"] = *download_connections;
  if (other_members.is_object()) {
    for (const auto& [key, value] : other_members.items()) {
      if (!kKnownMembers.contains(key)) doc[key] = value;
    }
  }
  try {
    (void)doc.dump(2);  // throws on text that is not UTF-8
    return utils::to_pretty_keeping_numbers(doc);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(utils::lossy_utf8(e.what()));
  }
}

Expected<Settings, SettingsError> Settings::load() {
  auto file = config_file();
  if (!file) return unexpected(SettingsError::config_path(file.error()));
  std::error_code ec;
  const fs::file_status st = fs::status(*file, ec);
  if (ec || !fs::exists(st)) return Settings{};
  auto text = read_file(*file);
  if (!text) return unexpected(SettingsError::read_failed(display(*file), text.error()));
  auto settings = from_json_text(*text);
  if (!settings) return unexpected(SettingsError::parse_failed(display(*file), settings.error()));
  return *settings;
}

Expected<void, SettingsError> Settings::save() const {
  if (auto dir = ensure_config_dir(); !dir) return unexpected(SettingsError::config_path(dir.error()));
  auto file = config_file();
  if (!file) return unexpected(SettingsError::config_path(file.error()));
  auto text = to_json_text();
  if (!text) return unexpected(SettingsError::serialize_failed(text.error()));
  if (auto written = replace_file(*file, *text); !written) {
    return unexpected(SettingsError::write_failed(display(*file), written.error()));
  }
  return {};
}

Expected<Settings, SettingsError> Settings::update(const std::function<void(Settings&)>& change) {
  if (auto dir = ensure_config_dir(); !dir) return unexpected(SettingsError::config_path(dir.error()));
  auto file = config_file();
  if (!file) return unexpected(SettingsError::config_path(file.error()));
  auto lock = utils::FileLock::acquire(*file);
  if (!lock) return unexpected(SettingsError::write_failed(display(utils::FileLock::lock_path(*file)), lock.error()));
  auto settings = load();
  if (!settings) return unexpected(settings.error());
  change(*settings);
  if (auto saved = settings->save(); !saved) return unexpected(saved.error());
  return std::move(*settings);
}

std::optional<fs::path> Settings::get_adb_path() const {
  if (auto env = utils::platform::env_var("QLIX_ADB_PATH")) return fs::path(*env);
  return adb_path;
}

std::optional<std::string> Settings::get_default_device() const {
  if (auto env = utils::platform::env_var("QLIX_DEVICE")) return env;
  if (auto env = utils::platform::env_var("ANDROID_SERIAL")) return env;
  return default_device;
}

std::optional<std::string> Settings::effective_default_device() const {
  if (auto env = utils::platform::env_var("QLIX_DEVICE"); env && !env->empty()) return env;
  if (auto env = utils::platform::env_var("ANDROID_SERIAL"); env && !env->empty()) return env;
  if (default_device && !default_device->empty()) return default_device;
  return std::nullopt;
}

std::optional<std::uint8_t> Settings::get_download_connections() const {
  if (auto env = utils::platform::env_var("QLIX_DOWNLOAD_CONNECTIONS")) {
    if (auto value = utils::parse_unsigned<std::uint8_t>(*env)) return clamp_connections(*value);
  }
  if (download_connections) return clamp_connections(*download_connections);
  return std::nullopt;
}

}  // namespace qlix_lib::config
