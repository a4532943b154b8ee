// Finding the hub and the editors, and reading a project's editor version.
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/tools/manifest.h"
#include "core/unity/unity.h"
#include "utils/log.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::core::unity {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return qlix_lib::log::logger("qlix::core::unity"); }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string join_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ", \"" : "\"") + args[i] + "\"";
  return out + "]";
}

std::vector<std::string> hub_argv(const fs::path& hub, const std::vector<std::string>& args) {
  std::vector<std::string> argv{hub.string(), "--", "--headless"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ExitCode exit_code_of(const utils::ExitStatus& s) { return ExitCode{s.code}; }

IoError io_of(const utils::SubprocessError& e) {
  if (e.kind() == utils::SubprocessError::Kind::NotFound) {
    return IoError(std::make_error_code(std::errc::no_such_file_or_directory), e.message());
  }
  return e.io();
}

}  // namespace

UnityError UnityError::command_failed(ExitCode code, std::string stderr_text) {
  UnityError e(Kind::CommandFailed);
  e.exit_code_ = code;
  e.detail_ = std::move(stderr_text);
  return e;
}
UnityError UnityError::spawn(IoError io) {
  UnityError e(Kind::Spawn);
  e.io_ = std::move(io);
  return e;
}
UnityError UnityError::io(IoError io) {
  UnityError e(Kind::Io);
  e.io_ = std::move(io);
  return e;
}
UnityError UnityError::with_path(Kind kind, std::string path) {
  UnityError e(kind);
  e.path_ = std::move(path);
  return e;
}
UnityError UnityError::editor_not_installed(std::string version, std::string expected_path) {
  UnityError e(Kind::EditorNotInstalled);
  e.path_ = std::move(version);
  e.detail_ = std::move(expected_path);
  return e;
}
UnityError UnityError::already_running(std::string path, std::uint32_t pid) {
  UnityError e(Kind::AlreadyRunning);
  e.path_ = std::move(path);
  e.pid_ = pid;
  return e;
}

std::string UnityError::message() const {
  switch (kind_) {
    case Kind::HubNotFound:
      return "Unity Hub is not installed.\nInstall it from https://unity.com/download or run `qlix tools install "
             "unity-hub`.";
    case Kind::CommandFailed: return "Unity Hub command failed (exit code " + exit_code_.text() + "): " + detail_;
    case Kind::Spawn: return "Failed to run Unity Hub: " + io_.message();
    case Kind::NotAUnityProject:
      return "Not a Unity project: " + path_ + "\nA Unity project must contain an Assets/ directory.";
    case Kind::ProjectVersionNotFound:
      return "Project version file not found: " + path_ +
             "/ProjectSettings/ProjectVersion.txt\nEnsure this is a valid Unity project with ProjectSettings "
             "configured.";
    case Kind::EditorVersionParseError:
      return "Could not parse editor version from " + path_ +
             "/ProjectSettings/ProjectVersion.txt\nExpected a line matching `m_EditorVersion: <version>` but none "
             "was found.";
    case Kind::EditorNotInstalled:
      return "Unity editor version " + path_ + " is not installed.\nExpected path: " + detail_ +
             "\nInstall it via Unity Hub or run `qlix unity editors install " + path_ + "`.";
    case Kind::AlreadyRunning:
      return "Unity Editor is already running for project: " + path_ + "\nPID: " + std::to_string(pid_) +
             "\nClose the existing instance first or use a different project.";
    case Kind::NotRunning:
      return "No Unity Editor instance found for project: " + path_ +
             "\nUse `qlix unity projects status` to see running instances.";
    case Kind::Io: return "I/O error: " + io_.message();
    case Kind::Interrupted: return "Interrupted";
  }
  return {};
}

std::optional<Error> UnityError::cause() const {
  if (kind_ == Kind::Spawn || kind_ == Kind::Io) return Error(io_.message());
  return std::nullopt;
}

// ---- hub ----

Expected<fs::path, UnityError> find_hub_binary(HostPlatform host) {
  if (auto value = utils::platform::env_var("UNITY_HUB_PATH")) {
    const bool found = path_exists(*value);
    log()->debug("Checking UNITY_HUB_PATH: {} exists={}", *value, found);
    if (found) {
      log()->debug("Unity Hub: using UNITY_HUB_PATH: {}", *value);
      return fs::path(*value);
    }
    log()->warn("UNITY_HUB_PATH={} but the path does not exist", *value);
  }
  const fs::path system = host == HostPlatform::MacOS ? fs::path("/Applications/Unity Hub.app/Contents/MacOS/Unity Hub")
                                                      : fs::path("/opt/unityhub/unityhub");
  if (path_exists(system)) {
    log()->debug("Unity Hub found at system path: {}", system.string());
    return system;
  }
  if (auto path = tools::manifest::manifest_path()) {
    if (auto m = tools::manifest::ToolManifest::load_from(*path)) {
      if (const auto* record = m->get("unity-hub")) {
        // The bundle's program (macOS), the program's own name, or the file
        // the tool manager downloaded (the Linux AppImage).
        std::vector<fs::path> inside{"Unity Hub.app/Contents/MacOS/Unity Hub", "Unity Hub"};
        if (record->file_name && !record->file_name->empty()) inside.push_back(fs::path(*record->file_name).filename());
        for (const fs::path& name : inside) {
          const fs::path candidate = record->install_path / name;
          if (path_exists(candidate)) {
            log()->debug("Unity Hub found via tools manifest: {}", candidate.string());
            return candidate;
          }
        }
      }
    }
  }
  log()->debug("Unity Hub not found in any checked location");
  return unexpected(UnityError::hub_not_found());
}

Expected<std::string, UnityError> UnityOperations::run_headless(const std::vector<std::string>& args) const {
  log()->debug("Running Unity Hub headless command binary={} args={}", hub_.string(), join_args(args));
  utils::RunOptions o;
  o.max_output = size_t{16} << 20;
  o.stop = stop_;
  auto run = utils::Subprocess::run(hub_argv(hub_, args), o);
  if (!run) return unexpected(UnityError::spawn(io_of(run.error())));
  const std::string out = utils::lossy_utf8(run->stdout_data);
  const std::string err = utils::lossy_utf8(run->stderr_data);
  log()->debug("Unity Hub command completed exit_code={} stdout_len={} stderr_len={}", exit_code_of(run->status).text(),
               run->stdout_data.size(), run->stderr_data.size());
  if (run->status.success()) return out;
  return unexpected(UnityError::command_failed(exit_code_of(run->status), err.empty() ? out : err));
}

Expected<void, UnityError> UnityOperations::run_headless_streaming(const std::vector<std::string>& args) const {
  log()->debug("Running Unity Hub headless command (streaming) binary={} args={}", hub_.string(), join_args(args));
  utils::SpawnOptions o;
  o.pipe_stdout = false;
  o.pipe_stderr = false;
  auto child = utils::Subprocess::spawn(hub_argv(hub_, args), o);
  if (!child) return unexpected(UnityError::spawn(io_of(child.error())));
  auto status = child->wait(stop_);
  if (!status) return unexpected(UnityError::spawn(status.error().io()));
  if (status->success()) return {};
  return unexpected(UnityError::command_failed(exit_code_of(*status), "Install command failed (see output above)"));
}

// ---- editors ----

bool is_editor_version(std::string_view c) {
  if (c.size() < 6 || c.size() > 30) return false;
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (!digit(c.front()) || !digit(c.back())) return false;
  if (c.find('.') == std::string_view::npos) return false;
  size_t i = c.size();
  while (i > 0 && digit(c[i - 1])) --i;
  if (i == 0) return false;
  const char letter = c[i - 1];
  if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) return false;
  for (size_t k = 0; k + 1 < i; ++k) {
    if (!digit(c[k]) && c[k] != '.') return false;
  }
  return true;
}

std::optional<std::string> extract_version_from_exe_path(const fs::path& path) {
  for (const fs::path& part : path.relative_path()) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == "..") continue;
    if (utils::is_valid_utf8(s) && is_editor_version(s)) return s;
  }
  return std::nullopt;
}

fs::path default_editor_path(const std::string& version, HostPlatform host) {
  if (host == HostPlatform::MacOS) {
    return fs::path("/Applications/Unity/Hub/Editor") / version / "Unity.app/Contents/MacOS/Unity";
  }
  const fs::path home = utils::platform::home_dir().value_or("/");
  return home / "Unity/Hub/Editor" / version / "Editor/Unity";
}

Expected<fs::path, UnityError> resolve_editor_path(const std::string& version, HostPlatform host) {
  const fs::path def = default_editor_path(version, host);
  log()->debug("Resolving editor path version={} path={}", version, def.string());
  // The version becomes a path component: only the editor-version shape.
  if (!is_editor_version(version)) return unexpected(UnityError::editor_not_installed(version, def.string()));
  if (path_exists(def)) {
    log()->debug("Editor binary found version={} path={}", version, def.string());
    return def;
  }
  const bool mac = host == HostPlatform::MacOS;
  const char* inside = mac ? "Unity.app/Contents/MacOS/Unity" : "Editor/Unity";
  if (auto home = utils::platform::env_var("HOME")) {
    const fs::path file = fs::path(*home) /
                          (mac ? "Library/Application Support/UnityHub/editors.json" : ".config/UnityHub/editors.json");
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    const nlohmann::json doc = in ? nlohmann::json::parse(text.str(), nullptr, false) : nlohmann::json();
    if (doc.is_object() && doc.contains(version) && doc[version].is_object() && doc[version].contains("location")) {
      const nlohmann::json& loc = doc[version]["location"];
      auto found = [&](const nlohmann::json& v) -> std::optional<fs::path> {
        if (!v.is_string()) return std::nullopt;
        const fs::path candidate = fs::path(v.get<std::string>()) / inside;
        if (path_exists(candidate)) return candidate;
        return std::nullopt;
      };
      std::optional<fs::path> hit;
      if (loc.is_array()) {
        for (const auto& e : loc) {
          if ((hit = found(e))) break;
        }
      } else {
        hit = found(loc);
      }
      if (hit) {
        log()->debug("Editor found via editors.json version={} path={}", version, hit->string());
        return *hit;
      }
    }
  }
  return unexpected(UnityError::editor_not_installed(version, def.string()));
}

std::optional<std::string> parse_project_version_text(std::string_view text) {
  constexpr std::string_view key = "m_EditorVersion:";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = utils::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with(key)) {
      std::string_view rest = utils::trim(line.substr(key.size()));
      if (!rest.empty()) return std::string(rest);
    }
    if (end == text.size()) break;
  }
  return std::nullopt;
}

Expected<std::string, UnityError> read_project_version(const fs::path& project) {
  const fs::path file = project / "ProjectSettings/ProjectVersion.txt";
  if (!path_exists(file))
    return unexpected(UnityError::with_path(UnityError::Kind::ProjectVersionNotFound, project.string()));
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) {
    IoError io = IoError::last();
    log()->debug("Failed to read ProjectVersion.txt path={} error={}", file.string(), io.message());
    return unexpected(UnityError::io(io));
  }
  const std::string text = buf.str();
  if (!utils::is_valid_utf8(text)) {
    IoError io(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8");
    log()->debug("Failed to read ProjectVersion.txt path={} error={}", file.string(), io.message());
    return unexpected(UnityError::io(io));
  }
  auto version = parse_project_version_text(text);
  if (!version) {
    return unexpected(UnityError::with_path(UnityError::Kind::EditorVersionParseError, project.string()));
  }
  log()->debug("Parsed editor version from ProjectVersion.txt project={} version={}", project.string(), *version);
  return *version;
}

Expected<void, UnityError> validate_project(const fs::path& project) {
  std::error_code ec;
  if (!fs::is_directory(project / "Assets", ec)) {
    return unexpected(UnityError::with_path(UnityError::Kind::NotAUnityProject, project.string()));
  }
  log()->debug("Unity project validated path={}", project.string());
  return {};
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace qlix_lib::core::unity
