#include "utils/platform.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "utils/log.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::utils::platform {

namespace fs = std::filesystem;

HostPlatform current_host() {
#if defined(__APPLE__)
  return HostPlatform::MacOS;
#elif defined(_WIN32)
  return HostPlatform::Windows;
#else
  return HostPlatform::Linux;
#endif
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return fs::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<fs::path> data_dir(HostPlatform host) {
  switch (host) {
    case HostPlatform::MacOS:
      if (auto home = home_dir()) return *home / "Library" / "Application Support";
      return std::nullopt;
    case HostPlatform::Linux:
      if (auto xdg = env_var("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
      if (auto home = home_dir()) return *home / ".local" / "share";
      return std::nullopt;
    case HostPlatform::Windows:
      if (auto appdata = env_var("APPDATA"); appdata && fs::path(*appdata).is_absolute()) return fs::path(*appdata);
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> config_dir(HostPlatform host) {
  if (host == HostPlatform::Linux) {
    if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
    if (auto home = home_dir()) return *home / ".config";
    return std::nullopt;
  }
  return data_dir(host);
}

std::optional<fs::path> current_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

namespace {

void log_opener_left_running(const std::string& opener, std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  log::logger("platform")->warn("{} is still running after {} s; it is left to finish on its own", opener, seconds);
}

}  // namespace

Expected<void> open_url(const std::string& target, HostPlatform host, std::stop_token stop,
                        std::chrono::milliseconds limit) {
  std::string opener;
  if (auto custom = env_var("QLIX_OPENER"); custom && !custom->empty()) {
    opener = *custom;
  } else if (host == HostPlatform::MacOS) {
    opener = "open";
  } else if (host == HostPlatform::Linux) {
    opener = "xdg-open";
  } else {
    return unexpected(Error("Failed to open " + target + ": no opener on this system"));
  }
  // The opened program may inherit the opener's output and outlive it, so the
  // opener's streams are /dev/null, and it runs in a process group of its
  // own: what it starts (a browser, an editor) is never ended with it.
  auto started = Subprocess::spawn_detached({opener, target});
  if (!started) return unexpected(Error("Failed to open " + target + ": " + started.error().message()));
  const pid_t pid = static_cast<pid_t>(*started);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      ExitStatus status;
      if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
      if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
      if (!status.success()) {
        return unexpected(Error("Failed to open " + target + ": " + opener + " " + status.describe()));
      }
      return {};
    }
    if (done < 0 && errno != EINTR) return {};  // reaped elsewhere: nothing to wait for
    if (stop.stop_requested()) {
      // The user stopped the command: the opener alone is ended.
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      return unexpected(Error("Failed to open " + target + ": interrupted"));
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      // An opener that waits for what it opened: the hand-over happened,
      // so it is left to run and no longer waited for.
      log_opener_left_running(opener, limit);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo info;
    try {
      info.pid = std::stoi(name);
    } catch (...) {
      continue;
    }
    std::ifstream comm(it->path() / "comm");
    if (!comm) continue;  // ended meanwhile
    std::getline(comm, info.name);
    std::error_code link_ec;
    info.executable = fs::read_symlink(it->path() / "exe", link_ec);
    if (link_ec) info.executable.clear();
    out.push_back(std::move(info));
  }
  return out;
}

bool terminate_process(int pid) {
  // 0 and negative values would address process groups.
  if (pid <= 0) return false;
  return ::kill(pid, SIGTERM) == 0;
}

bool process_alive(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool is_special_file(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return false;
  return !std::filesystem::is_regular_file(st) && !std::filesystem::is_directory(st);
}

std::optional<std::filesystem::path> find_special_file(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  if (is_special_file(path)) return path;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::nullopt;
  fs::recursive_directory_iterator it(path, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(st) && !fs::is_directory(st) && !fs::is_symlink(st)) return it->path();
  }
  return std::nullopt;
}

}  // namespace qlix_lib::utils::platform
