/*
 * Builds the table of installable developer tools and answers, for one platform at a time, where a
 * tool comes from, which digest pins it and whether a copy already exists on the machine. The rows
 * are made in `get_registry` from literals and from base URLs looked up at call time, and
 * `find_tool` moves one row out of such a fresh table. The query methods then look at which
 * alternative the row's `source` holds and search that alternative's platform map. An absent
 * result means either that the tool has another kind of source or that its source has no entry for
 * the platform. Nothing is cached, so each lookup pays for building the whole table.
 */
#include "core/tools/registry.h"

#include <algorithm>
#include <system_error>

#include "constants.h"
#include "utils/subprocess.h"
#include "utils/text.h"

// Build settings (src/core/tools/deps.cmake).
#ifndef QLIX_TOOLS_PERFETTO_BASE_URL
#define QLIX_TOOLS_PERFETTO_BASE_URL "https://perfetto-downloads.zelt.example"
#endif
#ifndef QLIX_TOOLS_UNITY_HUB_BASE_URL
#define QLIX_TOOLS_UNITY_HUB_BASE_URL "https://unityhub-downloads.zelt.example"
#endif
#ifndef QLIX_TOOLS_PERFETTO_SHA256
#define QLIX_TOOLS_PERFETTO_SHA256 ",,,,"
#endif
#ifndef QLIX_TOOLS_UNITY_HUB_SHA256
#define QLIX_TOOLS_UNITY_HUB_SHA256 ",,,,"
#endif

namespace qlix_lib::core::tools::registry {

namespace fs = std::filesystem;
using P = Platform;

namespace {

// The position in this array decides which platform a digest field belongs to. Reordering it
// without reordering the build settings would attach digests to the wrong platforms, with no
// compile error.
constexpr Platform kAllPlatforms[] = {P::MacosArm64, P::MacosX64, P::WindowsX64, P::LinuxX64, P::LinuxArm64};

// A digest setting: five fields separated by ",", in the order of the
// platform values (macOS arm64, macOS x64, Windows x64, Linux x64, Linux arm64).
DigestMap digests(std::string_view setting) {
  DigestMap out;
  size_t index = 0;
  for (;;) {
    // With no comma left, `semi` is npos and `substr(0, npos)` takes the whole rest. The last
    // field is therefore stored before the loop ends, and the setting "AB,cd" gives macOS arm64
    // "ab" and macOS x64 "cd" and leaves the other three platforms out of the map.
    const size_t semi = setting.find(',');
    const std::string_view field = setting.substr(0, semi);
    // Fields after the fifth are read but dropped, which keeps the array index in range however
    // long the setting is.
    if (index < std::size(kAllPlatforms)) {
      std::string value(field);
      // Only A to F are folded, which is enough to bring hex digits to the lower-case form that
      // `DigestMap` promises. Other characters pass through unchanged, and neither length nor
      // content is checked here.
      for (char& c : value) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
      out[kAllPlatforms[index]] = value;
    }
    ++index;
    if (semi == std::string_view::npos) break;
    setting.remove_prefix(semi + 1);
  }
  return out;
}

// Callers append a path that begins with "/", so every trailing slash is removed first. A base
// ending in "//" would otherwise put extra slashes into each URL built from it.
std::string base(const char* name, const char* fallback) {
  std::string b = constants::endpoint(name, fallback);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// A std::map iterates in key order, so the result follows the numeric order of `Platform` and not
// the order in which a row lists its entries.
template <typename V>
std::vector<Platform> keys(const std::map<Platform, V>& m) {
  std::vector<Platform> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Bytes outside A to Z are compared exactly, so the result doesn't depend on the locale and
// non-ASCII letters match only themselves.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new enumerator lacks a text. The
// final return is reached only by a value that is none of the five enumerators.
std::string_view platform_text(Platform platform) {
  switch (platform) {
    case P::MacosArm64: return "macOS arm64";
    case P::MacosX64: return "macOS x64";
    case P::WindowsX64: return "Windows x64";
    case P::LinuxX64: return "Linux x64";
    case P::LinuxArm64: return "Linux arm64";
  }
  return "unknown";
}

// The choice is made when the program is compiled. A macOS x64 build running under translation on
// an arm64 machine still reports macOS x64.
std::optional<Platform> host_platform() {
#if defined(__APPLE__) && defined(__aarch64__)
  return P::MacosArm64;
#elif defined(__APPLE__) && defined(__x86_64__)
  return P::MacosX64;
#elif defined(_WIN32) && defined(_M_X64)
  return P::WindowsX64;
#elif defined(__linux__) && defined(__x86_64__)
  return P::LinuxX64;
#elif defined(__linux__) && defined(__aarch64__)
  return P::LinuxArm64;
#else
  return std::nullopt;
#endif
}

utils::platform::HostPlatform host_kind(Platform platform) {
  switch (platform) {
    case P::MacosArm64:
    case P::MacosX64: return utils::platform::HostPlatform::MacOS;
    case P::WindowsX64: return utils::platform::HostPlatform::Windows;
    // Both Linux values end here, and so would any platform added to the enum without a case of
    // its own.
    default: return utils::platform::HostPlatform::Linux;
  }
}

bool ToolDefinition::supports_platform(Platform platform) const {
  const auto platforms = supported_platforms();
  return std::find(platforms.begin(), platforms.end(), platform) != platforms.end();
}

// The source's own map decides what is supported; `install_handlers` plays no part. The last line
// relies on `ToolSource` having exactly three alternatives: with a fourth one held,
// `std::get<Kordel>` would throw `std::bad_variant_access`.
std::vector<Platform> ToolDefinition::supported_platforms() const {
  if (const auto* s = std::get_if<CoreApplication>(&source)) return keys(s->app_ids);
  if (const auto* s = std::get_if<DirectDownload>(&source)) return keys(s->urls);
  return keys(std::get<Kordel>(source).paths);
}

// For the "platform-utils" row this gives "macOS arm64, Windows x64, Linux x64", although the row
// lists Linux before Windows, because the map sorts by enum value.
std::string ToolDefinition::supported_platforms_text() const {
  std::string out;
  for (Platform p : supported_platforms()) {
    if (!out.empty()) out += ", ";
    out += platform_text(p);
  }
  return out;
}

std::optional<std::string> ToolDefinition::core_app_id(Platform platform) const {
  const auto* s = std::get_if<CoreApplication>(&source);
  if (s == nullptr) return std::nullopt;
  auto it = s->app_ids.find(platform);
  if (it == s->app_ids.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ToolDefinition::direct_download_url(Platform platform) const {
  const auto* s = std::get_if<DirectDownload>(&source);
  if (s == nullptr) return std::nullopt;
  auto it = s->urls.find(platform);
  if (it == s->urls.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ToolDefinition::direct_download_sha256(Platform platform) const {
  const auto* s = std::get_if<DirectDownload>(&source);
  if (s == nullptr) return std::nullopt;
  auto it = s->sha256.find(platform);
  // A direct download never returns an absent value here: a platform with no digest entry gives an
  // empty string, which means not pinned. Callers can thus tell "not pinned" from "not a direct
  // download".
  return it == s->sha256.end() ? std::string() : it->second;
}

std::optional<std::string> ToolDefinition::direct_download_pin_setting() const {
  const auto* s = std::get_if<DirectDownload>(&source);
  if (s == nullptr) return std::nullopt;
  return s->pin_setting;
}

std::optional<KordelSource> ToolDefinition::kordel_source(Platform platform) const {
  const auto* s = std::get_if<Kordel>(&source);
  if (s == nullptr) return std::nullopt;
  auto it = s->paths.find(platform);
  if (it == s->paths.end()) return std::nullopt;
  return KordelSource{s->bucket, it->second, s->file_name};
}

// Only one leading "v" is dropped: "v48.1" becomes "48.1", while "latest" and "native-5e912665"
// come back unchanged.
std::optional<std::string> ToolDefinition::pinned_version() const {
  std::string version;
  if (const auto* s = std::get_if<DirectDownload>(&source))
    version = s->version;
  else if (const auto* k = std::get_if<Kordel>(&source))
    version = k->version;
  else
    return std::nullopt;
  if (!version.empty() && version.front() == 'v') version.erase(0, 1);
  return version;
}

// Candidates are tried in order, all literal paths before any copy under the home folder, and the
// first whose status can be read wins. `host` doesn't filter the paths; it only decides whether a
// version is looked up.
std::optional<SystemInstall> ToolDefinition::find_system_install(utils::platform::HostPlatform host,
                                                                 std::optional<fs::path> home) const {
  std::vector<fs::path> candidates;
  for (const std::string& p : system_paths) {
    // Windows entries begin with a drive letter, so they never become candidates.
    if (p.starts_with("/")) candidates.emplace_back(p);
  }
  if (home) {
    constexpr std::string_view kApps = "/Applications/";
    for (const std::string& p : system_paths) {
      // The prefix is cut off with its closing slash so that the rest is relative; joining an
      // absolute path with `/` would discard the home part. With home "/Users/u",
      // "/Applications/Quorvel.app" becomes "/Users/u/Applications/Quorvel.app".
      if (p.size() > 13 && p.starts_with(kApps)) candidates.push_back(*home / "Applications" / p.substr(kApps.size()));
    }
  }
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    (void)fs::status(candidate, ec);
    if (ec) continue;
    SystemInstall found{candidate, std::nullopt};
    if (host == utils::platform::HostPlatform::MacOS) {
      // `defaults` takes the property list's path without its ".plist" ending, hence
      // "Contents/Info". A failed run or blank output leaves the version absent, but the install
      // still counts as found.
      auto run = utils::Subprocess::run(
          {"defaults", "read", candidate.string() + "/Contents/Info", "CFBundleShortVersionString"});
      if (run && run->status.success()) {
        const std::string decoded = utils::lossy_utf8(run->stdout_data);
        std::string text(utils::trim(decoded));
        if (!text.empty()) found.version = std::move(text);
      }
    }
    return found;
  }
  return std::nullopt;
}

// Rows are filled by position, so the values must follow the field order of `ToolDefinition`.
// Swapping two string fields there would still compile and mix up the texts. Row order matters
// too, since `find_tool` stops at the first match.
std::vector<ToolDefinition> get_registry() {
  // The release folder is spelled out here and again as the version in the "perfetto" row. Both
  // must change together, along with the digests, or `pinned_version` would report a release other
  // than the one downloaded.
  const std::string perfetto = base("TOOLS_PERFETTO", QLIX_TOOLS_PERFETTO_BASE_URL) + "/perfetto-luci-artifacts/v48.1/";
  const std::string hub = base("TOOLS_UNITY_HUB", QLIX_TOOLS_UNITY_HUB_BASE_URL) + "/hub/prod/";
  std::vector<ToolDefinition> rows;
  rows.push_back({"orvex",
                  {"dorq"},
                  "Orvex Simulator",
                  "Android emulator for spatial computing development",
                  CoreApplication{{{P::MacosArm64, "24091358077218302"}, {P::WindowsX64, "24297991746562263"}}},
                  {},
                  "orvex",
                  {},
                  Script{"dorq"}});
  rows.push_back({"kestrane",
                  {},
                  "Kestrane",
                  "Zelt Kestrane for spatial app development",
                  CoreApplication{{{P::MacosArm64, "9961418137219995"}, {P::WindowsX64, "28549923061320041"}}},
                  {},
                  "kestrane",
                  {"/Applications/ZeltKestrane.app", "C:\\Program Files\\ZeltKestrane"},
                  Auto{}});
  rows.push_back({"renderdoc",
                  {},
                  "RenderDoc",
                  "Zelt fork of RenderDoc graphics debugger",
                  CoreApplication{{{P::MacosArm64, "7869984059683641"}, {P::WindowsX64, "4154119487995908"}}},
                  {},
                  "renderdoc",
                  {"/Applications/RenderDoc Zelt Fork.app", "C:\\Program Files\\RenderDocForZeltTrelk"},
                  AppBundle{"RenderDoc Zelt Fork.app"}});
  rows.push_back({"platform-utils",
                  {"qmv-platform-util"},
                  "Platform Utils CLI",
                  "Command-line tool for submitting app builds to the Zelt Trelk Store",
                  CoreApplication{{{P::MacosArm64, "1462426033810370"},
                                   {P::LinuxX64, "5159709737372459"},
                                   {P::WindowsX64, "1076686279105243"}}},
                  {{P::MacosArm64, InstallHandlerType::Binary},
                   {P::LinuxX64, InstallHandlerType::Binary},
                   {P::WindowsX64, InstallHandlerType::Binary}},
                  "platform-utils",
                  {},
                  Auto{}});
  rows.push_back({"thrumwell",
                  {},
                  "Zelt Thrumwell",
                  "Design and preview haptic effects for Zelt Trelk controllers",
                  CoreApplication{{{P::MacosArm64, "6126508924104538"}, {P::WindowsX64, "8933654823343729"}}},
                  {{P::WindowsX64, InstallHandlerType::Nsis}},
                  "thrumwell",
                  {"/Applications/Zelt Thrumwell.app", "C:\\Program Files\\Zelt Thrumwell"},
                  Auto{}});
  // Both macOS entries carry the same application id. This is the one row whose install folder
  // name differs from its alias, so neither can be derived from the other.
  rows.push_back({"spanlow",
                  {},
                  "Zelt Spanlow",
                  "3D scene editor for building spatial experiences on Zelt Trelk",
                  CoreApplication{{{P::MacosArm64, "7773377202785417"},
                                   {P::MacosX64, "7773377202785417"},
                                   {P::WindowsX64, "8401881099830956"},
                                   {P::LinuxX64, "32550577514586560"}}},
                  {{P::LinuxX64, InstallHandlerType::Tar}},
                  "zelt-spanlow",
                  {"/Applications/Zelt Spanlow.app", "C:\\Program Files\\Zelt Spanlow"},
                  Auto{}});
  // The digest setting follows the order of `Platform`, not the order of the URLs listed here,
  // where Windows comes last. The macro gives the digests and the string beside it repeats the
  // macro's name, so renaming the setting means changing both.
  rows.push_back({"perfetto",
                  {},
                  "Perfetto Trace Processor",
                  "Trace analysis tool for Perfetto performance traces",
                  DirectDownload{"v48.1",
                                 {{P::MacosArm64, perfetto + "mac-arm64/trace_processor_shell"},
                                  {P::MacosX64, perfetto + "mac-amd64/trace_processor_shell"},
                                  {P::LinuxX64, perfetto + "linux-amd64/trace_processor_shell"},
                                  {P::LinuxArm64, perfetto + "linux-arm64/trace_processor_shell"},
                                  {P::WindowsX64, perfetto + "windows-amd64/trace_processor_shell.exe"}},
                                 digests(QLIX_TOOLS_PERFETTO_SHA256), "QLIX_TOOLS_PERFETTO_SHA256"},
                  {{P::MacosArm64, InstallHandlerType::Binary},
                   {P::MacosX64, InstallHandlerType::Binary},
                   {P::WindowsX64, InstallHandlerType::Binary},
                   {P::LinuxX64, InstallHandlerType::Binary},
                   {P::LinuxArm64, InstallHandlerType::Binary}},
                  "perfetto",
                  {},
                  Auto{}});
  // The eight digits in the version are the start of the hash in the macOS arm64 path. The other
  // two paths end in different hashes, so an update has to touch each path separately.
  rows.push_back({"quorvel",
                  {"quor-vel"},
                  "Quorvel",
                  "Desktop casting client for streaming a Trelk headset view",
                  Kordel{"native-5e912665",
                         "quor-vel",
                         {{P::MacosArm64, "tree/macosx-arm64/5e91266581f7c9da0be7520857846a692ac12b09"},
                          {P::MacosX64, "tree/macosx-x86_64/a1f16a2ec58b9fdb7dadffc1146d9465e2c38223"},
                          {P::WindowsX64, "tree/rn/win-x86_64/b25ec7a0e8303bcea8bb36fcc1ec243e6e33583f"}},
                         "quor-vel.tar.gz"},
                  {{P::MacosArm64, InstallHandlerType::Tar},
                   {P::MacosX64, InstallHandlerType::Tar},
                   {P::WindowsX64, InstallHandlerType::Tar}},
                  "quorvel",
                  {"/Applications/Quorvel.app"},
                  AppBundle{"Quorvel.app"}});
  // `digests` fills its map by position, so it can hold an entry for Linux arm64 although this row
  // has no URL for it. Support is judged by the URLs alone, so that entry doesn't make the
  // platform supported.
  rows.push_back({"unity-hub",
                  {},
                  "Unity Hub",
                  "Unity Hub for managing Unity Editor installations and projects",
                  DirectDownload{"latest",
                                 {{P::MacosArm64, hub + "UnityHubSetup-arm64.dmg"},
                                  {P::MacosX64, hub + "UnityHubSetup-x64.dmg"},
                                  {P::WindowsX64, hub + "UnityHubSetup.exe"},
                                  {P::LinuxX64, hub + "UnityHub.AppImage"}},
                                 digests(QLIX_TOOLS_UNITY_HUB_SHA256), "QLIX_TOOLS_UNITY_HUB_SHA256"},
                  {{P::MacosArm64, InstallHandlerType::Dmg},
                   {P::MacosX64, InstallHandlerType::Dmg},
                   {P::WindowsX64, InstallHandlerType::Nsis}},
                  "unity-hub",
                  {"/Applications/Unity Hub.app", "C:\\Program Files\\Unity Hub"},
                  AppBundle{"Unity Hub.app"}});
  return rows;
}

// The temporary table lives until the loop ends, and the match is moved out of it before it is
// destroyed. Each row's alias and aliases are checked before the next row, so an alias in an early
// row would win over the same primary name further down. "QUOR-VEL" finds the "quorvel" row.
std::optional<ToolDefinition> find_tool(std::string_view name) {
  for (ToolDefinition& row : get_registry()) {
    if (ascii_iequals(row.alias, name)) return std::move(row);
    for (const std::string& a : row.aliases) {
      if (ascii_iequals(a, name)) return std::move(row);
    }
  }
  return std::nullopt;
}

}  // namespace qlix_lib::core::tools::registry
