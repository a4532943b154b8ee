// Where the adb executable is commonly installed on each desktop system, and
// the test that decides whether a candidate file can be run.
#pragma once

#include <filesystem>
#include <vector>

namespace qlix_lib::utils::platform {

// The desktop system kinds the well-known locations are kept for.
enum class Platform { Windows, MacOS, Linux };

// The system this binary was built for.
Platform build_platform();

// The well-known adb locations of `platform`, in probing order. macOS and
// Linux always give three entries; the home-relative one is an empty path
// when the home directory cannot be determined. Windows gives one entry per
// set variable among LOCALAPPDATA and PROGRAMFILES (their values are used as
// they are). Reads the home directory or the environment on every call;
// touches no file.
std::vector<std::filesystem::path> adb_search_paths(Platform platform);

// True when the file status of `path` (following symbolic links) can be read
// and any of the owner, group or others execute bits is set. The file type is
// not examined: a searchable directory counts too. False for the empty path.
bool is_executable(const std::filesystem::path& path);

}  // namespace qlix_lib::utils::platform
