// The game-engine integration: the Unity Hub and its headless command line,
// the installed editors, a project's editor version, and the editor
// processes running on this machine (listing, opening a project, closing).
//
// The built-in locations are those of macOS and of Linux (`HostPlatform`);
// the hub may always be named by UNITY_HUB_PATH or the tools manifest. A
// project's editor version is accepted only in the editor-version shape
// ("2022.3.10f1") before it becomes part of a path that is run.
//
// Signals go only to a process that is still the one listed: before each
// signal its command name and start time are read again, and a process
// that changed counts as gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.h"
#include "utils/platform.h"

namespace qlix_lib::core::unity {

using utils::platform::HostPlatform;

// The hub's exit status: absent when a signal ended it.
struct ExitCode {
  std::optional<std::int32_t> code;
  std::string text() const { return code ? std::to_string(*code) : "unknown"; }
};

class UnityError {
 public:
  enum class Kind {
    HubNotFound,
    CommandFailed,
    Spawn,
    NotAUnityProject,
    ProjectVersionNotFound,
    EditorVersionParseError,
    EditorNotInstalled,
    AlreadyRunning,
    NotRunning,
    Io,
    Interrupted,
  };
  static UnityError hub_not_found() { return UnityError(Kind::HubNotFound); }
  static UnityError interrupted() { return UnityError(Kind::Interrupted); }
  static UnityError command_failed(ExitCode code, std::string stderr_text);
  static UnityError spawn(IoError io);
  static UnityError io(IoError io);
  static UnityError with_path(Kind kind, std::string path);
  static UnityError editor_not_installed(std::string version, std::string expected_path);
  static UnityError already_running(std::string path, std::uint32_t pid);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  std::string message() const;
  std::optional<Error> cause() const;

 private:
  explicit UnityError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string path_;    // or the version of EditorNotInstalled
  std::string detail_;  // stderr text, expected path
  ExitCode exit_code_;
  std::uint32_t pid_ = 0;
  IoError io_;
};

// ---- discovery ----

// UNITY_HUB_PATH when it exists, else the system location of `host`
// (macOS "/Applications/Unity Hub.app/Contents/MacOS/Unity Hub"; Linux
// "/opt/unityhub/unityhub"), else the tools manifest's "unity-hub" folder.
[[nodiscard]] Expected<std::filesystem::path, UnityError> find_hub_binary(
    HostPlatform host = utils::platform::current_host());

class UnityOperations {
 public:
  // `stop` ends a hub run early (the hub killed and reaped).
  explicit UnityOperations(std::filesystem::path hub, std::stop_token stop = {})
      : hub_(std::move(hub)), stop_(std::move(stop)) {}
  const std::filesystem::path& hub() const { return hub_; }
  // Runs the hub with "--", "--headless" and `args`; its standard output
  // when it exits with 0. Errors: Spawn, CommandFailed (stderr, else stdout).
  [[nodiscard]] Expected<std::string, UnityError> run_headless(const std::vector<std::string>& args) const;
  // The same with the hub writing to our terminal. CommandFailed carries
  // "Install command failed (see output above)".
  [[nodiscard]] Expected<void, UnityError> run_headless_streaming(const std::vector<std::string>& args) const;

 private:
  std::filesystem::path hub_;
  std::stop_token stop_;
};

// True for an editor version: 6 to 30 bytes, digits and dots, then one
// letter, then digits, starting and ending with a digit, holding a dot.
bool is_editor_version(std::string_view text);
// The first normal component of `path` that is an editor version.
std::optional<std::string> extract_version_from_exe_path(const std::filesystem::path& path);

// The default editor executable of `version` on `host`.
std::filesystem::path default_editor_path(const std::string& version, HostPlatform host);
// The editor of `version`: the default path, else a "location" of the
// hub's editors.json. Error: EditorNotInstalled. `version` must be an
// editor version (it is refused as not installed otherwise).
[[nodiscard]] Expected<std::filesystem::path, UnityError> resolve_editor_path(
    const std::string& version, HostPlatform host = utils::platform::current_host());
// The m_EditorVersion of the project's ProjectSettings/ProjectVersion.txt.
[[nodiscard]] Expected<std::string, UnityError> read_project_version(const std::filesystem::path& project);
// The version in a ProjectVersion.txt text, when it has one.
std::optional<std::string> parse_project_version_text(std::string_view text);
// "Assets" is a directory of `project`; else NotAUnityProject.
[[nodiscard]] Expected<void, UnityError> validate_project(const std::filesystem::path& project);

// ---- processes ----

struct UnityProcess {
  std::uint32_t pid = 0;
  std::optional<std::filesystem::path> project_path;
  std::optional<std::string> editor_version;
  // What identifies the process when it is signalled later: its command
  // name and start time (clock ticks since boot) at listing time.
  std::string comm;
  std::uint64_t start_time = 0;
};

struct OpenProjectResult {
  std::uint32_t pid = 0;
  std::string editor_version;
  std::string project_path;
  std::string editor_path;
  nlohmann::ordered_json to_json() const;
};

struct CloseProjectResult {
  std::uint32_t pid = 0;
  std::string project_path;
  bool graceful = true;
  nlohmann::ordered_json to_json() const;
};

// The argument lists of `ps -o pid=,args=` output, by pid.
std::map<std::uint32_t, std::vector<std::string>> parse_ps_output(std::string_view output);
// The project folder named by -projectPath (any case) in `args`.
std::optional<std::filesystem::path> project_path_from_args(const std::vector<std::string>& args);

// The running editors (named "Unity" or "Unity.exe", not in batch mode),
// cached for 2 seconds.
std::vector<UnityProcess> get_unity_processes();
void invalidate_process_cache();
bool check_unity_running(const std::filesystem::path& project);
// Polls for up to 30 seconds; returns early when `stop` is requested.
void wait_for_unity_process(const std::filesystem::path& project, std::stop_token stop);

// Starts the project's editor; with `wait`, waits (until `stop`) for it to
// show in the process list.
[[nodiscard]] Expected<OpenProjectResult, UnityError> open_project(const std::filesystem::path& project, bool wait,
                                                                   std::stop_token stop,
                                                                   HostPlatform host = utils::platform::current_host());
// Closing sends SIGTERM, waits up to 10 seconds for the editor to end and
// then sends SIGKILL. A requested `stop` ends that wait: the result is then
// Interrupted, and an editor still running keeps only its SIGTERM.
[[nodiscard]] Expected<CloseProjectResult, UnityError> close_project(const std::filesystem::path& project,
                                                                     std::stop_token stop);
[[nodiscard]] Expected<std::vector<CloseProjectResult>, UnityError> close_all_unity_projects(std::stop_token stop);

// The canonical form of `p`, or `p` unchanged when it cannot be resolved.
std::filesystem::path canonical_or_same(const std::filesystem::path& p);

}  // namespace qlix_lib::core::unity
