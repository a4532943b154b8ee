// The installed-tools manifest: "manifest.json" in the "tools" folder of the
// configuration directory, one record per tool the tool manager installed.
//
// The installer and the uninstaller change it, the listing, launching and the
// casting client's launcher read it. A missing file is an empty manifest; a
// file that cannot be read or parsed is an error naming the path, never an
// empty manifest (saving that would erase every record). Writers hold
// `ManifestLock` around load, change and save, and a save replaces the file
// atomically, so concurrent commands neither lose records nor see half a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "utils/error.h"
#include "utils/file_lock.h"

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
  // Lower-case hexadecimal SHA-256 of the download the installation came
  // from (checked against a pin, or seen on a download no pin covered).
  std::optional<std::string> sha256;

  bool operator==(const InstalledTool&) const = default;

  // A record stamped with the current UTC time.
  static InstalledTool create(std::string alias, std::string display_name, std::string version,
                              std::optional<std::uint64_t> version_code, std::filesystem::path install_path,
                              std::optional<std::string> file_name, std::optional<std::string> checksum);
};

// The current UTC time in RFC 3339 with "Z", with 0, 3, 6 or 9 fractional
// digits as the value needs.
std::string rfc3339_now();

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
  [[nodiscard]] static Expected<ToolManifest, Error> load_from(const std::filesystem::path& path);
  // `load_from` of `manifest_path`.
  [[nodiscard]] static Expected<ToolManifest, Error> load();

  // Writes the manifest pretty-printed (two-space indentation, no final
  // line feed) to a temporary file beside `path`, flushes it to disk and
  // renames it over `path`, creating the folder first. Errors: "Failed to
  // create manifest directory: {}", "Failed to serialize manifest", "Failed
  // to write manifest to {}". On error the old file is untouched.
  [[nodiscard]] Expected<void, Error> save_to(const std::filesystem::path& path) const;
  // `save_to` of `manifest_path`.
  [[nodiscard]] Expected<void, Error> save() const;

  // Exact, case-sensitive lookup.
  const InstalledTool* get(std::string_view name) const;
  // Stores `tool` under its own alias, replacing a record of that name.
  void record_install(InstalledTool tool);
  std::optional<InstalledTool> remove(std::string_view name);
  // Removes the records whose install path no longer exists; their names.
  std::vector<std::string> prune_stale();

  // The text `save_to` writes; fails for a path that is not UTF-8.
  [[nodiscard]] Expected<std::string, std::string> to_json_text() const;
};

// The manifest's file lock (utils/file_lock.h: "manifest.json.lock" beside
// it), held until the object is destroyed. Waits for another holder.
// Writers take it around load, change and save.
class ManifestLock {
 public:
  [[nodiscard]] static Expected<ManifestLock, Error> acquire(const std::filesystem::path& manifest);

 private:
  explicit ManifestLock(utils::FileLock lock) : lock_(std::move(lock)) {}
  utils::FileLock lock_;
};

// The parse step of `load_from`: the manifest of `text`, or the reader's text.
[[nodiscard]] Expected<ToolManifest, std::string> parse_manifest(std::string_view text);

// "manifest.json" in the "tools" folder of the configuration directory. Does
// not touch the file system.
[[nodiscard]] Expected<std::filesystem::path, config::ConfigPathError> manifest_path();
// The "tools" folder of the configuration directory.
[[nodiscard]] Expected<std::filesystem::path, config::ConfigPathError> tools_install_dir();

}  // namespace qlix_lib::core::tools::manifest
