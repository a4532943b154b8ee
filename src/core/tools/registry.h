// The compiled-in list of the developer tools the `tools` group manages.
//
// `get_registry` builds the nine rows afresh on every call; nothing here
// holds state or reads files, except `find_system_install`, which looks for
// a copy put in place by the tool's own installer and may run the host's
// `defaults` tool (on macOS) to read its version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/platform.h"

namespace qlix_lib::core::tools::registry {

enum class Platform : std::uint8_t { MacosArm64 = 0, MacosX64 = 1, WindowsX64 = 2, LinuxX64 = 3, LinuxArm64 = 4 };

// "macOS arm64", "macOS x64", "Windows x64", "Linux x64", "Linux arm64".
std::string_view platform_text(Platform platform);
// The platform this program was built for; none on other targets.
std::optional<Platform> host_platform();
// MacOS for the two macOS values, Windows, Linux.
utils::platform::HostPlatform host_kind(Platform platform);

// The seven install strategies, in the order of the handlers' kinds.
enum class InstallHandlerType : std::uint8_t { Zip = 0, Tar = 1, Dmg = 2, Pkg = 3, Msi = 4, Nsis = 5, Binary = 6 };

// A download's pinned SHA-256 (lower-case hex) per platform. An empty
// digest pins nothing: the download is taken over HTTPS and its digest
// reported and recorded.
using DigestMap = std::map<Platform, std::string>;

struct CoreApplication {
  std::map<Platform, std::string> app_ids;  // store application ids (digits)
};
struct DirectDownload {
  std::string version;
  std::map<Platform, std::string> urls;
  DigestMap sha256;
  std::string pin_setting;  // the build setting that holds `sha256`
};
struct Kordel {
  std::string version;
  std::string bucket;
  std::map<Platform, std::string> paths;
  std::string file_name;
};
using ToolSource = std::variant<CoreApplication, DirectDownload, Kordel>;

struct AppBundle {
  std::string bundle;  // file name of the bundle ("Quorvel.app")
};
struct PlatformBinary {
  std::map<Platform, std::string> paths;  // relative to the install folder
};
struct Script {
  std::string name;  // "dorq" hands the launch to the simulator
};
struct Auto {};
using LaunchKind = std::variant<AppBundle, PlatformBinary, Script, Auto>;

// A tool found outside the tools folder.
struct SystemInstall {
  std::filesystem::path path;
  std::optional<std::string> version;  // the bundle's short version
};

struct KordelSource {
  std::string bucket;
  std::string path;
  std::string file_name;
};

struct ToolDefinition {
  std::string alias;  // primary name; the manifest key other subsystems use
  std::vector<std::string> aliases;
  std::string display_name;
  std::string description;
  ToolSource source;
  std::map<Platform, InstallHandlerType> install_handlers;
  std::string install_dir_name;
  std::vector<std::string> system_paths;  // "/…" macOS forms, "C:\…" Windows forms
  LaunchKind launch;

  // True when the source has an entry for `platform`.
  bool supports_platform(Platform platform) const;
  // The platforms of the source's map, in the map's order.
  std::vector<Platform> supported_platforms() const;
  // Their display texts joined by ", ".
  std::string supported_platforms_text() const;
  std::optional<std::string> core_app_id(Platform platform) const;
  std::optional<std::string> direct_download_url(Platform platform) const;
  // The pinned SHA-256 of a direct download (absent for other sources).
  std::optional<std::string> direct_download_sha256(Platform platform) const;
  // The build setting that pins a direct download's digests (absent for
  // other sources).
  std::optional<std::string> direct_download_pin_setting() const;
  std::optional<KordelSource> kordel_source(Platform platform) const;
  // The source's fixed version with one leading "v" removed; none for a
  // store application.
  std::optional<std::string> pinned_version() const;
  // The first existing path among the "/…" system paths and then their
  // copies under "~/Applications", with its bundle version read by
  // `defaults read {path}/Contents/Info CFBundleShortVersionString` when
  // `host` is macOS (absent otherwise or when that fails). `home` defaults
  // to the user's home directory.
  std::optional<SystemInstall> find_system_install(
      utils::platform::HostPlatform host = utils::platform::current_host(),
      std::optional<std::filesystem::path> home = utils::platform::home_dir()) const;
};

// The nine rows, in their fixed order.
std::vector<ToolDefinition> get_registry();
// The first row whose alias or one of its aliases equals `name` (ASCII
// letters compared without case).
std::optional<ToolDefinition> find_tool(std::string_view name);

}  // namespace qlix_lib::core::tools::registry
