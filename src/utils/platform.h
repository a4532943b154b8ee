// What this program needs of the host system, in one place.
//
// The product targets macOS; it is built and tested on Linux. Code that has a
// macOS-only branch takes the `HostPlatform` as a value so tests can run that
// branch here with fake tools on PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "utils/error.h"

namespace qlix_lib::utils::platform {

enum class HostPlatform { MacOS, Linux, Windows };

// The system this binary was built for.
HostPlatform current_host();

// The value of an environment variable when it exists and is valid UTF-8
// (the empty text included); absent otherwise.
std::optional<std::string> env_var(const char* name);

// The user's home directory: HOME when set and not empty, else the user
// database; absent when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The per-user application data directory: macOS "~/Library/Application
// Support"; Linux $XDG_DATA_HOME when it is an absolute path, else
// "~/.local/share". Absent without a home directory.
std::optional<std::filesystem::path> data_dir(HostPlatform host = current_host());

// The per-user configuration directory: macOS "~/Library/Application
// Support"; Linux $XDG_CONFIG_HOME when it is an absolute path, else
// "~/.config". Absent without a home directory.
std::optional<std::filesystem::path> config_dir(HostPlatform host = current_host());

// Absolute path of the running executable (/proc/self/exe on Linux).
std::optional<std::filesystem::path> current_exe();

// Opens a URL or file with the desktop's opener (`open` on macOS, `xdg-open`
// on Linux), the target as its only argument. Waits for the opener itself,
// never for what it opens (the opener's output goes to /dev/null, so a
// program it starts cannot hold us). The opener program can be replaced
// with QLIX_OPENER (a path or a name on PATH; used by tests). The opener
// runs in a process group of its own; one still running after `limit` is
// taken to have handed over (a warning is logged) and left to finish, and
// one still running when `stop` is requested is killed at once (the opener
// alone). Errors: "Failed to open {target}: {opener} not found" / "...:
// {opener} exited N" / "...: interrupted" and the like.
inline constexpr std::chrono::seconds kOpenerLimit{10};
[[nodiscard]] Expected<void> open_url(const std::string& target, HostPlatform host = current_host(),
                                      std::stop_token stop = {}, std::chrono::milliseconds limit = kOpenerLimit);

struct ProcessInfo {
  int pid = 0;
  std::string name;                  // short command name
  std::filesystem::path executable;  // empty when unreadable
};

// Every process we can see (from /proc on Linux).
std::vector<ProcessInfo> list_processes();

// Sends SIGTERM to `pid`; false when it failed (no such process, no right,
// or a pid of 0 or less, which would address a process group).
bool terminate_process(int pid);

// True while a process with this pid exists (kill(pid, 0); a zombie counts).
bool process_alive(int pid);

// True when `path` names something that exists but is neither a regular file
// nor a folder once links are followed: a device, a FIFO, a socket. Copying
// such a thing would block, never end, or be skipped with a warning.
bool is_special_file(const std::filesystem::path& path);
// The first special file (as above) that a copy of `path` would meet: `path`
// itself, or for a folder something inside it that is neither a regular
// file, a folder nor a symbolic link (links are copied as links). Absent when
// there is none, or when the walk cannot read a folder (the copy then says
// why).
std::optional<std::filesystem::path> find_special_file(const std::filesystem::path& path);

}  // namespace qlix_lib::utils::platform
