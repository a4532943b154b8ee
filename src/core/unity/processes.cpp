// The editor processes of this machine: listing, opening and closing.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/unity/unity.h"
#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::core::unity {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

utils::SpawnOptions detached_session() {
  utils::SpawnOptions o;
  o.new_session = true;
  return o;
}

std::shared_ptr<spdlog::logger> log() { return qlix_lib::log::logger("qlix::core::unity"); }

constexpr auto kCacheLifetime = std::chrono::seconds(2);
constexpr auto kOpenWait = std::chrono::seconds(30);
constexpr auto kOpenPoll = milliseconds(500);
constexpr auto kGrace = std::chrono::seconds(10);
constexpr auto kGracePoll = milliseconds(250);

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// (command name, start time) from /proc/PID/stat; none when it is gone or
// has ended and waits only to be reaped (a zombie runs nothing).
struct Identity {
  std::string comm;
  std::uint64_t start_time = 0;
};
std::optional<Identity> read_identity(std::uint32_t pid) {
  const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Identity id;
  id.comm = stat.substr(open + 1, close - open - 1);
  // Fields after the name: state is field 3; starttime is field 22.
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 3 && (field == "Z" || field == "X")) return std::nullopt;
    if (i == 22) id.start_time = std::strtoull(field.c_str(), nullptr, 10);
  }
  return id;
}

// The process table as the listing keeps it: one entry per process, kept
// across refreshes while the process (same start time) lives, so that only
// new processes have their details read.
struct Entry {
  Identity id;
  bool details = false;  // exe and args read
  fs::path exe;
  std::vector<std::string> args;
};

struct Cache {
  std::map<std::uint32_t, Entry> table;
  std::vector<UnityProcess> processes;
  Clock::time_point refreshed_at;
};

std::mutex g_cache_mutex;
std::optional<Cache> g_cache;

bool is_editor_name(const std::string& comm) { return comm == "Unity" || comm == "Unity.exe"; }

void refresh_table(std::map<std::uint32_t, Entry>& table) {
  std::map<std::uint32_t, Entry> next;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    table.clear();
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(name, &end, 10);
    if (*end != '\0' || pid > 0xFFFFFFFFul) continue;
    auto id = read_identity(static_cast<std::uint32_t>(pid));
    if (!id) continue;
    auto old = table.find(static_cast<std::uint32_t>(pid));
    if (old != table.end() && old->second.id.start_time == id->start_time && old->second.id.comm == id->comm) {
      next.emplace(static_cast<std::uint32_t>(pid), std::move(old->second));
      continue;
    }
    Entry entry;
    entry.id = std::move(*id);
    next.emplace(static_cast<std::uint32_t>(pid), std::move(entry));
  }
  ::closedir(dir);
  table = std::move(next);
}

void read_details(std::uint32_t pid, Entry& e) {
  if (e.details) return;
  e.details = true;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  e.exe = fs::read_symlink(base + "/exe", ec);
  if (ec) e.exe.clear();
  const std::string raw = read_small_file(base + "/cmdline");
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string arg = raw.substr(start, end - start);
    if (utils::is_valid_utf8(arg)) e.args.push_back(std::move(arg));
    start = end + 1;
  }
}

std::string join_pids(const std::vector<std::uint32_t>& pids) {
  std::string out;
  for (size_t i = 0; i < pids.size(); ++i) out += (i ? "," : "") + std::to_string(pids[i]);
  return out;
}

std::vector<UnityProcess> refresh_unity_processes(Cache& cache) {
  refresh_table(cache.table);
  std::vector<std::uint32_t> candidates;
  std::vector<std::uint32_t> lookups;
  for (auto& [pid, e] : cache.table) {
    if (!is_editor_name(e.id.comm)) continue;
    read_details(pid, e);
    candidates.push_back(pid);
    bool has_option = false;
    for (const auto& a : e.args) has_option = has_option || a.starts_with("-");
    if (!has_option) lookups.push_back(pid);
  }
  std::map<std::uint32_t, std::vector<std::string>> table;
  if (!lookups.empty()) {
    log()->debug("Batch fetching process args via ps count={}", lookups.size());
    auto run = utils::Subprocess::run({"ps", "-p", join_pids(lookups), "-o", "pid=,args="});
    if (!run)
      log()->debug("Failed to run batch ps for process args error={}", run.error().message());
    else if (run->status.success())
      table = parse_ps_output(utils::lossy_utf8(run->stdout_data));
  }
  std::vector<UnityProcess> out;
  for (std::uint32_t pid : candidates) {
    const Entry& e = cache.table.at(pid);
    std::vector<std::string> args = e.args;
    bool has_option = false;
    for (const auto& a : args) has_option = has_option || a.starts_with("-");
    if (!has_option) {
      if (auto it = table.find(pid); it != table.end()) args = it->second;
    }
    bool batch = false;
    for (const auto& a : args) batch = batch || a == "-batchMode";
    if (batch) {
      log()->debug("Filtering out batch-mode Unity process pid={}", pid);
      continue;
    }
    UnityProcess p;
    p.pid = pid;
    p.project_path = project_path_from_args(args);
    if (!e.exe.empty()) p.editor_version = extract_version_from_exe_path(e.exe);
    for (size_t i = 0; !p.editor_version && i < args.size(); ++i)
      p.editor_version = extract_version_from_exe_path(args[i]);
    p.comm = e.id.comm;
    p.start_time = e.id.start_time;
    out.push_back(std::move(p));
  }
  log()->debug("Refreshed Unity process list count={}", out.size());
  return out;
}

bool same_path(const fs::path& listed, const fs::path& target) {
  return canonical_or_same(listed).lexically_normal() == target.lexically_normal();
}

// The signal outcome of one process: sent, gone, or refused (errno).
enum class Sent { Ok, Gone, Failed };

// Sends `sig` only while `p` is still the listed process.
Sent send_signal(const UnityProcess& p, int sig, int* err) {
  auto now = read_identity(p.pid);
  if (!now || now->comm != p.comm || now->start_time != p.start_time) return Sent::Gone;
  if (::kill(static_cast<pid_t>(p.pid), sig) == 0) return Sent::Ok;
  if (errno == ESRCH) return Sent::Gone;
  *err = errno;
  return Sent::Failed;
}

// Still running (a process we may not signal counts: it is alive, not ours).
bool still_running(const UnityProcess& p) {
  auto now = read_identity(p.pid);
  if (!now || now->comm != p.comm || now->start_time != p.start_time) return false;
  if (::kill(static_cast<pid_t>(p.pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace

nlohmann::ordered_json OpenProjectResult::to_json() const {
  return {
      {"pid", pid}, {"editor_version", editor_version}, {"project_path", project_path}, {"editor_path", editor_path}};
}
nlohmann::ordered_json CloseProjectResult::to_json() const {
  return {{"pid", pid}, {"project_path", project_path}, {"graceful", graceful}};
}

std::map<std::uint32_t, std::vector<std::string>> parse_ps_output(std::string_view output) {
  std::map<std::uint32_t, std::vector<std::string>> table;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = utils::trim(output.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view id = line.substr(0, space);
    if (!id.empty() && id.front() == '+') id.remove_prefix(1);
    if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const unsigned long long pid = std::stoull(std::string(id));
    if (pid > 0xFFFFFFFFull) continue;
    std::string_view rest = utils::trim(line.substr(space + 1));
    if (rest.empty()) continue;
    std::vector<std::string_view> pieces;
    size_t from = 0;
    while (true) {
      const size_t cut = rest.find(" -", from);
      if (cut == std::string_view::npos) {
        pieces.push_back(rest.substr(from));
        break;
      }
      pieces.push_back(rest.substr(from, cut - from));
      from = cut + 1;
    }
    std::vector<std::string> args;
    for (std::string_view piece : pieces) {
      const size_t sp = piece.find(' ');
      if (piece.starts_with("-") && sp != std::string_view::npos) {
        args.emplace_back(piece.substr(0, sp));
        if (sp + 1 < piece.size()) args.emplace_back(piece.substr(sp + 1));
      } else {
        args.emplace_back(piece);
      }
    }
    table[static_cast<std::uint32_t>(pid)] = std::move(args);
  }
  return table;
}

std::optional<fs::path> project_path_from_args(const std::vector<std::string>& args) {
  auto is_flag = [](const std::string& a) {
    if (a.size() != 12) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != "-projectpath"[i]) return false;
    }
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    if (!is_flag(args[i])) continue;
    std::string joined;
    for (size_t k = i + 1; k < args.size() && !args[k].starts_with("-"); ++k) {
      if (args[k].empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += args[k];
    }
    const size_t a = joined.find_first_not_of('"');
    if (a == std::string::npos) return std::nullopt;
    joined = joined.substr(a, joined.find_last_not_of('"') - a + 1);
    return fs::path(joined);
  }
  return std::nullopt;
}

std::vector<UnityProcess> get_unity_processes() {
  std::lock_guard lock(g_cache_mutex);
  const auto now = Clock::now();
  if (g_cache && now - g_cache->refreshed_at < kCacheLifetime) {
    log()->debug("Returning cached Unity process list count={} age_ms={}", g_cache->processes.size(),
                 std::chrono::duration_cast<milliseconds>(now - g_cache->refreshed_at).count());
    return g_cache->processes;
  }
  if (!g_cache) g_cache.emplace();
  std::vector<UnityProcess> list = refresh_unity_processes(*g_cache);
  g_cache->refreshed_at = Clock::now();
  g_cache->processes = list;
  return list;
}

void invalidate_process_cache() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.reset();
}

bool check_unity_running(const fs::path& project) {
  const fs::path target = canonical_or_same(project);
  for (const auto& p : get_unity_processes()) {
    if (p.project_path && same_path(*p.project_path, target)) return true;
  }
  return false;
}

void wait_for_unity_process(const fs::path& project, std::stop_token stop) {
  const auto start = Clock::now();
  while (Clock::now() - start < kOpenWait) {
    invalidate_process_cache();
    if (check_unity_running(project)) {
      log()->debug("Unity Editor process detected elapsed_ms={}",
                   std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
      return;
    }
    if (!utils::sleep_for(kOpenPoll, stop)) return;
  }
  log()->debug("Timed out waiting for Unity Editor to appear in process list timeout_secs={}", kOpenWait.count());
}

Expected<OpenProjectResult, UnityError> open_project(const fs::path& project, bool wait, std::stop_token stop,
                                                     HostPlatform host) {
  std::error_code ec;
  const fs::path c = fs::canonical(project, ec);
  if (ec) {
    log()->debug("Failed to canonicalize project path path={} error={}", project.string(), ec.message());
    return unexpected(UnityError::with_path(UnityError::Kind::NotAUnityProject, project.string()));
  }
  if (auto ok = validate_project(c); !ok) return unexpected(ok.error());
  auto version = read_project_version(c);
  if (!version) return unexpected(version.error());
  // The version names a folder of the editor's path: only its usual shape.
  if (!is_editor_version(*version)) {
    return unexpected(UnityError::with_path(UnityError::Kind::EditorVersionParseError, c.string()));
  }
  log()->debug("Opening Unity project project={} version={}", c.string(), *version);
  auto editor = resolve_editor_path(*version, host);
  if (!editor) return unexpected(editor.error());
  for (const auto& p : get_unity_processes()) {
    if (p.project_path && same_path(*p.project_path, c)) {
      return unexpected(UnityError::already_running(c.string(), p.pid));
    }
  }
  log()->debug("Spawning Unity Editor editor={} project={}", editor->string(), c.string());
  // Its own session: the editor outlives us, and Ctrl-C during the wait
  // below stays with us.
  auto pid = utils::Subprocess::spawn_detached({editor->string(), "-projectPath", c.string()}, detached_session());
  if (!pid) {
    const auto& e = pid.error();
    IoError io = e.kind() == utils::SubprocessError::Kind::NotFound
                     ? IoError(std::make_error_code(std::errc::no_such_file_or_directory), e.message())
                     : e.io();
    return unexpected(UnityError::spawn(io));
  }
  log()->debug("Unity Editor process spawned pid={}", *pid);
  if (wait) {
    log()->debug("Waiting for Unity Editor to start timeout_secs={}", kOpenWait.count());
    wait_for_unity_process(c, std::move(stop));
  }
  return OpenProjectResult{static_cast<std::uint32_t>(*pid), *version, c.string(), editor->string()};
}

namespace {

// Waits up to the grace period for every process of `list` to end; false
// when `stop` ended the wait first.
bool await_exit(const std::vector<UnityProcess>& list, const std::stop_token& stop) {
  const auto start = Clock::now();
  while (Clock::now() - start < kGrace) {
    bool any = false;
    for (const auto& p : list) any = any || still_running(p);
    if (!any) return true;
    if (!utils::sleep_for(kGracePoll, stop)) return false;
  }
  return true;
}

}  // namespace

Expected<CloseProjectResult, UnityError> close_project(const fs::path& project, std::stop_token stop) {
  const fs::path target = canonical_or_same(project);
  std::optional<UnityProcess> found;
  for (const auto& p : get_unity_processes()) {
    if (p.project_path && same_path(*p.project_path, target)) {
      found = p;
      break;
    }
  }
  if (!found) return unexpected(UnityError::with_path(UnityError::Kind::NotRunning, target.string()));
  CloseProjectResult result{found->pid, found->project_path->string(), true};
  log()->debug("Sending SIGTERM to Unity process pid={}", found->pid);
  int err = 0;
  const Sent term = send_signal(*found, SIGTERM, &err);
  if (term == Sent::Failed) return unexpected(UnityError::io(IoError(std::error_code(err, std::system_category()))));
  if (term == Sent::Gone) {
    log()->debug("Process already exited before SIGTERM pid={}", found->pid);
  } else {
    const auto start = Clock::now();
    if (!await_exit({*found}, stop)) {
      invalidate_process_cache();
      return unexpected(UnityError::interrupted());
    }
    if (still_running(*found)) {
      log()->debug("Grace period expired, sending SIGKILL pid={}", found->pid);
      const Sent kill = send_signal(*found, SIGKILL, &err);
      if (kill == Sent::Failed)
        return unexpected(UnityError::io(IoError(std::error_code(err, std::system_category()))));
      result.graceful = kill == Sent::Gone;
    } else {
      log()->debug("Unity process exited gracefully after SIGTERM pid={} elapsed_ms={}", found->pid,
                   std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
    }
  }
  invalidate_process_cache();
  return result;
}

Expected<std::vector<CloseProjectResult>, UnityError> close_all_unity_projects(std::stop_token stop) {
  const std::vector<UnityProcess> list = get_unity_processes();
  if (list.empty()) return std::vector<CloseProjectResult>{};
  for (const auto& p : list) {
    log()->debug("Sending SIGTERM to Unity process pid={}", p.pid);
    int err = 0;
    if (send_signal(p, SIGTERM, &err) == Sent::Failed) {
      log()->warn("Failed to send SIGTERM pid={} error={}", p.pid,
                  IoError(std::error_code(err, std::system_category())).message());
    }
  }
  if (!await_exit(list, stop)) {
    invalidate_process_cache();
    return unexpected(UnityError::interrupted());
  }
  std::vector<CloseProjectResult> results;
  for (const auto& p : list) {
    CloseProjectResult r{
        p.pid, p.project_path ? p.project_path->string() : "(unknown project, PID " + std::to_string(p.pid) + ")",
        true};
    if (still_running(p)) {
      log()->debug("Grace period expired, sending SIGKILL pid={}", p.pid);
      int err = 0;
      send_signal(p, SIGKILL, &err);
      r.graceful = false;
    }
    results.push_back(std::move(r));
  }
  invalidate_process_cache();
  return results;
}

}  // namespace qlix_lib::core::unity
