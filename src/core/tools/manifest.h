// The installed-tools manifest: "manifest.json" in the "tools" folder of the
// configuration directory, one record per tool the tool manager installed.
//
// Only reading is here so far: the casting client's launcher looks up where
// the client was installed. A missing file is an empty manifest; a file that
// cannot be read or parsed is an error naming the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/paths.h"
#include "utils/error.h"

namespace qlix_lib::core::tools::manifest {

// One installed tool.
struct InstalledTool {
  std::string alias;         // the tool name; equal to its key in "tools"
  std::string display_name;  // the registry's display name at install time
  std::string version;       // installed version text
  std::optional<std::uint64_t> version_code;
  std::filesystem::path install_path;  // install folder, or bundle path for system installs
  std::string installed_at;            // RFC 3339, UTC, "Z" suffix
  std::optional<std::string> file_name;
  std::optional<std::string> checksum;  // lower-case hexadecimal MD5

  bool operator==(const InstalledTool&) const = default;
};

struct ToolManifest {
  // Tool name to record.
  std::map<std::string, InstalledTool> tools;

  // 1. No readable file status at `path`: an empty manifest (logged at debug
  //    level). 2. The file cannot be read: "Failed to read manifest from {}"
  //    with the I/O error as cause. 3. The text is not a manifest: "Failed to
  //    parse manifest at {}" with the reader's text as cause (a missing
  //    "tools" or required record key, a wrong type, a key given twice in one
  //    record). A tool name given twice in "tools" keeps the later record;
  //    unknown keys are ignored.
  static Expected<ToolManifest, Error> load_from(const std::filesystem::path& path);
};

// The parse step of `load_from`: the manifest of `text`, or the reader's text.
Expected<ToolManifest, std::string> parse_manifest(std::string_view text);

// "manifest.json" in the "tools" folder of the configuration directory. Does
// not touch the file system.
Expected<std::filesystem::path, config::ConfigPathError> manifest_path();

}  // namespace qlix_lib::core::tools::manifest
