// Where qlix keeps its per-user files.
//
// The configuration directory is QLIX_CONFIG_DIR when that variable is set
// (taken as it is: no tilde expansion, no check, a relative value stays
// relative to the working directory), otherwise "qlix" inside the platform's
// per-user application data directory. Everything that stores a per-user
// file asks here, so one variable moves all of it. The environment is read
// on every call; nothing is cached.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.h"

namespace qlix_lib::config {

class ConfigPathError {
 public:
  enum class Kind {
    NoPlatformConfigDir,  // no per-user data directory (no home directory)
    CreateDirFailed,      // the directory could not be created
  };

  static ConfigPathError no_platform_config_dir() { return ConfigPathError(Kind::NoPlatformConfigDir, {}, {}); }
  static ConfigPathError create_dir_failed(std::string path, IoError source) {
    return ConfigPathError(Kind::CreateDirFailed, std::move(path), std::move(source));
  }

  Kind kind() const { return kind_; }
  // Display text of the directory (CreateDirFailed).
  const std::string& path() const { return path_; }
  const IoError& source() const { return source_; }

  // "Could not determine config directory" or
  // "Failed to create config directory {path}: {io}".
  std::string message() const;
  // The I/O error of CreateDirFailed.
  std::optional<Error> cause() const;
  // Variant name and fields, for logs.
  std::string debug() const;

 private:
  ConfigPathError(Kind kind, std::string path, IoError source)
      : kind_(kind), path_(std::move(path)), source_(std::move(source)) {}
  Kind kind_;
  std::string path_;
  IoError source_;
};

// The configuration directory. Fails only with NoPlatformConfigDir. Does not
// touch the filesystem.
[[nodiscard]] Expected<std::filesystem::path, ConfigPathError> config_dir();

// "config.json" in the configuration directory. Does not touch the filesystem.
[[nodiscard]] Expected<std::filesystem::path, ConfigPathError> config_file();

// "auth.json" in the configuration directory. Does not touch the filesystem.
[[nodiscard]] Expected<std::filesystem::path, ConfigPathError> auth_file();

// The configuration directory, created with its missing parents (default
// permissions) when nothing exists at that path. Anything already there is
// accepted as it is, even a regular file; writing into it fails later.
[[nodiscard]] Expected<std::filesystem::path, ConfigPathError> ensure_config_dir();

// The desktop companion's per-user folder: "yqd" in the per-user data
// directory; absent without a home directory. Neither checked nor created.
std::optional<std::filesystem::path> companion_dir();

// The folder of stored performance traces: PZRK_PERFETTO_TRACES_PATH when
// set, else "traces" in the companion's folder, else absent. Neither checked
// nor created.
std::optional<std::filesystem::path> perfetto_traces_dir();

}  // namespace qlix_lib::config
