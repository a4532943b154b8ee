// The `unity` group's command line and its flows.
#include "commands/unity/unity.h"

#include <limits>
#include <ostream>

#include "commands/options.h"
#include "utils/log.h"
#include "utils/text.h"

namespace qlix_lib::commands::unity {
namespace fs = std::filesystem;
namespace cu = core::unity;

namespace {

std::shared_ptr<spdlog::logger> log() { return qlix_lib::log::logger("qlix::commands::unity"); }

// Stands in for a missing location or project path in the output.
constexpr const char* kDash = "\xE2\x80\x94";  // U+2014
constexpr const char* kModulesList =
    "Available modules: android, android-sdk-ndk-tools, android-open-jdk, ios, appletv, linux, linux-mono, "
    "linux-il2cpp, mac-il2cpp, windows-mono, webgl, documentation, visualstudio, vuforia-ar";

// The separator goes before each item except the first, so an empty list gives "" and a single
// item has no separator.
std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// The whole text is built before anything is written, so a formatting error leaves `out`
// untouched.
template <typename T>
Expected<void> print_list(const std::vector<T>& records, OutputFormat format, std::ostream& out) {
  auto text = utils::output::format_list(records, format);
  if (!text) return unexpected(Error(text.error().message()));
  out << *text << "\n";
  return {};
}

// Rule E1/E2/E3: the error's message alone, no cause.
Error standalone(const cu::UnityError& e) { return Error(e.message()); }

// Both fields are bound by reference and written during parsing, so they must live as long as
// `sub`; the callers pass fields of the record stored in it. `long_first` is the help sentence
// placed above the module list.
void add_modules_options(CLI::App& sub, std::vector<std::string>& modules, bool& child_modules,
                         const char* long_first) {
  // Each -m takes a single word, so it cannot swallow the version argument that follows. Repeats
  // add up and commas split: `-m ios,webgl -m android` gives three modules.
  sub.add_option("-m,--modules", modules)
      ->description(std::string(long_first) + "\n\n" + kModulesList)
      ->type_name("MODULES")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->delimiter(',');
  add_switch(sub, "--cm", child_modules, "Include child modules (sub-dependencies of selected modules)");
}

void add_json(CLI::App& sub, bool& json) { add_switch(sub, "--json", json, "Output as JSON"); }

// Adds subcommand `name` of `editors`, filling an `Args` as it is parsed.
template <typename Args>
std::pair<CLI::App&, Args&> add_editors_command(CLI::App& editors, std::string name, std::string about) {
  // The record starts as a default `Args` wrapped in the group's variant, so a subcommand given no
  // options already carries its complete value.
  auto& sub = add_record_command(editors, std::move(name), std::move(about),
                                 UnityArgs{EditorsArgs{EditorsCommand(Args{})}});
  // Returns a reference into the stored record, and the options write through it. It stays valid
  // only while the subcommand lives and its record keeps this alternative.
  return {sub, std::get<Args>(*std::get<EditorsArgs>(sub.record.command).command)};
}

// The same for a subcommand of `projects`.
template <typename Args>
std::pair<CLI::App&, Args&> add_projects_command(CLI::App& projects, std::string name, std::string about) {
  auto& sub = add_record_command(projects, std::move(name), std::move(about),
                                 UnityArgs{ProjectsArgs{ProjectsCommand(Args{})}});
  // As above, both `std::get` calls succeed because the record was just built with exactly these
  // alternatives.
  return {sub, std::get<Args>(*std::get<ProjectsArgs>(sub.record.command).command)};
}

// A project path argument: absent when not given.
CLI::Option* add_path(CLI::App& sub, std::optional<fs::path>& field, const char* name, const char* help) {
  // The string has to be const: CLI11 then takes it as the description, whereas a non-const string
  // would be bound as the variable to fill.
  const std::string text = help;
  // The callback runs only for a value that was given, so an omitted argument leaves the field
  // empty. `field` is captured by reference and must outlive the parse.
  return sub.add_option(name, text)->each([&field](const std::string& value) { field = fs::path(value); });
}

}  // namespace

// ---- records ----

std::vector<std::string> EditorInfo::row() const { return {version, location.value_or(kDash)}; }
// Leaves `location` out when it is unknown, where the table row shows a dash instead.
nlohmann::ordered_json EditorInfo::to_json() const {
  nlohmann::ordered_json j{{"version", version}};
  if (location) j["location"] = *location;
  return j;
}

UnityStatusInfo UnityStatusInfo::from_process(const cu::UnityProcess& p) {
  UnityStatusInfo info;
  info.pid = p.pid;
  info.project_path = p.project_path ? utils::lossy_utf8(p.project_path->string()) : kDash;
  info.editor_version = p.editor_version.value_or("unknown");
  return info;
}
std::vector<std::string> UnityStatusInfo::row() const { return {std::to_string(pid), project_path, editor_version}; }
std::string UnityStatusInfo::plain_row() const {
  return std::to_string(pid) + "\t" + project_path + "\t" + editor_version;
}
nlohmann::ordered_json UnityStatusInfo::to_json() const {
  return {{"pid", pid}, {"project_path", project_path}, {"editor_version", editor_version}};
}

// Tries three shapes in order: version before a comma, version before ` installed at `, and a bare
// line starting with a digit. A shape whose version part is empty falls through to the next, and a
// line matching none, such as a heading, is no record.
std::optional<EditorInfo> parse_editor_output(std::string_view raw) {
  const std::string_view line = utils::trim(raw);
  if (line.empty()) return std::nullopt;
  if (const size_t comma = line.find(','); comma != std::string_view::npos) {
    const std::string_view version = utils::trim(line.substr(0, comma));
    const std::string_view rest = utils::trim(line.substr(comma + 1));
    if (!version.empty()) {
      EditorInfo e;
      e.version = std::string(version);
      // 12 is the length of `installed at`. Other text after the comma, such as `x64`, is dropped
      // and leaves the location absent.
      if (rest.starts_with("installed at")) e.location = std::string(utils::trim(rest.substr(12)));
      return e;
    }
  }
  // The spaces on both sides are part of the match, hence the 14 skipped below. In `6000.0.1f1
  // installed at /z` the phrase starts at 10, so the location begins at 24 and is `/z`.
  if (const size_t at = line.find(" installed at "); at != std::string_view::npos) {
    const std::string_view version = utils::trim(line.substr(0, at));
    if (!version.empty()) {
      EditorInfo e;
      e.version = std::string(version);
      e.location = std::string(utils::trim(line.substr(at + 14)));
      return e;
    }
  }
  // Reading the first character is valid because an empty line has already returned.
  if (line.front() >= '0' && line.front() <= '9') {
    EditorInfo e;
    e.version = std::string(line);
    return e;
  }
  return std::nullopt;
}

// ---- command line ----

void declare(CLI::App& cmd) {
  // The `unity` word alone is a usage error, unlike its two groups below.
  cmd.require_subcommand(1);
  // A group word alone ("qlix unity editors") lists.
  CLI::App& editors = add_record_command(cmd, "editors", "Manage Unity editors (list, install, releases, add-modules)",
                                         UnityArgs{EditorsArgs{}});
  // Zero subcommands is allowed: the group's own record then stands, with no inner command, and
  // execute() treats that as a list.
  editors.require_subcommand(0, 1);
  {
    auto [list, args] = add_editors_command<EditorsList>(editors, "list", "List installed Unity editors (default)");
    list.alias("ls");
    add_json(list, args.json);
  }
  {
    auto [releases, args] = add_editors_command<EditorsReleases>(editors, "releases",
                                                                 "List available editor releases from Unity Hub");
    add_json(releases, args.json);
  }
  {
    auto [install, args] = add_editors_command<InstallEditorArgs>(editors, "install",
                                                                  "Install a Unity Editor version via Unity Hub");
    install.add_option("version", args.version, "Unity Editor version to install (e.g., \"2022.3.20f1\")")
        ->type_name("VERSION")
        ->required();
    add_modules_options(install, args.modules, args.child_modules,
                        "Modules to install alongside the editor (comma-separated).");
  }
  {
    auto [add, args] = add_editors_command<AddModulesArgs>(
        editors, "add-modules", "Add build-support modules to an already-installed Unity Editor");
    add.add_option("version", args.version,
                   "Unity Editor version to add modules to (e.g., \"2022.3.20f1\").\n\nThe editor must already be "
                   "installed via `qlix unity editors install`.")
        ->type_name("VERSION")
        ->required();
    add_modules_options(add, args.modules, args.child_modules, "Modules to install (comma-separated).");
  }

  CLI::App& projects = add_record_command(cmd, "projects", "Manage Unity projects (open, close, status)",
                                          UnityArgs{ProjectsArgs{}});
  projects.require_subcommand(0, 1);
  {
    auto [plist, args] = add_projects_command<ProjectsList>(
        projects, "list", "List known Unity projects from Hub registry and/or directory scan (default)");
    plist.alias("ls");
    add_path(plist, args.search_path, "search_path",
             "Scan a specific directory for Unity projects (instead of reading Hub registry)")
        ->type_name("SEARCH_PATH");
    // The callback runs after this block has ended, so it captures a reference to the field inside
    // the stored record. Without the option it does not run, and the field keeps its default.
    std::size_t& depth = args.depth;
    plist.add_option("--depth", "Max directory scan depth when scanning a path (default: 3)")
        ->type_name("DEPTH")
        ->each([&depth](const std::string& d) {
          // A whole decimal number: "1.5", "-1" and "3x" are usage errors.
          auto value = utils::parse_u64(d);
          // The second test matters only where size_t is narrower than 64 bits; there the cast
          // below would cut off the high bits.
          if (!value || *value > std::numeric_limits<std::size_t>::max()) {
            // CLI11's own exception type is thrown so that a bad depth is reported the same way as
            // the library's other parse errors.
            throw CLI::ConversionError("invalid value '" + d + "' for '--depth <DEPTH>': invalid digit found in string");
          }
          depth = static_cast<std::size_t>(*value);
        });
    add_json(plist, args.json);
  }
  {
    auto [status, args] = add_projects_command<ProjectsStatus>(projects, "status",
                                                               "Show running Unity Editor instances");
    add_path(status, args.project_path, "project_path",
             "Check a specific project path (shows all instances if omitted)")
        ->type_name("PROJECT_PATH");
    add_json(status, args.json);
  }
  {
    auto [open, args] = add_projects_command<ProjectsOpen>(projects, "open",
                                                           "Open a Unity project in the correct editor version");
    // Like the depth above, the field is reached through a reference into the record because the
    // callback runs later, during parsing.
    fs::path& path = args.project_path;
    open.add_option("project_path", "Path to the Unity project directory")
        ->type_name("PROJECT_PATH")
        ->required()
        ->each([&path](const std::string& value) { path = fs::path(value); });
    add_switch(open, "--no-wait", args.no_wait, "Skip waiting for Unity Editor to start (by default, waits up to 30s)");
    add_json(open, args.json);
  }
  {
    auto [close, args] = add_projects_command<ProjectsClose>(projects, "close",
                                                             "Close running Unity Editor instance(s)");
    add_path(close, args.project_path, "project_path",
             "Close only the Unity instance for this project (closes all if omitted)")
        ->type_name("PROJECT_PATH");
    add_json(close, args.json);
  }
}

// Returns a copy of the chosen record, so the result does not depend on the command tree staying
// alive.
Expected<UnityArgs> from_matches(const CLI::App& cmd) {
  const UnityArgs* chosen = chosen_record<UnityArgs>(cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required but one was not provided"));
  return *chosen;
}

// ---- flows ----

Expected<void> cmd_editors(bool releases, bool json, OutputFormat format, std::ostream& out, std::stop_token stop) {
  // Lists installed editors or available releases: finds the Hub, runs it without a window, and
  // turns each output line into a record. Lines that parse_editor_output does not recognize are
  // left out.
  auto hub = cu::find_hub_binary();
  if (!hub) return unexpected(standalone(hub.error()));
  cu::UnityOperations ops(*hub, std::move(stop));
  auto text = ops.run_headless({"editors", releases ? "--releases" : "--installed"});
  // Keeps the Hub's failure as the cause beneath the general message, whereas a Hub that was not
  // found is reported by its message alone.
  if (!text) return unexpected(Error("Failed to run Unity Hub editors command", Error::from(text.error())));
  std::vector<EditorInfo> records;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    // A last line without a newline ends at the end of the text. `start` then becomes size + 1,
    // which ends the loop: for `a` and `b` split by a newline (size 3) it goes 0, 2, 4.
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    // Output with CRLF line ends would otherwise pass a carriage return on with the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = parse_editor_output(line)) records.push_back(std::move(*e));
    start = end + 1;
  }
  if (records.empty()) {
    out << (releases
                ? "No editor releases found."
                : "No editors installed. Use Unity Hub or `qlix unity editors releases` to see available versions.")
        << "\n";
    return {};
  }
  // The subcommand's own --json wins over the context's format; without it that format applies.
  return print_list(records, json ? OutputFormat::Json : format, out);
}

namespace {

// Serves both `install` and `add-modules`; `add_only` selects the Hub verb and the wording.
// Progress goes to `out` before the run and the success line only after it, so a failed run ends
// with the returned error.
Expected<void> install_flow(const std::string& version, const std::vector<std::string>& modules, bool child,
                            bool add_only, std::ostream& out, std::stop_token stop) {
  auto hub = cu::find_hub_binary();
  if (!hub) return unexpected(standalone(hub.error()));
  std::vector<std::string> args{add_only ? "install-modules" : "install", "-v", version};
  if (add_only || !modules.empty()) {
    args.push_back("-m");
    // The Hub gets the modules as one argument, `ios,webgl`; the version shown to the user has a
    // space after each comma.
    args.push_back(join(modules, ","));
  }
  if (child) args.push_back("--cm");
  out << (add_only ? "Adding modules to Unity Editor " : "Installing Unity Editor ") << version << "...\n";
  if (add_only || !modules.empty()) out << "  Modules: " << join(modules, ", ") << "\n";
  if (child) out << "  Including child modules\n";
  // Flushed so that the heading is not still waiting in the buffer when the Hub starts to run.
  out << "\n" << std::flush;
  auto ran = cu::UnityOperations(*hub, std::move(stop)).run_headless_streaming(args);
  if (!ran) {
    // For added modules the message also asks whether the editor is installed, because that
    // version has to be there already. The Hub's own error follows as the cause.
    const std::string msg = add_only ? "Failed to install modules. Is editor version " + version + " installed?"
                                     : "Failed to install Unity Editor";
    return unexpected(Error(msg, Error::from(ran.error())));
  }
  out << "\n"
      << (add_only ? "Modules installed successfully for Unity Editor " + version + "."
                   : "Unity Editor " + version + " installed successfully.")
      << "\n";
  return {};
}

// Resolves links once for all processes, which is_project_running relies on. Processes with no
// known project are skipped, as they can match nothing.
std::vector<fs::path> running_paths(const std::vector<cu::UnityProcess>& procs) {
  std::vector<fs::path> out;
  for (const auto& p : procs) {
    if (p.project_path) out.push_back(cu::canonical_or_same(*p.project_path));
  }
  return out;
}

// Takes projects from the Hub's files, or from a folder scan when a path is given; the two are not
// mixed. An empty result returns early with `[]` or a sentence, without looking up processes.
Expected<void> projects_list(const ProjectsList& c, OutputFormat f, std::ostream& out) {
  std::vector<ProjectListInfo> projects;
  if (!c.search_path) {
    log()->debug("Reading Unity Hub project registry");
    projects = read_hub_registry();
    if (projects.empty()) {
      if (f == OutputFormat::Json)
        out << "[]\n";
      else
        out << "No Unity projects found in Hub registry.\nTip: Open a project in Unity Hub first, or use `qlix unity "
               "projects list <path>` to scan a directory.\n";
      return {};
    }
  } else {
    const fs::path root = cu::canonical_or_same(*c.search_path);
    std::error_code ec;
    // Checked here because scan_recursive passes silently over a folder it cannot open, so a
    // mistyped path would look like an empty result.
    if (!fs::is_directory(root, ec)) return unexpected(Error("Not a directory: " + root.string()));
    log()->debug("Scanning directory for Unity projects path={} depth={}", root.string(), c.depth);
    scan_recursive(root, c.depth, 0, projects);
    if (projects.empty()) {
      out << (f == OutputFormat::Json ? "[]" : "No Unity projects found in the specified directory.") << "\n";
      return {};
    }
  }
  // The processes are read once for the whole list. The flags must be set before sorting, since
  // running projects come first.
  const auto running = running_paths(cu::get_unity_processes());
  for (auto& p : projects) p.running = is_project_running(p.path, running);
  sort_projects(projects);
  return print_list(projects, f, out);
}

// Without a path this lists every instance. With one it reports only on that project, and finding
// it not running is still a success.
Expected<void> projects_status(const ProjectsStatus& c, OutputFormat f, std::ostream& out) {
  const auto procs = cu::get_unity_processes();
  if (!c.project_path) {
    if (procs.empty()) {
      out << (f == OutputFormat::Json ? "[]" : "No Unity Editor instances running.") << "\n";
      return {};
    }
    std::vector<UnityStatusInfo> infos;
    for (const auto& p : procs) infos.push_back(UnityStatusInfo::from_process(p));
    return print_list(infos, f, out);
  }
  // Both sides are resolved and normalized the same way, so a link or an extra `./` in the
  // argument still matches.
  const fs::path target = cu::canonical_or_same(*c.project_path).lexically_normal();
  std::vector<UnityStatusInfo> selected;
  for (const auto& p : procs) {
    if (p.project_path && cu::canonical_or_same(*p.project_path).lexically_normal() == target) {
      selected.push_back(UnityStatusInfo::from_process(p));
    }
  }
  // For a single project the JSON is one object with a yes/no `running`, not the list of instances
  // that the text output prints. The path is echoed as the user gave it, not resolved.
  if (f == OutputFormat::Json) {
    nlohmann::ordered_json j{{"project_path", utils::lossy_utf8(c.project_path->string())},
                             {"running", !selected.empty()}};
    out << j.dump(2) << "\n";
    return {};
  }
  if (selected.empty()) {
    out << "Unity is not running for: " << c.project_path->string() << "\n";
    return {};
  }
  return print_list(selected, f, out);
}

Expected<void> projects_open(const ProjectsOpen& c, bool json, std::ostream& out, std::stop_token stop) {
  auto r = cu::open_project(c.project_path, !c.no_wait, std::move(stop));
  if (!r) {
    const auto k = r.error().kind();
    // Only these two kinds get the prefix that says what was attempted; the others are reported by
    // their message alone.
    if (k == cu::UnityError::Kind::Spawn || k == cu::UnityError::Kind::Io) {
      return unexpected(Error("Failed to open Unity project: " + r.error().message()));
    }
    return unexpected(standalone(r.error()));
  }
  if (json) {
    out << r->to_json().dump(2) << "\n";
    return {};
  }
  out << "Unity Editor launched successfully.\n"
      << "  PID:            " << r->pid << "\n"
      << "  Editor version: " << r->editor_version << "\n"
      << "  Project:        " << r->project_path << "\n"
      << "  Editor path:    " << r->editor_path << "\n";
  return {};
}

// With a path this closes one project and JSON gives an object. Without one it closes every
// instance and JSON gives an array, even for a single result.
Expected<void> projects_close(const ProjectsClose& c, bool json, std::ostream& out, std::stop_token stop) {
  if (c.project_path) {
    auto r = cu::close_project(*c.project_path, std::move(stop));
    if (!r) {
      // Only an I/O failure needs the added context; the other kinds are passed on as they are.
      if (r.error().kind() == cu::UnityError::Kind::Io) {
        return unexpected(Error("Failed to close Unity Editor: " + r.error().message()));
      }
      return unexpected(standalone(r.error()));
    }
    if (json)
      out << r->to_json().dump(2) << "\n";
    else
      out << "Closed Unity Editor " << (r->graceful ? "gracefully" : "forcefully (SIGKILL)") << " (PID " << r->pid
          << ") for project: " << r->project_path << "\n";
    return {};
  }
  // `stop` is still intact here: the other move lies in the branch above, which returns on every
  // path.
  const auto closed = cu::close_all_unity_projects(std::move(stop));
  if (!closed) return unexpected(standalone(closed.error()));
  const std::vector<cu::CloseProjectResult>& results = *closed;
  // Finding nothing to close counts as success when no project was named.
  if (results.empty()) {
    out << (json ? "[]" : "No Unity Editor instances running.") << "\n";
    return {};
  }
  if (json) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& r : results) arr.push_back(r.to_json());
    out << arr.dump(2) << "\n";
    return {};
  }
  out << "Closed " << results.size() << " Unity Editor instance(s):\n";
  for (const auto& r : results) {
    out << "  PID " << r.pid << " (" << (r.graceful ? "gracefully" : "forcefully") << ") \xE2\x80\x94 "
        << r.project_path << "\n";
  }
  return {};
}

}  // namespace

// Picks the flow for the parsed command and hands it the context's output, format and stop token.
// An editors group without a subcommand lists the installed editors.
Expected<void> execute(const UnityArgs& args, core::Context& context) {
  const OutputFormat format = context.format();
  std::ostream& out = context.out();
  if (const auto* e = std::get_if<EditorsArgs>(&args.command)) {
    if (!e->command) return cmd_editors(false, false, format, out, context.stop_token());
    return std::visit(
        [&](const auto& c) -> Expected<void> {
          using C = std::decay_t<decltype(c)>;
          // The last branch takes whatever is not named above it, here AddModulesArgs. A new
          // alternative with the same fields would compile and end up there, so give it a branch
          // of its own.
          if constexpr (std::is_same_v<C, EditorsList>)
            return cmd_editors(false, c.json, format, out, context.stop_token());
          else if constexpr (std::is_same_v<C, EditorsReleases>)
            return cmd_editors(true, c.json, format, out, context.stop_token());
          else if constexpr (std::is_same_v<C, InstallEditorArgs>)
            return install_flow(c.version, c.modules, c.child_modules, false, out, context.stop_token());
          else
            return install_flow(c.version, c.modules, c.child_modules, true, out, context.stop_token());
        },
        *e->command);
  }
  const auto& p = std::get<ProjectsArgs>(args.command);
  // Copied into a local because the default for a bare `projects` is a temporary, while the
  // visitor needs an object that lives through the whole call.
  const ProjectsCommand command = p.command.value_or(ProjectsCommand{ProjectsList{}});
  return std::visit(
      [&](const auto& c) -> Expected<void> {
        using C = std::decay_t<decltype(c)>;
        // The switch and the context's JSON mode count the same. Open and close need only this
        // flag, while list and status receive a full format because they can print tables or plain
        // lines as well.
        const bool json = c.json || format == OutputFormat::Json;
        if constexpr (std::is_same_v<C, ProjectsList>)
          return projects_list(c, json ? OutputFormat::Json : format, out);
        else if constexpr (std::is_same_v<C, ProjectsStatus>)
          return projects_status(c, json ? OutputFormat::Json : format, out);
        else if constexpr (std::is_same_v<C, ProjectsOpen>)
          return projects_open(c, json, out, context.stop_token());
        else
          return projects_close(c, json, out, context.stop_token());
      },
      command);
}

}  // namespace qlix_lib::commands::unity
