#include "cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "banner.h"
#include "commands/adb/adb.h"
#include "commands/options.h"
#include "utils/json_mode.h"
#include "utils/platform.h"

namespace qlix_lib::cli {
namespace {

constexpr std::string_view kRootAbout = "qlix - CLI for Zelt Trelk device development";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// The root of a tree built here: the parse record that its global options
// (and their copies in every subcommand) fill as they are read.
class RootCommand final : public CLI::App {
 public:
  using CLI::App::App;
  Cli parsed;
  // When set, the one subcommand of the tree's one group that the command
  // line can reach: only it gets the global options and a help entry.
  const CLI::App* only_reached = nullptr;
  // When set, that group: the line has no word between its word and the
  // subcommand's, so it reads no option and gets no global ones.
  const CLI::App* reads_no_option = nullptr;
};

// A command made without a parent, so without the help option a parent
// hands down: one that the root's help lists and nothing else reads.
class NamedCommand final : public CLI::App {
 public:
  NamedCommand(std::string about, std::string name) : CLI::App(std::move(about), std::move(name), nullptr) {}
};

RootCommand* root_of(CLI::App& app) {
  CLI::App* top = &app;
  while (top->get_parent() != nullptr) top = top->get_parent();
  return dynamic_cast<RootCommand*>(top);
}

Cli* record_of(CLI::App& app) {
  RootCommand* root = root_of(app);
  return root != nullptr ? &root->parsed : nullptr;
}

void count_up(std::uint8_t& counter) {
  if (counter < 255) ++counter;
}

// The global options, each declared once: its names, its help, its value
// (none for a switch or counter) and the field of the parse record it
// fills. Copies go into every subcommand before parsing; the root's options
// are read first and a subcommand's after them, so the deepest value wins
// and the counters add up along the command path.
struct GlobalOption {
  const char* names;
  const char* help;
  const char* value_name;  // nullptr for switches and counters
  // Called with the value, or once each time a switch or counter is given.
  void (*store)(Cli&, const std::string&);
  bool counter;
  bool format_checked;  // the value must name an output format
  bool whole_tree;      // answered from the whole tree, wherever it is given
};

constexpr GlobalOption kGlobalOptions[] = {
    {"-d,--device", "Target device ID (also reads QLIX_DEVICE env var)", "DEVICE",
     [](Cli& c, const std::string& v) { c.device = v; }, false, false, false},
    {"--format", "Output format (table, json, plain)", "FORMAT",
     [](Cli& c, const std::string& v) {
       if (auto parsed = utils::output::parse_output_format(v)) c.format = *parsed;
     },
     false, true, false},
    {"--json", "Output in JSON format (shorthand for --format json)", nullptr,
     [](Cli& c, const std::string&) { c.json = true; }, false, false, false},
    {"--markdown-help", "Print help in markdown format", nullptr,
     [](Cli& c, const std::string&) { c.markdown_help = true; }, false, false, true},
    {"-v,--verbose", "Increase logging verbosity", nullptr, [](Cli& c, const std::string&) { count_up(c.verbose); },
     true, false, false},
    {"-q,--quiet", "Decrease logging verbosity", nullptr, [](Cli& c, const std::string&) { count_up(c.quiet); }, true,
     false, false},
};

// Calls `fn` with each name of `names` ("-d,--device": "-d", "--device").
template <typename F>
void for_each_name(std::string_view names, F&& fn) {
  while (!names.empty()) {
    const size_t comma = names.find(',');
    fn(names.substr(0, comma));
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
  }
}

const GlobalOption* global_option_named(std::string_view word) {
  for (const GlobalOption& g : kGlobalOptions) {
    bool found = false;
    for_each_name(g.names, [&](std::string_view name) { found = found || name == word; });
    if (found) return &g;
  }
  return nullptr;
}

void add_global_options(CLI::App& app) {
  Cli* record = record_of(app);
  for (const GlobalOption& g : kGlobalOptions) {
    // A command's own option of the same name wins ("telemetry log-event -d").
    bool taken = false;
    for_each_name(g.names, [&](std::string_view name) {
      taken = taken || app.get_option_no_throw(std::string(name)) != nullptr;
    });
    if (taken) continue;
    CLI::Option* opt = nullptr;
    if (g.value_name != nullptr) {
      opt = app.add_option(g.names, g.help)->type_name(g.value_name);
      if (g.format_checked) {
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
    if (record != nullptr) {
      auto store = g.store;
      opt->each([record, store](const std::string& value) { store(*record, value); });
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

// `only`: when set, the one subcommand of `app` that parsing can reach; the
// others stay as declared (nothing of them is parsed or shown but their
// names and descriptions). `only_below`: the same for the level below.
void prepare(CLI::App& app, bool is_root, bool shallow, const CLI::App* only = nullptr,
             const CLI::App* only_below = nullptr) {
  std::vector<CLI::App*> subs = real_subcommands(app);
  if (!is_root) {
    const RootCommand* root = root_of(app);
    if (root == nullptr || root->reads_no_option != &app) add_global_options(app);
  }
  // The root's help shows nothing of a command but its name and description.
  if (!shallow) {
    for (CLI::App* sub : subs) {
      if (only == nullptr || sub == only) prepare(*sub, false, false, only_below);
    }
  }
  if (!subs.empty()) {
    // Answered before parsing (answer_help_command); declared so that it
    // shows in the help.
    CLI::App* help = app.add_subcommand("help", std::string(kHelpCommandAbout));
    help->allow_extras();
    // Listed even under a hidden command, whose group it would inherit.
    help->group("Subcommands");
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

// The words no command of `chain` took, in the order they were given (the
// parser's own message lists them backwards).
std::vector<std::string> unexpected_words(const std::vector<CLI::App*>& chain) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->remaining_size(false) > 0) return (*it)->remaining(false);
  }
  return {};
}

std::optional<std::string> unexpected_message(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  std::string out = words.size() > 1 ? "The following arguments were not expected:"
                                     : "The following argument was not expected:";
  for (const std::string& w : words) out += " " + w;
  return out;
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

// A global option that takes the next word as its value.
bool takes_value(const std::string& a) {
  const GlobalOption* g = global_option_named(a);
  return g != nullptr && g->value_name != nullptr;
}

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

// The help texts: the banner before the root's, and an option's "Needs:"
// and "Excludes:" lists in the order the command declares those options
// (the parser keeps them ordered by address, which would make the text
// depend on the heap). Help is written from one thread at a time.
class QlixFormatter : public CLI::Formatter {
 public:
  // Made when the root's help is written, the only text that shows it.
  std::function<std::string()> banner;
  // The tree holds the top-level commands without their own subcommands and
  // options: it is built for the root's help alone.
  bool shallow_tree = false;
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    const CurrentApp current(*this, app);
    std::string text = CLI::Formatter::make_help(app, std::move(name), mode);
    if (app->get_parent() == nullptr && banner) {
      const std::string made = banner();
      if (made.empty()) return text;
      std::string b = isatty(STDOUT_FILENO) ? made : banner::strip_ansi(made);
      return b + "\n\n" + text;
    }
    return text;
  }

  // A command's line in its parent's list, without its aliases: an alias is
  // a second spelling that is listed nowhere.
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(false), sub->get_description(), column_width_);
    return out.str();
  }

  // A top-level command's own help opens with its long description when it
  // has one.
  std::string make_description(const CLI::App* app) const override {
    const CLI::App* parent = app->get_parent();
    if (parent != nullptr && parent->get_parent() == nullptr) {
      const CommandRegistration* reg = find_registration(app->get_name());
      if (reg != nullptr && !reg->long_about.empty()) return std::string(reg->long_about) + "\n";
    }
    return CLI::Formatter::make_description(app);
  }

  std::string make_expanded(const CLI::App* sub) const override {
    const CurrentApp current(*this, sub);
    return CLI::Formatter::make_expanded(sub);
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    if (current_ == nullptr || !opt->get_option_text().empty() ||
        (opt->get_needs().size() < 2 && opt->get_excludes().size() < 2)) {
      return CLI::Formatter::make_option_opts(opt);
    }
    // As the base class writes it, with the two lists in declaration order.
    std::string out;
    if (opt->get_type_size() != 0) {
      if (!opt->get_type_name().empty()) out += " " + get_label(opt->get_type_name());
      if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
      if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) {
        out += " ...";
      } else if (opt->get_expected_min() > 1) {
        out += " x " + std::to_string(opt->get_expected());
      }
      if (opt->get_required()) out += " " + get_label("REQUIRED");
    }
    if (!opt->get_envname().empty()) out += " (" + get_label("Env") + ":" + opt->get_envname() + ")";
    if (!opt->get_needs().empty()) out += " " + get_label("Needs") + ":" + names_in_order(opt->get_needs());
    if (!opt->get_excludes().empty()) out += " " + get_label("Excludes") + ":" + names_in_order(opt->get_excludes());
    return out;
  }

 private:
  // The command whose help is being written, for the order of its options.
  class CurrentApp {
   public:
    CurrentApp(const QlixFormatter& f, const CLI::App* app) : f_(f), saved_(f.current_) { f_.current_ = app; }
    ~CurrentApp() { f_.current_ = saved_; }
    CurrentApp(const CurrentApp&) = delete;
    CurrentApp& operator=(const CurrentApp&) = delete;

   private:
    const QlixFormatter& f_;
    const CLI::App* saved_;
  };

  // " --a --b": the names of `options`, those of the current command in its
  // order, any others after them as the parser keeps them.
  std::string names_in_order(const std::set<CLI::Option*>& options) const {
    std::vector<const CLI::Option*> ordered(options.begin(), options.end());
    const std::vector<const CLI::Option*> declared = current_->get_options();
    auto position = [&](const CLI::Option* o) {
      return static_cast<size_t>(std::find(declared.begin(), declared.end(), o) - declared.begin());
    };
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const CLI::Option* a, const CLI::Option* b) { return position(a) < position(b); });
    std::string out;
    for (const CLI::Option* o : ordered) out += " " + o->get_name();
    return out;
  }

  mutable const CLI::App* current_ = nullptr;
};

std::optional<std::string> refuses_json(const Commands& cmd) {
  std::vector<std::string_view> words{cmd.name};
  words.insert(words.end(), cmd.path.begin(), cmd.path.end());
  // The commands that have no JSON output (utils/json_mode.h).
  if (const std::optional<std::string_view> entry = utils::json_mode::command_without_json(words)) {
    return std::string(*entry);
  }
  return std::nullopt;
}

std::optional<Cli> extract(CLI::App& root, int& exit_code) {
  std::vector<CLI::App*> chain = selected_chain(root);
  const Cli* record = record_of(root);
  Cli cli = record != nullptr ? *record : Cli{};
  if (cli.verbose > 0 && cli.quiet > 0) {
    exit_code = usage_error(*chain.back(), "--quiet excludes --verbose");
    return std::nullopt;
  }
  // An empty serial names no device, from the option or the variable (as
  // an empty ANDROID_SERIAL does): `export QLIX_DEVICE=` clears the choice.
  if (!cli.device || cli.device->empty()) {
    std::optional<std::string> env = utils::platform::env_var("QLIX_DEVICE");
    cli.device = env && !env->empty() ? std::move(env) : std::nullopt;
  }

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
    if (cli.effective_format() == OutputFormat::Json) {
      if (const std::optional<std::string> path = refuses_json(cmd)) {
        exit_code = usage_error(*chain.back(), "'" + *path + "' has no JSON output; leave out --json and --format json");
        return std::nullopt;
      }
    }
    cli.command = std::move(cmd);
  }
  return cli;
}

}  // namespace

bool Commands::has_subcommand(std::string_view name) { return find_registration(name) != nullptr; }

namespace {

// What of the tree to build: every registered top-level command, or only
// the one `only` names (none at all for an empty name); with `shallow`, the
// top-level commands without their own subcommands and options (all that
// the root's help shows of them). `only_subcommand`: of a group that
// declares its subcommands one at a time, the one subcommand to declare.
// `root_options`: whether the root gets the global options here (else the
// caller adds them once it knows the root reads any).
std::unique_ptr<CLI::App> build_tree(std::optional<std::string_view> only, bool shallow = false,
                                     std::optional<std::string_view> only_subcommand = std::nullopt,
                                     bool root_options = true) {
  auto root = std::make_unique<RootCommand>(std::string(kRootAbout), "qlix");
  auto formatter = std::make_shared<QlixFormatter>();
  formatter->shallow_tree = shallow;
  root->formatter(formatter);
  if (root_options) add_global_options(*root);
  for (const CommandRegistration& row : command_table()) {
    if (only && row.name != *only) continue;
    const CommandRegistration* reg = &row;
    CLI::App* sub = nullptr;
    if (shallow) {
      // Only its name and description are shown: it needs no help option.
      auto bare = std::make_shared<NamedCommand>(std::string(row.about), std::string(row.name));
      sub = bare.get();
      root->add_subcommand(std::move(bare));
    } else {
      sub = reg->add ? reg->add(*root, std::string(row.name), std::string(row.about))
                     : root->add_subcommand(std::string(row.name), std::string(row.about));
    }
    if (!row.alias.empty()) sub->alias(std::string(row.alias));
    if (row.group) sub->require_subcommand(1);
    if (only_subcommand && !row.subcommands.empty() && !shallow) {
      for (const commands::SubcommandDeclaration& one : row.subcommands) {
        if (one.name == *only_subcommand) one.declare(*sub);
      }
    } else if (reg->declare && !shallow) {
      reg->declare(*sub);
    }
    // Hidden once its own subcommands are declared, which would otherwise
    // inherit the hiding and vanish from its help.
    if (row.hidden) sub->group("");
  }
  return root;
}

const CommandRegistration* row_named(std::string_view word) {
  for (const CommandRegistration& row : command_table()) {
    if (row.name == word || (!row.alias.empty() && row.alias == word)) return &row;
  }
  return nullptr;
}

// The parser looks a word up among the root's commands wherever it meets
// one that its own command does not take (and every word of a value list),
// so a tree without them could read such a line differently.
bool may_name_a_top_level_command(std::string_view word) { return word == "help" || row_named(word) != nullptr; }

// A word of global options that the parser reads without the commands'
// help: "--device=X", "--json", "-v", "-vvq" (short switches run together).
bool is_plain_global_word(const std::string& a) {
  auto plain_switch = [](const GlobalOption* g) { return g != nullptr && g->value_name == nullptr && !g->whole_tree; };
  if (a.starts_with("--")) {
    const size_t eq = a.find('=');
    const GlobalOption* g = global_option_named(std::string_view(a).substr(0, eq));
    if (g == nullptr || g->whole_tree) return false;
    return (eq != std::string::npos) == (g->value_name != nullptr);
  }
  if (a.size() < 2) return false;
  for (size_t k = 1; k < a.size(); ++k) {
    if (!plain_switch(global_option_named(std::string{'-', a[k]}))) return false;
  }
  return true;
}

// What a command line needs of the tree.
struct Reach {
  bool whole = true;
  std::string_view command;  // when not whole: the one top-level command (empty: none)
  bool shallow = false;      // when whole: the root's help alone, which names the commands
};

// The one top-level command that parsing `args` can reach, when that is
// certain; the whole tree when the line may need it.
Reach reach_of(const std::vector<std::string>& args) {
  const Reach whole;
  // The version alone: printed before anything else is looked at.
  if (args.size() == 1 && (args[0] == "-V" || args[0] == "--version")) return Reach{false, {}};
  // The root's help (or no command at all, which prints it): the commands'
  // names and descriptions, none of their own options.
  if (args.empty() || (args.size() == 1 && (args[0] == "-h" || args[0] == "--help" || args[0] == "help"))) {
    return Reach{true, {}, true};
  }
  // Only the global options as the parser reads them may come first;
  // help, version, the markdown reference, "--" and anything else need
  // the whole tree.
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') break;
    if (takes_value(a)) {
      // A value that looks like an option is not taken as one.
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1][0] == '-') return whole;
      ++i;
      continue;
    }
    if (is_plain_global_word(a)) continue;
    return whole;
  }
  if (i >= args.size()) return whole;
  const CommandRegistration* row = row_named(args[i]);
  // The completion scripts describe the whole tree.
  if (row == nullptr || row->name == "completions") return whole;
  for (size_t j = i + 1; j < args.size(); ++j) {
    const GlobalOption* g = global_option_named(args[j]);
    if ((g != nullptr && g->whole_tree) || may_name_a_top_level_command(args[j])) return whole;
  }
  return Reach{false, row->name};
}

}  // namespace

std::unique_ptr<CLI::App> Cli::command_tree() { return build_tree(std::nullopt); }

namespace {

// Where a command line reaches one subcommand of a group.
struct Reached {
  size_t subcommand;       // its position among the group's subcommands
  size_t group_word;       // the positions in the line of the group's word
  size_t subcommand_word;  // and of the subcommand's
};

// The subcommand of a group (the one command of a tree built for `args`)
// that parsing `args` can reach, when that is certain: the first word after
// the group's own word, global options aside, names it, and no later word
// names any subcommand of the group or asks for help. `is_group(word)`
// tells the group's word, `subcommand_named(word)` the position of the
// subcommand a word names. Otherwise none.
template <typename IsGroup, typename SubcommandNamed>
std::optional<Reached> reached_subcommand(const std::vector<std::string>& args, IsGroup is_group,
                                          SubcommandNamed subcommand_named) {
  size_t i = 0;
  // Global options, then the group's word.
  for (; i < args.size() && !is_group(args[i]); ++i) {
    if (takes_value(args[i])) ++i;
  }
  std::optional<Reached> reached;
  for (size_t j = i + 1; j < args.size(); ++j) {
    const std::string& a = args[j];
    if (!reached) {
      if (a.empty()) return std::nullopt;
      if (a[0] == '-') {
        if (a == "--" || !is_plain_global_word(a)) return std::nullopt;
        continue;
      }
      const std::optional<size_t> named = subcommand_named(a);
      if (!named) return std::nullopt;
      reached = Reached{*named, i, j};
      continue;
    }
    if (a == "help" || subcommand_named(a)) return std::nullopt;
  }
  return reached;
}

std::optional<Reached> only_reached_subcommand(CLI::App& group, const std::vector<std::string>& args) {
  const std::vector<CLI::App*> subs = real_subcommands(group);
  return reached_subcommand(
      args, [&](const std::string& word) { return group.check_name(word); },
      [&](const std::string& word) -> std::optional<size_t> {
        for (size_t k = 0; k < subs.size(); ++k) {
          if (subs[k]->check_name(word)) return k;
        }
        return std::nullopt;
      });
}

// The same for a group that declares its subcommands one at a time, before
// any of them is declared: the name of the one to declare.
std::optional<std::string_view> only_reached_declaration(const CommandRegistration& row,
                                                         const std::vector<std::string>& args) {
  const std::optional<Reached> reached = reached_subcommand(
      args, [&](const std::string& word) { return word == row.name || (!row.alias.empty() && word == row.alias); },
      [&](const std::string& word) -> std::optional<size_t> {
        for (size_t k = 0; k < row.subcommands.size(); ++k) {
          if (row.subcommands[k].name == word) return k;
        }
        return std::nullopt;
      });
  if (!reached) return std::nullopt;
  return row.subcommands[reached->subcommand].name;
}

}  // namespace

std::unique_ptr<CLI::App> Cli::command_tree_for(const std::vector<std::string>& args) {
  const Reach reach = reach_of(args);
  std::optional<std::string_view> only_subcommand;
  if (!reach.whole && !reach.command.empty()) {
    const CommandRegistration* row = find_registration(reach.command);
    if (row != nullptr && !row->subcommands.empty()) only_subcommand = only_reached_declaration(*row, args);
  }
  auto root = build_tree(reach.whole ? std::nullopt : std::optional<std::string_view>(reach.command), reach.shallow,
                         only_subcommand, false);
  // A command reads an option only from the words between its own word and
  // the next command's: when the line reaches one subcommand of its group,
  // the root and the group read none unless words lie there.
  bool root_reads_options = true;
  if (!reach.whole && !reach.command.empty()) {
    std::vector<CLI::App*> groups = real_subcommands(*root);
    auto* r = dynamic_cast<RootCommand*>(root.get());
    if (groups.size() == 1 && r != nullptr) {
      if (const std::optional<Reached> reached = only_reached_subcommand(*groups.front(), args)) {
        r->only_reached = real_subcommands(*groups.front())[reached->subcommand];
        if (reached->subcommand_word == reached->group_word + 1) r->reads_no_option = groups.front();
        root_reads_options = reached->group_word != 0;
      }
    }
  }
  if (root_reads_options) add_global_options(*root);
  return root;
}

void prepare_for_parsing(CLI::App& root) {
  const auto formatter = std::dynamic_pointer_cast<QlixFormatter>(root.get_formatter());
  // A tree of one group may have only the subcommand the line reaches made ready.
  const auto* built = dynamic_cast<const RootCommand*>(&root);
  prepare(root, true, formatter && formatter->shallow_tree, nullptr, built != nullptr ? built->only_reached : nullptr);
}

void attach_banner(CLI::App& root, std::string banner) {
  attach_banner(root, std::function<std::string()>([text = std::move(banner)] { return text; }));
}

void attach_banner(CLI::App& root, std::function<std::string()> make_banner) {
  auto formatter = std::dynamic_pointer_cast<QlixFormatter>(root.get_formatter());
  if (!formatter) {
    formatter = std::make_shared<QlixFormatter>();
    root.formatter(formatter);
  }
  formatter->banner = std::move(make_banner);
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

namespace {

// Where a "--" ends the options of `shell` or `adb shell` (after the global
// options and the group's, as the platform's adb takes `shell -- CMD`):
// the index of that "--", else none. The words after it are the device
// command, whatever they look like.
std::optional<size_t> shell_words_marker(const std::vector<std::string>& args) {
  size_t i = 0;
  auto skip_options = [&] {
    for (; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--" || a.size() < 2 || a[0] != '-') return;
      if (takes_value(a)) ++i;
    }
  };
  skip_options();
  if (i < args.size() && args[i] == "adb") {
    ++i;
    skip_options();
  }
  if (i >= args.size() || args[i] != "shell") return std::nullopt;
  ++i;
  skip_options();
  if (i < args.size() && args[i] == "--") return i;
  return std::nullopt;
}

// The device command's words held back from the parser, given to the shell
// command it parsed.
void give_shell_words(Commands& command, std::vector<std::string> words) {
  if (auto* shell = std::any_cast<ShellArgs>(&command.payload)) {
    shell->commands = std::move(words);
  } else if (auto* adb = std::any_cast<commands::adb::AdbCommand>(&command.payload)) {
    if (auto* adb_shell = std::get_if<commands::adb::Shell>(adb)) adb_shell->commands = std::move(words);
  }
}

}  // namespace

ParseOutcome parse_command_line(CLI::App& root, const std::vector<std::string>& args) {
  ParseOutcome outcome;
  // The root's help alone is printed as the parser would print it, without
  // the parse (which reaches it by throwing, the process's first throw).
  if (args.size() == 1 && root.get_help_ptr() != nullptr && root.get_help_ptr()->check_name(args[0])) {
    std::cout << root.help();
    return outcome;
  }
  // A "--" before the command's name would end qlix's options with no
  // command named, and the parser then runs nothing: it is refused, as
  // every other word that names no command here is.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) {
        outcome.exit_code = usage_error(root, "a \"--\" before the command name is not accepted (found before '" +
                                                  args[i + 1] + "'); give the command first, as in: qlix " +
                                                  args[i + 1] + " ...");
        return outcome;
      }
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    if (takes_value(a)) ++i;
  }
  if (std::optional<int> code = answer_help_command(root, args)) {
    outcome.exit_code = *code;
    return outcome;
  }
  // `shell` stops parsing at its first word (see declare_shell_args), so its
  // words reach it unchanged. A "--" before them is refused by the parser
  // inside a subcommand: the words from there on are held back from it and
  // handed to the shell command once parsed.
  std::optional<std::vector<std::string>> shell_words;
  std::vector<std::string> line = args;
  if (const std::optional<size_t> marker = shell_words_marker(args)) {
    shell_words.emplace(args.begin() + static_cast<std::ptrdiff_t>(*marker) + 1, args.end());
    line.resize(*marker);
  }
  if (Cli* record = record_of(root)) *record = Cli{};
  std::vector<std::string> reversed(line.rbegin(), line.rend());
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
    const std::vector<std::string> unexpected = unexpected_words(chain);
    if (leaf->get_require_subcommand_min() > 0 && leaf->get_subcommands().empty()) {
      // A group given without its subcommand (or with a word that names
      // none of them): its help, as an error.
      std::cerr << root.help();
      if (!unexpected.empty()) {
        std::cerr << "\nerror: unrecognized subcommand '" << unexpected.front() << "' for '" << command_path(*leaf)
                  << "'\n";
      }
      outcome.exit_code = 2;
      return outcome;
    }
    outcome.exit_code = usage_error(*leaf, unexpected_message(unexpected).value_or(e.what()));
    return outcome;
  }

  int code = 0;
  outcome.cli = extract(root, code);
  if (!outcome.cli) outcome.exit_code = code;
  if (outcome.cli && outcome.cli->command && shell_words) {
    give_shell_words(*outcome.cli->command, std::move(*shell_words));
  }
  return outcome;
}

// --- commands without a group of their own ---

void declare_log_args(LogCommand& log) {
  LogArgs& args = log.record;
  log.add_option("-n,--lines", args.lines, "Number of recent lines to show")
      ->type_name("LINES")
      ->default_str("100")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{std::numeric_limits<std::uint32_t>::max()}))
      ->group("Log");
  log.add_option("-t,--tag", args.tag, "Filter by tag")->type_name("TAG")->group("Log");
  log.add_option("-l,--level", args.level, "Minimum log level (V, D, I, W, E, F)")
      ->type_name("LEVEL")
      ->check(commands::log_level_check())
      ->group("Log");
  commands::add_switch(log, "-c,--clear", args.clear, "Clear the log buffer before reading")->group("Log");
}

LogArgs log_args_from_matches(const LogCommand& log) { return log.record; }

void declare_shell_args(ShellCommand& shell) {
  std::vector<std::string>& commands = shell.record.commands;
  shell.add_option("commands", "Command and arguments to run (interactive shell if omitted)")
      ->type_name("COMMANDS")
      ->expected(0, -1)
      ->group("Shell")
      ->each([&commands](const std::string& word) { commands.push_back(word); });
  // Everything from the first word on belongs to the device command, words
  // that begin with a dash included.
  shell.prefix_command();
}

ShellArgs shell_args_from_matches(const ShellCommand& shell) {
  ShellArgs args = shell.record;
  std::vector<std::string> rest = shell.remaining();
  // A "--" before the first word only marks where the words begin.
  const size_t from = args.commands.empty() && !rest.empty() && rest.front() == "--" ? 1 : 0;
  args.commands.insert(args.commands.end(), rest.begin() + static_cast<std::ptrdiff_t>(from), rest.end());
  return args;
}

void declare_completions_args(CompletionsCommand& completions) {
  ShellType& shell = completions.record.shell;
  completions.add_option("shell", "Shell type to generate completions for")
      ->type_name("SHELL")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish", "powershell", "elvish"}))
      ->group("Completions")
      ->each([&shell](const std::string& word) {
        for (ShellType t :
             {ShellType::Bash, ShellType::Zsh, ShellType::Fish, ShellType::PowerShell, ShellType::Elvish}) {
          if (shell_type_name(t) == word) shell = t;
        }
      });
}

CompletionsArgs completions_args_from_matches(const CompletionsCommand& completions) { return completions.record; }

}  // namespace qlix_lib::cli
