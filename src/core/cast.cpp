/*
 * Starts and stops the desktop client by running host commands as child processes and reading the
 * host's process list. A start gets its bundle from the caller, builds the client's arguments and
 * hands both to `open`; a stop looks the bundle up itself, asks the client to quit, signals what
 * is left and polls until it is gone. A wide process test that also accepts a bare name decides
 * whether the client runs, while a narrow one that needs an executable inside the bundle decides
 * what is signalled. Both are joined with an ownership check.
 */
#include "core/cast.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <iostream>

#include "adb/client.h"
#include "adb/path.h"
#include "config/settings.h"
#include "core/tools/manifest.h"
#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::core::cast {

namespace fs = std::filesystem;
using utils::platform::HostPlatform;
using utils::platform::ProcessInfo;

namespace {

constexpr std::string_view kProcessName = "Quorvel";
constexpr std::string_view kNotMacOS = "Quorvel is only available on macOS";

std::shared_ptr<spdlog::logger> logger() { return log::logger("core::cast"); }

// The path without "." and ".." parts and without a final separator.
fs::path normalized(const fs::path& path) {
  // Works on the text alone: the path need not exist, and symbolic links are not resolved.
  fs::path p = path.lexically_normal();
  // A trailing separator leaves an empty last part, so "/Applications/Quorvel.app/" has no
  // filename and its parent is the same path without the slash. The root is kept as it is.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// True when `path` is `base` or lies below it, compared part by part.
bool within(const fs::path& path, const fs::path& base) {
  const fs::path p = normalized(path);
  const fs::path b = normalized(base);
  // An empty base has no parts to compare, so without this check the loop would be skipped and
  // every path would count as inside.
  if (b.empty()) return false;
  auto pi = p.begin();
  // Comparing whole parts keeps siblings apart: "/Applications/Quorvel.app2/x" begins with the
  // text "/Applications/Quorvel.app", but its third part differs, so the answer is false.
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

// The user that owns the process, when it can be read.
std::optional<uid_t> process_owner(int pid) {
#if defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  // For a pid that no longer exists the call can succeed and return no data, so a size of 0 also
  // means the owner is unknown.
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  return info.kp_eproc.e_ucred.cr_uid;
#else
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
#endif
}

// An unknown owner counts as someone else's, so a process that ended after the list was taken is
// skipped.
bool owned_by_me(const ProcessInfo& process) {
  const std::optional<uid_t> owner = process_owner(process.pid);
  return owner && *owner == ::getuid();
}

// The code a finished child reports: its exit code, or -1 for a signal.
int exit_code_of(const utils::ExitStatus& status) { return status.code ? *status.code : -1; }

}  // namespace

std::string CastError::message() const {
  switch (kind_) {
    case Kind::NotInstalled: return "Quorvel is not installed.\nInstall it with: qlix tools install quorvel";
    case Kind::LaunchFailed: return "Failed to launch Quorvel: " + text_;
    case Kind::StopFailed: return "Failed to stop Quorvel: " + text_;
  }
  return text_;
}

std::string CastError::debug() const {
  switch (kind_) {
    case Kind::NotInstalled: return "NotInstalled";
    case Kind::LaunchFailed: return "LaunchFailed(" + adb::debug_quote(text_) + ")";
    case Kind::StopFailed: return "StopFailed(" + adb::debug_quote(text_) + ")";
  }
  return {};
}

fs::path bundle_executable(const fs::path& bundle) { return bundle / "Contents" / "MacOS" / "Quorvel"; }

CastOperations CastOperations::make(Context& context, HostPlatform host) {
  std::optional<fs::path> adb_path;
  if (const auto& settings = context.settings()) {
    if (auto found = adb::find_adb(*settings)) adb_path = std::move(*found);
  }
  return CastOperations(context.device(), std::move(adb_path), host);
}

CastResult<fs::path> CastOperations::find_app_path() const {
  // Every miss in this block (no manifest path, a load failure, no record, a bundle that is not
  // there) falls through to the default bundle instead of failing.
  if (auto path = tools::manifest::manifest_path()) {
    if (auto manifest = tools::manifest::ToolManifest::load_from(*path)) {
      auto it = manifest->tools.find("quorvel");
      if (it == manifest->tools.end()) it = manifest->tools.find("quor-vel");
      if (it != manifest->tools.end()) {
        // Normalizing comes before the extension test: "/x/Quorvel.app/" has an empty extension
        // because of its final slash, and would become "/x/Quorvel.app/Quorvel.app".
        const fs::path install = normalized(it->second.install_path);
        const fs::path bundle = install.extension() == ".app" ? install : install / "Quorvel.app";
        // With an error code `exists` does not throw; a path that cannot be examined counts as
        // missing.
        std::error_code ec;
        if (fs::exists(bundle, ec)) return bundle;
        logger()->debug("The manifest's Quorvel bundle {} does not exist", bundle.string());
      }
    } else {
      logger()->debug("{}", manifest.error().report());
    }
  }
  std::error_code ec;
  if (fs::exists(default_bundle_, ec)) return default_bundle_;
  // Elsewhere the client cannot be installed (the tools installer has no
  // build for this host): advice to install it would lead nowhere.
  if (host_ != HostPlatform::MacOS) return unexpected(CastError::launch_failed(std::string(kNotMacOS)));
  return unexpected(CastError::not_installed());
}

std::vector<std::string> CastOperations::build_quorvel_args(const std::optional<std::string>& panel,
                                                            const std::vector<std::string>& extra) const {
  std::vector<std::string> args;
  // With adb at /opt/adb, serial S1 and panel a.b the result is `--adb /opt/adb -s S1 panel a.b`,
  // each word its own element, followed by `extra`.
  if (adb_path_) {
    args.push_back("--adb");
    args.push_back(utils::lossy_utf8(adb_path_->string()));
  }
  if (device_id_) {
    args.push_back("-s");
    args.push_back(*device_id_);
  }
  if (panel) {
    args.push_back("panel");
    args.push_back(*panel);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

bool CastOperations::process_matches(const ProcessInfo& process, const fs::path& bundle) {
  // The name is tested first because it still identifies the client when the executable path is
  // empty.
  if (process.name == kProcessName) return true;
  if (process.executable.empty()) return false;
  if (process_in_bundle(process, bundle)) return true;
  // Accepts a copy in another folder: it counts as running, but `terminate_running_processes`
  // leaves it alone.
  return process.executable.filename() == kProcessName;
}

bool CastOperations::process_in_bundle(const ProcessInfo& process, const fs::path& bundle) {
  if (process.executable.empty()) return false;
  return normalized(process.executable) == normalized(bundle_executable(bundle)) || within(process.executable, bundle);
}

bool CastOperations::is_running(const fs::path& bundle) const {
  for (const ProcessInfo& p : utils::platform::list_processes()) {
    if (process_matches(p, bundle) && owned_by_me(p)) return true;
  }
  return false;
}

void CastOperations::terminate_running_processes(const fs::path& bundle) const {
  const int me = static_cast<int>(::getpid());
  for (const ProcessInfo& p : utils::platform::list_processes()) {
    // Pids of 0 and below address process groups when signalled and 1 is the system's first
    // process, so none of them may reach the call below.
    if (p.pid <= 1 || p.pid == me || !process_in_bundle(p, bundle) || !owned_by_me(p)) continue;
    if (!utils::platform::terminate_process(p.pid)) logger()->debug("Could not signal process {}", p.pid);
  }
}

CastResult<void> CastOperations::start_casting_with_app_path(const fs::path& bundle,
                                                             const std::optional<std::string>& panel,
                                                             const std::vector<std::string>& extra, std::ostream& out,
                                                             std::stop_token stop) const {
  if (host_ != HostPlatform::MacOS) return unexpected(CastError::launch_failed(std::string(kNotMacOS)));
  std::vector<std::string> argv = {"open", bundle.string()};
  const std::vector<std::string> args = build_quorvel_args(panel, extra);
  if (!args.empty()) {
    // `open` passes everything after `--args` to the application, so this must follow the bundle
    // and nothing meant for `open` may come later.
    argv.push_back("--args");
    argv.insert(argv.end(), args.begin(), args.end());
  }
  logger()->info("Launching Quorvel from {}", bundle.string());
  utils::RunOptions options;
  options.stop = stop;
  // The client may inherit the opener's output and outlive it.
  options.discard_output = true;
  auto run = utils::Subprocess::run(argv, options);
  if (!run) return unexpected(CastError::launch_failed(run.error().message()));
  // Tested before the exit status so that a cancelled run is reported as cancelled and not as an
  // exit code.
  if (run->stopped) return unexpected(CastError::launch_failed("cancelled"));
  if (!run->status.success()) {
    return unexpected(CastError::launch_failed("exit code: " + std::to_string(exit_code_of(run->status))));
  }
  out << "Quorvel started. Casting is active.\n";
  return {};
}

CastResult<void> CastOperations::stop_casting(std::ostream& out, std::stop_token stop) const {
  if (host_ != HostPlatform::MacOS) return unexpected(CastError::stop_failed(std::string(kNotMacOS)));
  auto found = find_app_path();
  // Not finding the bundle does not end a stop, since a running client can still be recognised by
  // name; the default path then serves the path tests.
  const fs::path bundle = found ? *found : default_bundle_;
  if (!is_running(bundle)) {
    out << "Quorvel is not running.\n";
    return {};
  }

  utils::RunOptions options;
  options.stop = stop;
  auto quit = utils::Subprocess::run({"osascript", "-e", "tell application \"Quorvel\" to quit"}, options);
  if (!quit) return unexpected(CastError::stop_failed(quit.error().message()));
  if (quit->stopped) return unexpected(CastError::stop_failed("cancelled"));
  // A refused quit request ends the flow here, before any process is signalled.
  if (!quit->status.success()) {
    return unexpected(
        CastError::stop_failed("osascript exited with code " + std::to_string(exit_code_of(quit->status))));
  }

  // Signals are sent once; the loop below only watches the process list.
  terminate_running_processes(bundle);
  for (unsigned check = 0; check < timing_.max_checks; ++check) {
    if (!is_running(bundle)) {
      out << "Quorvel stopped. Casting ended.\n";
      return {};
    }
    if (!utils::sleep_for(timing_.poll_interval, stop)) return unexpected(CastError::stop_failed("cancelled"));
  }
  const auto waited = timing_.poll_interval * timing_.max_checks;
  // Rounds up to whole seconds: 40 checks of 250 ms give 10000 ms and "10s", while 300 ms gives
  // 1299 / 1000 = 1 rather than 0.
  const auto seconds = (waited.count() + 999) / 1000;
  return unexpected(CastError::stop_failed("Quorvel was still running after " + std::to_string(seconds) + "s"));
}

}  // namespace qlix_lib::core::cast
