#include "utils/search_paths.h"

#include <sys/stat.h>

#include <string>

#include "utils/platform.h"

namespace qlix_lib::utils::platform {

namespace fs = std::filesystem;

Platform build_platform() {
  switch (current_host()) {
    case HostPlatform::MacOS: return Platform::MacOS;
    case HostPlatform::Windows: return Platform::Windows;
    case HostPlatform::Linux: return Platform::Linux;
  }
  return Platform::Linux;
}

std::vector<fs::path> adb_search_paths(Platform platform) {
  // The home-relative entry keeps its place even without a home directory.
  auto under_home = [](const char* relative) {
    std::optional<fs::path> home = home_dir();
    return home ? *home / relative : fs::path();
  };
  switch (platform) {
    case Platform::MacOS:
      return {"/usr/local/bin/adb", under_home("Library/Android/sdk/platform-tools/adb"), "/opt/homebrew/bin/adb"};
    case Platform::Linux: return {"/usr/bin/adb", "/usr/local/bin/adb", under_home("Android/Sdk/platform-tools/adb")};
    case Platform::Windows: {
      std::vector<fs::path> out;
      if (auto local = env_var("LOCALAPPDATA")) out.emplace_back(*local + "\\Android\\Sdk\\platform-tools\\adb.exe");
      if (auto programs = env_var("PROGRAMFILES")) {
        out.emplace_back(*programs + "\\Android\\android-sdk\\platform-tools\\adb.exe");
      }
      return out;
    }
  }
  return {};
}

bool is_executable(const fs::path& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace qlix_lib::utils::platform
