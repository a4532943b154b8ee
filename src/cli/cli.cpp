#include "cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <limits>

#include "banner.h"
#include "utils/platform.h"

namespace qlix_lib::cli {
namespace {

constexpr std::string_view kRootAbout = "qlix - CLI for Zelt Trelk device development";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// The global options as the root declares them; copies go into every
// subcommand before parsing.
struct GlobalOption {
  const char* names;
  const char* help;
  const char* value_name;  // nullptr for flags and counters
  bool counter;
};

constexpr GlobalOption kGlobalOptions[] = {
    {"-d,--device", "Target device ID (also reads QLIX_DEVICE env var)", "DEVICE", false},
    {"--format", "Output format (table, json, plain)", "FORMAT", false},
    {"--json", "Output in JSON format (shorthand for --format json)", nullptr, false},
    {"--markdown-help", "Print help in markdown format", nullptr, false},
    {"-v,--verbose", "Increase logging verbosity", nullptr, true},
    {"-q,--quiet", "Decrease logging verbosity", nullptr, true},
};

void add_global_options(CLI::App& app) {
  for (const GlobalOption& g : kGlobalOptions) {
    // A command's own option of the same long name (perf's -f/--format) wins.
    const std::string_view names(g.names);
    if (app.get_option_no_throw(std::string(names.substr(names.rfind(',') + 1))) != nullptr) continue;
    CLI::Option* opt = nullptr;
    if (g.value_name != nullptr) {
      opt = app.add_option(g.names, g.help)->type_name(g.value_name);
      if (std::string_view(g.names) == "--format") {
        opt->default_str("table");
        opt->check(CLI::Validator(
            [](std::string& text) -> std::string {
              auto parsed = utils::output::parse_output_format(text);
              return parsed ? std::string() : parsed.error().message();
            },
            "", "output format"));
      }
    } else {
      const std::string help = g.help;
      opt = app.add_flag(g.names, help);
      if (g.counter) opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
  }
}

bool is_help_command(const CLI::App* app) { return app->get_name() == "help"; }

// Subcommands of `app` other than the `help` entry.
std::vector<CLI::App*> real_subcommands(CLI::App& app) {
  std::vector<CLI::App*> out;
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    if (!is_help_command(sub)) out.push_back(sub);
  }
  return out;
}

void prepare(CLI::App& app, bool is_root) {
  std::vector<CLI::App*> subs = real_subcommands(app);
  if (!is_root) add_global_options(app);
  for (CLI::App* sub : subs) prepare(*sub, false);
  if (!subs.empty()) {
    // Answered before parsing (answer_help_command); declared so that it
    // shows in the help.
    CLI::App* help = app.add_subcommand("help", std::string(kHelpCommandAbout));
    help->allow_extras();
  }
}

// The chain of selected commands from the root down to the deepest one.
std::vector<CLI::App*> selected_chain(CLI::App& root) {
  std::vector<CLI::App*> chain{&root};
  for (;;) {
    std::vector<CLI::App*> subs = chain.back()->get_subcommands();
    if (subs.empty()) break;
    chain.push_back(subs.front());
  }
  return chain;
}

// "qlix device list": the words from the root down to `app`.
std::string command_path(const CLI::App& app) {
  std::vector<const CLI::App*> path;
  for (const CLI::App* a = &app; a != nullptr; a = a->get_parent()) path.push_back(a);
  std::string out;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!out.empty()) out += " ";
    out += (*it)->get_name();
  }
  return out;
}

std::string usage_of(const CLI::App& app) {
  static const CLI::Formatter plain;
  return plain.make_usage(&app, command_path(app));
}

int usage_error(const CLI::App& app, const std::string& what) {
  std::cerr << "error: " << what << "\n\n" << usage_of(app) << "\nFor more information, try '--help'.\n";
  return 2;
}

// Finds the subcommand named `word` (or one of its aliases) under `app`.
CLI::App* find_sub(CLI::App& app, const std::string& word) {
  for (CLI::App* sub : real_subcommands(app)) {
    if (sub->check_name(word)) return sub;
  }
  return nullptr;
}

bool takes_value(const std::string& a) { return a == "-d" || a == "--device" || a == "--format"; }

// `help` followed by a command path prints that command's help. The words
// after it are names, not commands to run, so they are resolved here before
// the parser sees them.
std::optional<int> answer_help_command(CLI::App& root, const std::vector<std::string>& args) {
  CLI::App* current = &root;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::nullopt;
    if (a.size() > 1 && a[0] == '-') {
      if (takes_value(a)) ++i;
      continue;
    }
    if (a == "help" && !real_subcommands(*current).empty()) {
      CLI::App* target = current;
      for (size_t j = i + 1; j < args.size(); ++j) {
        if (args[j].size() > 1 && args[j][0] == '-') continue;
        CLI::App* next = find_sub(*target, args[j]);
        if (next == nullptr) return usage_error(*target, "unrecognized subcommand '" + args[j] + "'");
        target = next;
      }
      std::cout << target->get_formatter()->make_help(target, command_path(*target), CLI::AppFormatMode::Normal);
      return 0;
    }
    CLI::App* next = find_sub(*current, a);
    if (next == nullptr) return std::nullopt;
    current = next;
  }
  return std::nullopt;
}

class QlixFormatter : public CLI::Formatter {
 public:
  std::string banner;
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::string text = CLI::Formatter::make_help(app, std::move(name), mode);
    if (app->get_parent() == nullptr && !banner.empty()) {
      std::string b = isatty(STDOUT_FILENO) ? banner : banner::strip_ansi(banner);
      return b + "\n\n" + text;
    }
    return text;
  }
};

std::optional<Cli> extract(CLI::App& root, int& exit_code) {
  std::vector<CLI::App*> chain = selected_chain(root);
  Cli cli;
  std::optional<std::string> format_text;
  unsigned verbose = 0, quiet = 0;
  for (CLI::App* app : chain) {
    if (app != &root && (is_help_command(app))) break;
    if (CLI::Option* o = app->get_option_no_throw("--device"); o && o->count() > 0) cli.device = o->as<std::string>();
    if (CLI::Option* o = app->get_option_no_throw("--format"); o && o->count() > 0) format_text = o->as<std::string>();
    if (CLI::Option* o = app->get_option_no_throw("--json"); o && o->count() > 0) cli.json = true;
    if (CLI::Option* o = app->get_option_no_throw("--markdown-help"); o && o->count() > 0) cli.markdown_help = true;
    if (CLI::Option* o = app->get_option_no_throw("--verbose")) verbose += static_cast<unsigned>(o->count());
    if (CLI::Option* o = app->get_option_no_throw("--quiet")) quiet += static_cast<unsigned>(o->count());
  }
  if (verbose > 0 && quiet > 0) {
    exit_code = usage_error(*chain.back(), "--quiet excludes --verbose");
    return std::nullopt;
  }
  cli.verbose = static_cast<std::uint8_t>(std::min(verbose, 255u));
  cli.quiet = static_cast<std::uint8_t>(std::min(quiet, 255u));
  if (format_text) cli.format = *utils::output::parse_output_format(*format_text);
  if (!cli.device) cli.device = utils::platform::env_var("QLIX_DEVICE");

  if (chain.size() > 1) {
    CLI::App* top = chain[1];
    Commands cmd;
    cmd.name = top->get_name();
    for (size_t i = 2; i < chain.size(); ++i) cmd.path.push_back(chain[i]->get_name());
    if (const CommandRegistration* reg = find_registration(cmd.name); reg && reg->from_matches) {
      auto payload = reg->from_matches(*top);
      if (!payload) {
        exit_code = usage_error(*chain.back(), payload.error().message());
        return std::nullopt;
      }
      cmd.payload = std::move(*payload);
    }
    cli.command = std::move(cmd);
  }
  return cli;
}

}  // namespace

bool Commands::has_subcommand(std::string_view name) {
  const auto& rows = command_rows();
  return std::any_of(rows.begin(), rows.end(), [&](const CommandRow& r) { return r.name == name; });
}

const std::vector<CommandRow>& command_rows() {
  static const std::vector<CommandRow> rows = {
      {"adb", "Low-level ADB-compatible commands (devices, shell, logcat, etc.)", false, "", true},
      {"app", "Manage applications on the device (install, uninstall, launch, etc.)", false, "", true},
      {"asset", "Search Zelt's 3D asset library for models", false, "", false},
      {"audio", "Device audio volume and mute control", false, "", true},
      {"capture", "Capture screenshots and screen recordings from the device", false, "", true},
      {"casting", "Start or stop headset casting via Quorvel", false, "cast", false},
      {"config", "Manage qlix configuration settings", false, "", true},
      {"device", "Manage connected Zelt Trelk devices (list, info, connect, battery, etc.)", false, "", true},
      {"docs", "Search and fetch Zelt Trelk developer documentation", false, "", false},
      {"files", "Manage files on the device (ls, push, pull, rm, mkdir)", false, "", true},
      {"input", "Send input events to the device (keyevents, etc.)", false, "", true},
      {"log", "View device logs (shortcut for `adb logcat`)", false, "", false},
      {"mcp", "MCP server for AI assistant integration", false, "", false},
      {"perf", "Performance analysis and Perfetto trace tools", false, "", false},
      {"self-update", "Update qlix (use your package manager)", true, "", false},
      {"shell", "Run a shell command on the device (shortcut for `adb shell`)", false, "", false},
      {"dorq", "Manage the Orvex emulator (download, start, status)", false, "", false},
      {"tools", "Manage developer tools (install, update, list Orvex, etc.)", false, "", true},
      {"ui", "UI automation commands (dump hierarchy, tap elements, etc.)", false, "", true},
      {"unity", "Unity Hub editor management (list installed editors, available releases)", false, "", false},
      {"window", "Multi-window management (list windows, show focus)", false, "", true},
      {"auth", "Manage authentication (hidden)", true, "", false},
      {"telemetry", "Manage telemetry consent settings (hidden)", true, "", false},
      {"xxzoptra", "Zoptra integration (hidden)", true, "", false},
      {"xxvscode", "VS Code extension integration (hidden)", true, "", false},
      {"completions", "Generate shell completions", true, "", false},
  };
  return rows;
}

std::unique_ptr<CLI::App> Cli::command_tree() {
  auto root = std::make_unique<CLI::App>(std::string(kRootAbout), "qlix");
  root->formatter(std::make_shared<QlixFormatter>());
  add_global_options(*root);
  for (const CommandRow& row : command_rows()) {
    const CommandRegistration* reg = find_registration(row.name);
    if (reg == nullptr) continue;
    CLI::App* sub = root->add_subcommand(std::string(row.name), std::string(row.about));
    if (row.hidden) sub->group("");
    if (!row.alias.empty()) sub->alias(std::string(row.alias));
    if (row.group) sub->require_subcommand(1);
    if (reg->declare) reg->declare(*sub);
  }
  return root;
}

void prepare_for_parsing(CLI::App& root) { prepare(root, true); }

void attach_banner(CLI::App& root, std::string banner) {
  auto formatter = std::dynamic_pointer_cast<QlixFormatter>(root.get_formatter());
  if (!formatter) {
    formatter = std::make_shared<QlixFormatter>();
    root.formatter(formatter);
  }
  formatter->banner = std::move(banner);
}

std::vector<std::string> protect_shell_words(const std::vector<std::string>& args) {
  // Walk the root's options to the first command word; when it is `shell`,
  // skip the shell command's own options and put "--" before its first word.
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return args;
    if (!a.empty() && a[0] == '-') {
      if (takes_value(a)) ++i;
      continue;
    }
    break;
  }
  if (i >= args.size() || args[i] != "shell") return args;
  size_t j = i + 1;
  for (; j < args.size(); ++j) {
    const std::string& a = args[j];
    if (a == "--") return args;
    if (a.size() > 1 && a[0] == '-') {
      if (takes_value(a)) ++j;
      continue;
    }
    break;
  }
  if (j >= args.size()) return args;
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(j));
  out.emplace_back("--");
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(j), args.end());
  return out;
}

ParseOutcome parse_command_line(CLI::App& root, const std::vector<std::string>& args) {
  ParseOutcome outcome;
  if (std::optional<int> code = answer_help_command(root, args)) {
    outcome.exit_code = *code;
    return outcome;
  }
  std::vector<std::string> words = find_sub(root, "shell") ? protect_shell_words(args) : args;
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << root.help();
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << root.help("", CLI::AppFormatMode::All);
    return outcome;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return outcome;
  } catch (const CLI::ParseError& e) {
    std::vector<CLI::App*> chain = selected_chain(root);
    CLI::App* leaf = chain.back();
    if (leaf->get_require_subcommand_min() > 0 && leaf->get_subcommands().empty()) {
      // A group given without its subcommand: its help, as an error.
      std::cerr << root.help();
      outcome.exit_code = 2;
      return outcome;
    }
    outcome.exit_code = usage_error(*leaf, e.what());
    return outcome;
  }

  int code = 0;
  outcome.cli = extract(root, code);
  if (!outcome.cli) outcome.exit_code = code;
  return outcome;
}

// --- commands without a group of their own ---

void declare_log_args(CLI::App& log) {
  log.add_option("-n,--lines", "Number of recent lines to show")
      ->type_name("LINES")
      ->default_str("100")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{std::numeric_limits<std::uint32_t>::max()}))
      ->group("Log");
  log.add_option("-t,--tag", "Filter by tag")->type_name("TAG")->group("Log");
  log.add_option("-l,--level", "Minimum log level (V, D, I, W, E, F)")->type_name("LEVEL")->group("Log");
  const std::string clear_help = "Clear the log buffer before reading";
  log.add_flag("-c,--clear", clear_help)->group("Log");
}

LogArgs log_args_from_matches(const CLI::App& log) {
  LogArgs args;
  if (auto* o = log.get_option_no_throw("--lines"); o && o->count() > 0) args.lines = o->as<std::uint32_t>();
  if (auto* o = log.get_option_no_throw("--tag"); o && o->count() > 0) args.tag = o->as<std::string>();
  if (auto* o = log.get_option_no_throw("--level"); o && o->count() > 0) args.level = o->as<std::string>();
  if (auto* o = log.get_option_no_throw("--clear")) args.clear = o->count() > 0;
  return args;
}

void declare_shell_args(CLI::App& shell) {
  shell.add_option("commands", "Command and arguments to run (interactive shell if omitted)")
      ->type_name("COMMANDS")
      ->expected(0, -1)
      ->allow_extra_args()
      ->group("Shell");
}

ShellArgs shell_args_from_matches(const CLI::App& shell) {
  ShellArgs args;
  if (auto* o = shell.get_option_no_throw("commands"); o && o->count() > 0) args.commands = o->as<std::vector<std::string>>();
  return args;
}

void declare_completions_args(CLI::App& completions) {
  completions.add_option("shell", "Shell type to generate completions for")
      ->type_name("SHELL")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish", "powershell", "elvish"}))
      ->group("Completions");
}

CompletionsArgs completions_args_from_matches(const CLI::App& completions) {
  CompletionsArgs args;
  const std::string word = completions.get_option("shell")->as<std::string>();
  for (ShellType t : {ShellType::Bash, ShellType::Zsh, ShellType::Fish, ShellType::PowerShell, ShellType::Elvish}) {
    if (shell_type_name(t) == word) args.shell = t;
  }
  return args;
}

}  // namespace qlix_lib::cli
