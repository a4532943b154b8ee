// Starting an installed tool: a bundle through the host's opener, a program
// or script named by the registry as a child we wait for (its status goes
// back to the dispatcher), or a program found in the install folder, which
// is started and left running.
#include <sys/stat.h>

#include <system_error>

#include "commands/tools/tools.h"
#include "core/dorq/dorq.h"
#include "utils/subprocess.h"

namespace qlix_lib::commands::tools {

namespace fs = std::filesystem;

namespace {

// Follows links, and every error counts as absent: a dangling link or a path below a folder we may
// not search reads as not there, the same as a missing file.
bool exists_any(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

std::string reinstall_hint(const std::string& name) {
  return " Try reinstalling with `qlix tools install " + name + "`.";
}

// Runs `program` with our standard output and error and waits (`stop` kills
// it); its status.
Expected<int> launch_binary(const fs::path& program, const std::vector<std::string>& args, std::stop_token stop) {
  // The program's own path becomes argv[0] and each user argument stays one element, so a space
  // inside an argument does not split it here.
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  utils::SpawnOptions so;
  so.pipe_stdout = false;
  so.pipe_stderr = false;
  auto child = utils::Subprocess::spawn(argv, so);
  if (!child) return unexpected(Error("Failed to launch " + program.string(), Error(child.error().message())));
  auto status = child->wait(std::move(stop));
  if (!status) return unexpected(Error("Failed to launch " + program.string(), Error(status.error().message())));
  // A child may end without an exit code; 1 is then returned, so that the caller can't take it for
  // success.
  if (status->code) return *status->code;
  return 1;
}

// Starts `program` with our standard output and error (standard input on
// /dev/null) and returns at once; it keeps running after we end.
Expected<void> launch_detached(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  utils::SpawnOptions so;
  so.pipe_stdout = false;
  so.pipe_stderr = false;
  // Only a failure to start is reported. The pid is used for nothing but that check, so the
  // program's later exit status never reaches the caller.
  auto pid = utils::Subprocess::spawn_detached(argv, so);
  if (!pid) return unexpected(Error("Failed to launch " + program.string(), Error(pid.error().message())));
  return {};
}

// The host's opener: `open` on macOS (extra arguments after "--args"),
// `xdg-open` elsewhere.
Expected<void> open_bundle(const registry::ToolDefinition& row, const fs::path& bundle,
                           const std::vector<std::string>& args, const ToolsContext& ctx) {
  // The flush matters because the child writes to the same standard output: without it, a buffered
  // line could appear after the child's own.
  ctx.out << "Launching " << row.display_name << "...\n" << std::flush;
  const bool mac = ctx.host_kind() == utils::platform::HostPlatform::MacOS;
  std::vector<std::string> argv{mac ? "open" : "xdg-open", bundle.string()};
  // The arguments {"-a", "b"} give `open X.app --args -a b`. Off macOS they are not passed on, and
  // argv is just the opener and the path.
  if (mac && !args.empty()) {
    argv.push_back("--args");
    argv.insert(argv.end(), args.begin(), args.end());
  }
  utils::SpawnOptions so;
  so.pipe_stdout = false;
  so.pipe_stderr = false;
  auto child = utils::Subprocess::spawn(argv, so);
  if (!child) return unexpected(Error("Failed to run 'open' command", Error(child.error().message())));
  // On macOS this waits for the `open` command, which by default returns once the app is started,
  // not when the app is closed.
  auto status = child->wait(ctx.stop_token());
  if (!status) return unexpected(Error("Failed to run 'open' command", Error(status.error().message())));
  // A missing exit code is printed as -1. Unlike run_program in launch_tool, a failing status here
  // becomes an Error, since it is the opener's and not the tool's.
  if (!status->success()) {
    return unexpected(Error("Failed to launch " + row.display_name +
                            " (exit code: " + std::to_string(status->code.value_or(-1)) + ")"));
  }
  ctx.out << row.display_name << " launched successfully.\n";
  return {};
}

}  // namespace

// Looks at `dir` itself and then one level down, never deeper. Directory order is unspecified, so
// with several bundles in the folder any of them may be the one returned. A folder that can't be
// read gives nullopt, as an empty one does.
std::optional<fs::path> find_app_bundle(const fs::path& dir) {
  std::error_code ec;
  // The is_directory test keeps a plain file that merely ends in ".app" from being taken for a
  // bundle.
  if (dir.extension() == ".app" && fs::is_directory(dir, ec)) return dir;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Here ec holds the result of the last step of the iterator, which overwrites whatever
    // is_directory left in it.
    if (ec) break;
    if (it->path().extension() == ".app" && fs::is_directory(it->path(), ec)) return it->path();
  }
  return std::nullopt;
}

// Takes the first regular file, at the top level only, that has an execute bit for owner, group or
// others: 0755 qualifies and 0644 does not. The order is the directory's own, so callers that know
// the file's name should try that first.
std::optional<fs::path> find_executable(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::file_status st = fs::status(it->path(), ec);
    // An entry whose status can't be read, such as a dangling link, is skipped without ending the
    // search.
    if (ec) continue;
    if (fs::is_regular_file(st) && (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                                        fs::perms::others_exec)) != fs::perms::none) {
      return it->path();
    }
  }
  return std::nullopt;
}

// Finds the row, then the install path, then branches on the kind of row->launch. Each of the
// three kinds returns inside its own branch, so the search at the end runs only for rows that hold
// none of them. The result is the child's exit status where we wait for the tool, and 0 where it
// is handed over or left running.
Expected<int> launch_tool(const std::string& name, const std::vector<std::string>& args, const ToolsContext& ctx) {
  auto row = registry::find_tool(name);
  if (!row) return unexpected(Error("Unknown tool: '" + name + "'. Run `qlix tools list` to see available tools."));
  auto m = load_pruned_manifest(ctx);
  if (!m) return unexpected(m.error());
  std::optional<fs::path> install_path;
  std::optional<std::string> downloaded;  // the file the tool manager installed, when it recorded one
  // The manifest's record wins over a system install. Only a record can fill `downloaded`; it
  // stays empty for a tool found on the system.
  if (const auto* record = find_record(*m, *row)) {
    install_path = record->install_path;
    downloaded = record->file_name;
  } else if (auto sys = ctx.system_install(*row)) {
    install_path = sys->path;
  }
  if (!install_path) {
    return unexpected(
        Error("'" + row->display_name + "' is not installed. Run `qlix tools install " + name + "` first."));
  }
  if (!exists_any(*install_path)) {
    return unexpected(Error("'" + row->display_name + "' install directory not found at " + install_path->string() +
                            "." + reinstall_hint(name)));
  }
  // Waits for the program. A non-zero status is returned as a value, not as an Error, so the
  // dispatcher can pass it on; the success line is printed for 0 only.
  const auto run_program = [&](const fs::path& program) -> Expected<int> {
    ctx.out << "Launching " << row->display_name << "...\n" << std::flush;
    auto status = launch_binary(program, args, ctx.stop_token());
    if (!status) return status;
    if (*status == 0) ctx.out << row->display_name << " launched successfully.\n";
    return status;
  };
  if (const auto* bundle = std::get_if<registry::AppBundle>(&row->launch)) {
    // The path may be the bundle itself or the folder that holds it: "/Applications/X.app" is used
    // as it is, while "/Applications" gets the row's bundle name appended.
    const fs::path path = install_path->extension() == ".app" ? *install_path : *install_path / bundle->bundle;
    // Off macOS the tool manager installs the tool's own program (the
    // hub's AppImage on Linux) in place of the bundle: that is started.
    if (!exists_any(path) && ctx.host_kind() != utils::platform::HostPlatform::MacOS) {
      std::optional<fs::path> program;
      if (downloaded && !downloaded->empty()) {
        // filename() drops any folder part of the recorded name, so "a/b.AppImage" is looked up as
        // "b.AppImage" directly in the install folder.
        const fs::path candidate = *install_path / fs::path(*downloaded).filename();
        if (exists_any(candidate)) program = candidate;
      }
      // The recorded file comes first because find_executable may return any executable that lies
      // beside it.
      if (!program) program = find_executable(*install_path);
      if (program) {
        ctx.out << "Launching " << row->display_name << "...\n" << std::flush;
        if (auto started = launch_detached(*program, args); !started) return unexpected(started.error());
        ctx.out << row->display_name << " launched successfully.\n";
        return 0;
      }
    }
    // Reached on macOS, and elsewhere when the bundle exists or no program was found in its place.
    if (!exists_any(path)) {
      return unexpected(Error("App bundle not found at " + path.string() + "." + reinstall_hint(name)));
    }
    if (auto opened = open_bundle(*row, path, args, ctx); !opened) return unexpected(opened.error());
    return 0;
  }
  if (const auto* binary = std::get_if<registry::PlatformBinary>(&row->launch)) {
    // An unknown host is mapped to end(), so it shares the error of a host without an entry; the
    // message then names the platform "unknown".
    auto it = ctx.host ? binary->paths.find(*ctx.host) : binary->paths.end();
    if (it == binary->paths.end()) {
      return unexpected(
          Error("'" + row->display_name + "' does not have a launchable binary for " + ctx.platform_text()));
    }
    // The entry is meant to be relative to the install folder: with operator/, an absolute one
    // would replace the folder altogether.
    const fs::path program = *install_path / it->second;
    if (!exists_any(program))
      return unexpected(Error("Binary not found at " + program.string() + "." + reinstall_hint(name)));
    return run_program(program);
  }
  if (const auto* script = std::get_if<registry::Script>(&row->launch)) {
    // This row runs no script from the folder. Of the arguments, only the name that
    // parse_dorq_name_arg finds is handed on, though the install folder must still have passed the
    // check above.
    if (script->name == "dorq") {
      ctx.out << "Launching " << row->display_name << " via dorq subsystem...\n" << std::flush;
      auto started = core::dorq::emulator::start(core::settings_or_defaults(ctx.context), parse_dorq_name_arg(args),
                                                    ctx.stop_token());
      if (!started) return unexpected(started.error());
      ctx.out << started->message << "\n";
      return 0;
    }
    const fs::path program = *install_path / "start_emulator.sh";
    if (!exists_any(program)) {
      return unexpected(Error("Launch script not found at " + program.string() + "." + reinstall_hint(name)));
    }
    return run_program(program);
  }
  // A bundle is preferred to a loose executable in the same folder, so this order must stay.
  if (auto bundle = find_app_bundle(*install_path)) {
    if (auto opened = open_bundle(*row, *bundle, args, ctx); !opened) return unexpected(opened.error());
    return 0;
  }
  // A program found in the folder is started and left running.
  if (auto exe = find_executable(*install_path)) {
    ctx.out << "Launching " << row->display_name << "...\n" << std::flush;
    if (auto started = launch_detached(*exe, args); !started) return unexpected(started.error());
    ctx.out << row->display_name << " launched successfully.\n";
    return 0;
  }
  return unexpected(Error("No launchable binary found in " + install_path->string() + "." + reinstall_hint(name)));
}

}  // namespace qlix_lib::commands::tools
