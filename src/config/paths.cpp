#include "config/paths.h"

#include <system_error>

#include "utils/platform.h"
#include "utils/text.h"

namespace qlix_lib::config {

namespace fs = std::filesystem;

std::string ConfigPathError::message() const {
  switch (kind_) {
    case Kind::NoPlatformConfigDir: return "Could not determine config directory";
    case Kind::CreateDirFailed: return "Failed to create config directory " + path_ + ": " + source_.message();
  }
  return {};
}

std::optional<Error> ConfigPathError::cause() const {
  if (kind_ == Kind::CreateDirFailed) return Error(source_.message());
  return std::nullopt;
}

std::string ConfigPathError::debug() const {
  switch (kind_) {
    case Kind::NoPlatformConfigDir: return "NoPlatformConfigDir";
    case Kind::CreateDirFailed:
      return "CreateDirFailed { path: \"" + path_ + "\", source: \"" + source_.message() + "\" }";
  }
  return {};
}

Expected<fs::path, ConfigPathError> config_dir() {
  if (auto dir = utils::platform::env_var("QLIX_CONFIG_DIR")) return fs::path(*dir);
  std::optional<fs::path> data = utils::platform::data_dir();
  if (!data) return unexpected(ConfigPathError::no_platform_config_dir());
  return *data / "qlix";
}

Expected<fs::path, ConfigPathError> config_file() {
  return config_dir().map([](const fs::path& dir) { return dir / "config.json"; });
}

Expected<fs::path, ConfigPathError> auth_file() {
  return config_dir().map([](const fs::path& dir) { return dir / "auth.json"; });
}

Expected<fs::path, ConfigPathError> ensure_config_dir() {
  auto dir = config_dir();
  if (!dir) return dir;
  // The empty path is the working directory, which exists.
  if (dir->empty()) return dir;
  std::error_code ec;
  const fs::file_status st = fs::status(*dir, ec);
  if (!ec && fs::exists(st)) return dir;
  ec.clear();
  fs::create_directories(*dir, ec);
  if (ec) return unexpected(ConfigPathError::create_dir_failed(utils::lossy_utf8(dir->string()), IoError(ec)));
  return dir;
}

std::optional<fs::path> companion_dir() {
  auto data = utils::platform::data_dir();
  if (!data) return std::nullopt;
  return *data / "yqd";
}

std::optional<fs::path> perfetto_traces_dir() {
  if (auto v = utils::platform::env_var("PZRK_PERFETTO_TRACES_PATH")) return fs::path(*v);
  auto dir = companion_dir();
  if (!dir) return std::nullopt;
  return *dir / "traces";
}

}  // namespace qlix_lib::config
