#include "cli/completions.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include <CLI/CLI.hpp>

#include "utils/text.h"

namespace qlix_lib::cli {
namespace {

// ---------------------------------------------------------------------------
// The tree as the generators see it.

struct OptionModel {
  std::vector<std::string> shorts;  // without the dash
  std::vector<std::string> longs;   // without the dashes
  bool takes_value = false;
  bool repeatable = false;
  std::string help;
  std::string value_name;
  std::vector<std::string> values;  // possible values, when the tree lists them

  // "-d", "--device": every word that selects this option.
  std::vector<std::string> words() const {
    std::vector<std::string> out;
    for (const std::string& s : shorts) out.push_back("-" + s);
    for (const std::string& l : longs) out.push_back("--" + l);
    return out;
  }
};

struct PositionalModel {
  std::string value_name;
  bool required = false;
  bool multiple = false;
  std::vector<std::string> values;
};

struct CommandModel {
  std::string name;
  std::string about;
  std::vector<std::string> path;     // from the root's name down to this command
  std::vector<OptionModel> options;  // own options, the help flag included
  std::vector<PositionalModel> positionals;
  std::vector<size_t> children;  // indices into Model::commands
};

struct Model {
  std::vector<CommandModel> commands;  // [0] is the root; parents before children
  std::vector<OptionModel> globals;    // the root's options, offered at every depth

  // Own options followed by the globals that the command does not declare itself.
  std::vector<OptionModel> level_options(size_t index) const {
    std::vector<OptionModel> out = commands[index].options;
    std::set<std::string> seen;
    for (const OptionModel& o : out) {
      for (const std::string& w : o.words()) seen.insert(w);
    }
    for (const OptionModel& g : globals) {
      std::vector<std::string> ws = g.words();
      if (std::none_of(ws.begin(), ws.end(), [&](const std::string& w) { return seen.count(w) > 0; })) out.push_back(g);
    }
    return out;
  }

  // A command with subcommands and no positionals: any other word there is a
  // mistake, after which nothing is offered.
  bool dead_end(size_t index) const { return !commands[index].children.empty() && commands[index].positionals.empty(); }

  // Own options that are not also globals (the globals are written once).
  std::vector<OptionModel> own_only_options(size_t index) const {
    std::set<std::string> global_words;
    for (const OptionModel& g : globals) {
      for (const std::string& w : g.words()) global_words.insert(w);
    }
    std::vector<OptionModel> out;
    for (const OptionModel& o : commands[index].options) {
      std::vector<std::string> ws = o.words();
      if (std::none_of(ws.begin(), ws.end(), [&](const std::string& w) { return global_words.count(w) > 0; })) {
        out.push_back(o);
      }
    }
    return out;
  }
};

// One line of help: line breaks become spaces.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  return out;
}

// CLI11 appends validator descriptions to the type name after colons
// ("SHELL:{bash,zsh}"); the first braced list holds the accepted words.
// Mapping entries ("{a->1,b->2}") accept their keys.
void split_type_name(const std::string& full, std::string& value_name, std::vector<std::string>& values) {
  size_t colon = full.find(':');
  value_name = full.substr(0, colon);
  if (colon == std::string::npos) return;
  size_t open = full.find('{', colon);
  if (open == std::string::npos) return;
  size_t close = full.find('}', open);
  if (close == std::string::npos) return;
  std::string_view list(full.data() + open + 1, close - open - 1);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (size_t arrow = item.find("->"); arrow != std::string_view::npos) item = item.substr(0, arrow);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty() && std::find(values.begin(), values.end(), item) == values.end()) values.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool is_repeatable(const CLI::Option& opt) {
  CLI::MultiOptionPolicy policy = opt.get_multi_option_policy();
  return policy == CLI::MultiOptionPolicy::TakeAll || policy == CLI::MultiOptionPolicy::Join ||
         opt.get_expected_max() > 1;
}

// The options of `app`, then those of its nameless option groups (without
// the copies of the help flags that CLI11 gives each group).
void collect_options(const CLI::App& app, std::vector<const CLI::Option*>& out, bool group = false) {
  for (const CLI::Option* opt : app.get_options()) {
    if (group && (opt == app.get_help_ptr() || opt == app.get_help_all_ptr())) continue;
    out.push_back(opt);
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name().empty()) collect_options(*sub, out, true);
  }
}

void add_command(Model& model, const CLI::App& app, std::vector<std::string> path) {
  size_t index = model.commands.size();
  model.commands.emplace_back();
  {
    CommandModel& cmd = model.commands.back();
    cmd.name = app.get_name();
    cmd.about = one_line(app.get_description());
    cmd.path = path;
    std::vector<const CLI::Option*> options;
    collect_options(app, options);
    for (const CLI::Option* opt : options) {
      if (opt->get_group().empty()) continue;  // hidden options are not offered
      std::string value_name;
      std::vector<std::string> values;
      split_type_name(opt->get_type_name(), value_name, values);
      if (opt->get_snames().empty() && opt->get_lnames().empty()) {
        PositionalModel pos;
        pos.value_name = value_name.empty() ? opt->get_single_name() : value_name;
        pos.required = opt->get_required();
        pos.multiple = opt->get_items_expected_max() > 1;
        pos.values = std::move(values);
        cmd.positionals.push_back(std::move(pos));
        continue;
      }
      OptionModel o;
      o.shorts = opt->get_snames();
      o.longs = opt->get_lnames();
      o.takes_value = opt->get_items_expected_max() > 0;
      o.repeatable = is_repeatable(*opt);
      o.help = one_line(opt->get_description());
      if (o.takes_value) {
        o.value_name = value_name;
        o.values = std::move(values);
      }
      cmd.options.push_back(std::move(o));
      if (index == 0 && opt != app.get_help_ptr() && opt != app.get_help_all_ptr() && opt != app.get_version_ptr()) {
        model.globals.push_back(model.commands.back().options.back());
      }
    }
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name().empty() || sub->get_group().empty()) continue;  // option groups, hidden commands
    std::vector<std::string> child_path = path;
    child_path.push_back(sub->get_name());
    size_t child = model.commands.size();
    model.commands[index].children.push_back(child);
    add_command(model, *sub, std::move(child_path));
  }
}

Model build_model(const CLI::App& root, std::string_view bin_name) {
  Model model;
  add_command(model, root, {std::string(bin_name)});
  model.commands[0].name = std::string(bin_name);
  return model;
}

// Letters, digits and '_' stay; anything else becomes '_'.
std::string identifier(std::string_view text) {
  std::string out;
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  if (out.empty()) out = "_";
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// A POSIX-shell single-quoted word (bash, zsh): ' becomes '\''.
using utils::shell_quote;

// ---------------------------------------------------------------------------
// bash

std::string bash_script(const Model& m, std::string_view bin) {
  const std::string fn = "_" + identifier(bin);
  std::string s;
  s += "# bash completion for " + std::string(bin) + "\n";
  s += "\n";

  // Transition from a state on a command word.
  s += fn + "_next() {\n";
  s += "    case \"$1\" in\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    if (m.commands[i].children.empty()) continue;
    s += "        " + std::to_string(i) + ")\n";
    s += "            case \"$2\" in\n";
    for (size_t c : m.commands[i].children) {
      s += "                " + shell_quote(m.commands[c].name) + ") state=" + std::to_string(c) + "; return 0 ;;\n";
    }
    if (m.dead_end(i)) s += "                *) state=none ;;\n";
    s += "            esac\n";
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "    return 1\n";
  s += "}\n\n";

  // Whether an option word takes a value in a state.
  s += fn + "_takes_value() {\n";
  s += "    case \"$1\" in\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    std::vector<std::string> words;
    for (const OptionModel& o : m.level_options(i)) {
      if (!o.takes_value) continue;
      for (const std::string& w : o.words()) words.push_back(shell_quote(w));
    }
    if (words.empty()) continue;
    s += "        " + std::to_string(i) + ")\n";
    s += "            case \"$2\" in\n";
    s += "                " + join(words, "|") + ") return 0 ;;\n";
    s += "            esac\n";
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "    return 1\n";
  s += "}\n\n";

  // Possible values of an option in a state.
  s += fn + "_values() {\n";
  s += "    values=()\n";
  s += "    case \"$1\" in\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    std::string cases;
    for (const OptionModel& o : m.level_options(i)) {
      if (!o.takes_value || o.values.empty()) continue;
      std::vector<std::string> words, vals;
      for (const std::string& w : o.words()) words.push_back(shell_quote(w));
      for (const std::string& v : o.values) vals.push_back(shell_quote(v));
      cases += "                " + join(words, "|") + ") values=( " + join(vals, " ") + " ) ;;\n";
    }
    if (cases.empty()) continue;
    s += "        " + std::to_string(i) + ")\n";
    s += "            case \"$2\" in\n" + cases + "            esac\n";
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "}\n\n";

  // Command words and option words of a state.
  s += fn + "_words() {\n";
  s += "    commands=()\n";
  s += "    options=()\n";
  s += "    case \"$1\" in\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    std::vector<std::string> cmds, opts;
    for (size_t c : m.commands[i].children) cmds.push_back(shell_quote(m.commands[c].name));
    for (const OptionModel& o : m.level_options(i)) {
      for (const std::string& w : o.words()) opts.push_back(shell_quote(w));
    }
    s += "        " + std::to_string(i) + ")\n";
    if (!cmds.empty()) s += "            commands=( " + join(cmds, " ") + " )\n";
    if (!opts.empty()) s += "            options=( " + join(opts, " ") + " )\n";
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "}\n\n";

  s += fn + "() {\n";
  s += "    local cur state word pending i w skip\n";
  s += "    local -a commands options values\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    state=0\n";
  s += "    skip=0\n";
  s += "    pending=''\n";
  s += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  s += "        word=\"${COMP_WORDS[i]}\"\n";
  s += "        if (( skip )); then\n";
  s += "            # \"--opt=value\" reaches us as \"--opt\" \"=\" \"value\".\n";
  s += "            [[ \"${word}\" == '=' ]] || skip=0\n";
  s += "            continue\n";
  s += "        fi\n";
  s += "        case \"${word}\" in\n";
  s += "            --*=*) continue ;;\n";
  s += "            -*)\n";
  s += "                if " + fn + "_takes_value \"${state}\" \"${word}\"; then\n";
  s += "                    skip=1\n";
  s += "                    pending=\"${word}\"\n";
  s += "                fi\n";
  s += "                continue\n";
  s += "                ;;\n";
  s += "        esac\n";
  s += "        " + fn + "_next \"${state}\" \"${word}\"\n";
  s += "    done\n";
  s += "    if [[ \"${cur}\" == '=' ]]; then cur=''; fi\n";
  s += "    if (( skip )); then\n";
  s += "        " + fn + "_values \"${state}\" \"${pending}\"\n";
  s += "        for w in \"${values[@]}\"; do\n";
  s += "            if [[ \"${w}\" == \"${cur}\"* ]]; then COMPREPLY+=( \"${w}\" ); fi\n";
  s += "        done\n";
  s += "        return 0\n";
  s += "    fi\n";
  s += "    " + fn + "_words \"${state}\"\n";
  s += "    if [[ \"${cur}\" == -* || ${#commands[@]} -eq 0 ]]; then\n";
  s += "        if [[ \"${cur}\" == -* ]]; then\n";
  s += "            for w in \"${options[@]}\"; do\n";
  s += "                if [[ \"${w}\" == \"${cur}\"* ]]; then COMPREPLY+=( \"${w}\" ); fi\n";
  s += "            done\n";
  s += "        fi\n";
  s += "        return 0\n";
  s += "    fi\n";
  s += "    for w in \"${commands[@]}\"; do\n";
  s += "        if [[ \"${w}\" == \"${cur}\"* ]]; then COMPREPLY+=( \"${w}\" ); fi\n";
  s += "    done\n";
  s += "    return 0\n";
  s += "}\n\n";
  s += "complete -F " + fn + " -o bashdefault -o default " + shell_quote(bin) + "\n";
  return s;
}

// ---------------------------------------------------------------------------
// zsh

// Text inside an _arguments description or value name: \ [ ] : are escaped.
std::string zsh_arguments_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// The name of a _describe item: \ and : are escaped.
std::string zsh_describe_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// A word of a zsh value list "(a b)": \ space ( ) : ' " are escaped.
std::string zsh_list_word(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == ' ' || c == '(' || c == ')' || c == ':' || c == '"' || c == '\'' || c == '$' || c == '`') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string zsh_action(const std::vector<std::string>& values) {
  if (values.empty()) return "_default";
  std::vector<std::string> words;
  for (const std::string& v : values) words.push_back(zsh_list_word(v));
  return "(" + join(words, " ") + ")";
}

std::string zsh_function_name(const Model& m, size_t index, std::string_view bin) {
  std::string name = "_" + identifier(bin);
  for (size_t i = 1; i < m.commands[index].path.size(); ++i) name += "__" + identifier(m.commands[index].path[i]);
  // Two paths that differ only in punctuation would share a name: keep them apart.
  for (size_t j = 0; j < index; ++j) {
    std::string other = "_" + identifier(bin);
    for (size_t i = 1; i < m.commands[j].path.size(); ++i) other += "__" + identifier(m.commands[j].path[i]);
    if (other == name) return name + "_" + std::to_string(index);
  }
  return name;
}

std::string zsh_script(const Model& m, std::string_view bin) {
  const std::string root_fn = "_" + identifier(bin);
  std::string s;
  s += "#compdef " + std::string(bin) + "\n\n";
  s += "# zsh completion for " + std::string(bin) + "\n\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    const CommandModel& cmd = m.commands[i];
    const std::string fn = zsh_function_name(m, i, bin);
    s += fn + "() {\n";
    s += "    local context curcontext=\"$curcontext\" state state_descr line\n";
    s += "    typeset -A opt_args\n";
    if (!cmd.children.empty()) {
      s += "    local -a subcommands\n";
      s += "    subcommands=(\n";
      for (size_t c : cmd.children) {
        const CommandModel& child = m.commands[c];
        s += "        " + shell_quote(zsh_describe_name(child.name) + ":" + child.about) + "\n";
      }
      s += "    )\n";
    }
    s += "    _arguments -s -S -C \\\n";
    for (const OptionModel& o : m.level_options(i)) {
      std::vector<std::string> words = o.words();
      std::string exclusion = o.repeatable ? "*" : "(" + join(words, " ") + ")";
      std::string tail = "[" + zsh_arguments_text(o.help) + "]";
      if (o.takes_value) {
        tail += ":" + (o.value_name.empty() ? std::string(" ") : zsh_arguments_text(o.value_name)) + ":" +
                zsh_action(o.values);
      }
      for (const std::string& s_name : o.shorts) {
        s += "        " + shell_quote(exclusion + "-" + s_name + (o.takes_value ? "+" : "") + tail) + " \\\n";
      }
      for (const std::string& l_name : o.longs) {
        s += "        " + shell_quote(exclusion + "--" + l_name + (o.takes_value ? "=" : "") + tail) + " \\\n";
      }
    }
    if (!cmd.children.empty()) {
      s += "        '1: :->subcommand' \\\n";
      s += "        '*:: :->argument' \\\n";
    } else {
      for (const PositionalModel& p : cmd.positionals) {
        std::string message = p.value_name.empty() ? std::string(" ") : zsh_arguments_text(p.value_name);
        std::string prefix = p.multiple ? "*:" : (p.required ? ":" : "::");
        s += "        " + shell_quote(prefix + message + ":" + zsh_action(p.values)) + " \\\n";
      }
    }
    s += "        && return 0\n";
    if (!cmd.children.empty()) {
      s += "    case $state in\n";
      s += "        (subcommand)\n";
      s += "            _describe -t commands " + shell_quote(join(cmd.path, " ") + " command") + " subcommands\n";
      s += "            ;;\n";
      s += "        (argument)\n";
      s += "            case $words[1] in\n";
      for (size_t c : cmd.children) {
        s += "                (" + shell_quote(m.commands[c].name) + ") " + zsh_function_name(m, c, bin) + " ;;\n";
      }
      s += "            esac\n";
      s += "            ;;\n";
      s += "    esac\n";
    }
    s += "}\n\n";
  }
  s += "if [ \"$funcstack[1]\" = " + shell_quote(root_fn) + " ]; then\n";
  s += "    " + root_fn + " \"$@\"\n";
  s += "else\n";
  s += "    compdef " + root_fn + " " + shell_quote(bin) + "\n";
  s += "fi\n";
  return s;
}

// ---------------------------------------------------------------------------
// fish

// A fish single-quoted string: \ and ' are escaped with a backslash.
std::string fishell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The argument of `complete -a`, which fish evaluates: each word is quoted,
// then the list is quoted again.
std::string fish_arguments(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back(fishell_quote(w));
  return fishell_quote(join(quoted, " "));
}

std::string fish_script(const Model& m, std::string_view bin) {
  const std::string p = "__fish_" + identifier(bin);
  const std::string c = fishell_quote(bin);
  std::string s;
  s += "# fish completion for " + std::string(bin) + "\n\n";

  s += "function " + p + "_next --description 'The state after a command word'\n";
  s += "    switch $argv[1]\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    if (m.commands[i].children.empty()) continue;
    std::vector<std::string> names, states;
    for (size_t child : m.commands[i].children) {
      names.push_back(fishell_quote(m.commands[child].name));
      states.push_back(std::to_string(child));
    }
    s += "        case " + std::to_string(i) + "\n";
    s += "            set -l names " + join(names, " ") + "\n";
    s += "            set -l states " + join(states, " ") + "\n";
    s += "            set -l index (contains -i -- $argv[2] $names)\n";
    s += "            and echo $states[$index]\n";
    if (m.dead_end(i)) s += "            or echo none\n";
    s += "            return\n";
  }
  s += "    end\n";
  s += "    return 1\n";
  s += "end\n\n";

  s += "function " + p + "_takes_value --description 'Whether an option takes a value'\n";
  s += "    switch $argv[1]\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    std::vector<std::string> words;
    for (const OptionModel& o : m.level_options(i)) {
      if (!o.takes_value) continue;
      for (const std::string& w : o.words()) words.push_back(fishell_quote(w));
    }
    if (words.empty()) continue;
    s += "        case " + std::to_string(i) + "\n";
    s += "            contains -- $argv[2] " + join(words, " ") + "\n";
    s += "            return\n";
  }
  s += "    end\n";
  s += "    return 1\n";
  s += "end\n\n";

  s += "function " + p + "_state --description 'The command being completed'\n";
  s += "    set -l tokens (commandline -opc)\n";
  s += "    set -l state 0\n";
  s += "    set -l skip 0\n";
  s += "    for token in $tokens[2..-1]\n";
  s += "        if test $skip -eq 1\n";
  s += "            set skip 0\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        if string match -q -- '--*=*' $token\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        if string match -q -- '-*' $token\n";
  s += "            " + p + "_takes_value $state $token\n";
  s += "            and set skip 1\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        set -l next (" + p + "_next $state $token)\n";
  s += "        and set state $next\n";
  s += "    end\n";
  s += "    echo $state\n";
  s += "end\n\n";

  s += "function " + p + "_using --description 'Whether the given command is being completed'\n";
  s += "    test (" + p + "_state) = $argv[1]\n";
  s += "end\n\n";

  auto option_line = [&](const OptionModel& o, const std::string& condition) {
    std::string line = "complete -c " + c + condition;
    for (const std::string& sh : o.shorts) line += " -s " + fishell_quote(sh);
    for (const std::string& l : o.longs) line += " -l " + fishell_quote(l);
    if (o.takes_value) line += o.values.empty() ? " -r" : " -x -a " + fish_arguments(o.values);
    if (!o.help.empty()) line += " -d " + fishell_quote(o.help);
    return line + "\n";
  };

  s += "# Global options: accepted at every depth.\n";
  for (const OptionModel& o : m.globals) s += option_line(o, "");
  for (size_t i = 0; i < m.commands.size(); ++i) {
    const CommandModel& cmd = m.commands[i];
    const std::string condition = " -n " + fishell_quote(p + "_using " + std::to_string(i));
    s += "\n# " + join(cmd.path, " ") + "\n";
    for (size_t child : cmd.children) {
      const CommandModel& sub = m.commands[child];
      s += "complete -c " + c + condition + " -f -a " + fish_arguments({sub.name});
      if (!sub.about.empty()) s += " -d " + fishell_quote(sub.about);
      s += "\n";
    }
    for (const OptionModel& o : m.own_only_options(i)) s += option_line(o, condition);
    if (cmd.children.empty()) {
      for (const PositionalModel& pos : cmd.positionals) {
        if (!pos.values.empty()) s += "complete -c " + c + condition + " -f -a " + fish_arguments(pos.values) + "\n";
      }
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// PowerShell

// A PowerShell single-quoted string: every quote character that PowerShell
// takes as a single quote (' and U+2018..U+201B) is doubled.
std::string ps_quote(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
      continue;
    }
    const bool typographic = static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
                             static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                             static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
                             static_cast<unsigned char>(text[i + 2]) <= 0x9B;
    if (typographic) {
      std::string_view quote = text.substr(i, 3);
      out += quote;
      out += quote;
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out + "'";
}

std::string powershell_script(const Model& m, std::string_view bin) {
  std::string s;
  s += "# PowerShell completion for " + std::string(bin) + "\n";
  s += "using namespace System.Management.Automation\n";
  s += "using namespace System.Management.Automation.Language\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + ps_quote(bin) + " -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";

  std::vector<std::string> global_value_words;
  for (const OptionModel& g : m.globals) {
    if (!g.takes_value) continue;
    for (const std::string& w : g.words()) global_value_words.push_back(ps_quote(w));
  }
  s += "    $globalValueOptions = @(" + join(global_value_words, ", ") + ")\n";
  std::vector<std::string> dead_ends;
  for (size_t i = 0; i < m.commands.size(); ++i) {
    if (m.dead_end(i)) dead_ends.push_back(ps_quote(std::to_string(i)));
  }
  s += "    $deadEnds = @(" + join(dead_ends, ", ") + ")\n";
  s += "    $state = '0'\n";
  s += "    $pending = $null\n";
  s += "    $elements = $commandAst.CommandElements\n";
  s += "    for ($i = 1; $i -lt $elements.Count; $i++) {\n";
  s += "        $element = $elements[$i]\n";
  s += "        if ($element.Extent.EndOffset -ge $cursorPosition) { break }\n";
  s += "        $word = $element.Extent.Text\n";
  s += "        if ($null -ne $pending) {\n";
  s += "            $pending = $null\n";
  s += "            continue\n";
  s += "        }\n";
  s += "        if ($word.StartsWith('-')) {\n";
  s += "            if ($word.Contains('=')) { continue }\n";
  s += "            $takesValue = $globalValueOptions -ccontains $word\n";
  s += "            if (-not $takesValue) {\n";
  s += "                $takesValue = switch -Exact -CaseSensitive ($state + ' ' + $word) {\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    for (const OptionModel& o : m.own_only_options(i)) {
      if (!o.takes_value) continue;
      for (const std::string& w : o.words()) {
        s += "                    " + ps_quote(std::to_string(i) + " " + w) + " { $true }\n";
      }
    }
  }
  s += "                    default { $false }\n";
  s += "                }\n";
  s += "            }\n";
  s += "            if ($takesValue) { $pending = $word }\n";
  s += "            continue\n";
  s += "        }\n";
  s += "        $next = switch -Exact -CaseSensitive ($state + ' ' + $word) {\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    for (size_t child : m.commands[i].children) {
      s += "            " + ps_quote(std::to_string(i) + " " + m.commands[child].name) + " { '" +
           std::to_string(child) + "' }\n";
    }
  }
  s += "            default { $null }\n";
  s += "        }\n";
  s += "        if ($null -ne $next) { $state = $next } elseif ($deadEnds -ccontains $state) { $state = 'none' }\n";
  s += "    }\n\n";

  s += "    $prefix = [string]$wordToComplete\n";
  s += "    if ($null -ne $pending) {\n";
  s += "        $values = @(switch -Exact -CaseSensitive ($state + ' ' + $pending) {\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    for (const OptionModel& o : m.level_options(i)) {
      if (!o.takes_value || o.values.empty()) continue;
      std::vector<std::string> vals;
      for (const std::string& v : o.values) vals.push_back(ps_quote(v));
      for (const std::string& w : o.words()) {
        s += "            " + ps_quote(std::to_string(i) + " " + w) + " { " + join(vals, ", ") + " }\n";
      }
    }
  }
  s += "            default { }\n";
  s += "        })\n";
  s +=
      "        $values | Where-Object { $_.StartsWith($prefix, [System.StringComparison]::Ordinal) } | ForEach-Object {\n";
  s += "            [CompletionResult]::new($_, $_, [CompletionResultType]::ParameterValue, $_)\n";
  s += "        }\n";
  s += "        return\n";
  s += "    }\n\n";

  auto result = [](const std::string& text, const std::string& help, const char* type) {
    const std::string tip = help.empty() ? text : help;
    return "[CompletionResult]::new(" + ps_quote(text) + ", " + ps_quote(text) + ", [CompletionResultType]::" + type +
           ", " + ps_quote(tip) + ")";
  };
  s += "    $candidates = @(switch -Exact -CaseSensitive ($state) {\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    const CommandModel& cmd = m.commands[i];
    s += "        " + ps_quote(std::to_string(i)) + " {\n";
    for (size_t child : cmd.children) {
      s += "            " + result(m.commands[child].name, m.commands[child].about, "ParameterValue") + "\n";
    }
    for (const OptionModel& o : m.level_options(i)) {
      for (const std::string& w : o.words()) s += "            " + result(w, o.help, "ParameterName") + "\n";
    }
    s += "        }\n";
  }
  s += "    })\n";
  s += "    $candidates | Where-Object { $_.CompletionText.StartsWith($prefix, [System.StringComparison]::Ordinal) }\n";
  s += "}\n";
  return s;
}

// ---------------------------------------------------------------------------
// elvish

// An elvish single-quoted string: ' is doubled.
std::string elvish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string elvish_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& i : items) quoted.push_back(elvish_quote(i));
  return "[" + join(quoted, " ") + "]";
}

std::string elvish_script(const Model& m, std::string_view bin) {
  std::string s;
  s += "# elvish completion for " + std::string(bin) + "\n";
  s += "use str\n\n";
  s += "set edit:completion:arg-completer[" + elvish_quote(bin) + "] = {|@words|\n";

  s += "    var next = [\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    if (m.commands[i].children.empty()) continue;
    std::string entries;
    for (size_t child : m.commands[i].children) {
      if (!entries.empty()) entries += " ";
      entries += "&" + elvish_quote(m.commands[child].name) + "=" + elvish_quote(std::to_string(child));
    }
    s += "        &" + elvish_quote(std::to_string(i)) + "=[" + entries + "]\n";
  }
  s += "    ]\n";

  s += "    var value-options = [\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    std::vector<std::string> words;
    for (const OptionModel& o : m.level_options(i)) {
      if (!o.takes_value) continue;
      for (const std::string& w : o.words()) words.push_back(w);
    }
    if (!words.empty()) s += "        &" + elvish_quote(std::to_string(i)) + "=" + elvish_list(words) + "\n";
  }
  s += "    ]\n";

  s += "    var values = [\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    for (const OptionModel& o : m.level_options(i)) {
      if (!o.takes_value || o.values.empty()) continue;
      for (const std::string& w : o.words()) {
        s += "        &" + elvish_quote(std::to_string(i) + " " + w) + "=" + elvish_list(o.values) + "\n";
      }
    }
  }
  s += "    ]\n";

  s += "    var candidates = [\n";
  for (size_t i = 0; i < m.commands.size(); ++i) {
    const CommandModel& cmd = m.commands[i];
    std::string items;
    auto add = [&items](const std::string& text, const std::string& help) {
      items += "            [" + elvish_quote(text) + " " + elvish_quote(help.empty() ? text : text + "  " + help) +
               "]\n";
    };
    for (size_t child : cmd.children) add(m.commands[child].name, m.commands[child].about);
    for (const OptionModel& o : m.level_options(i)) {
      for (const std::string& w : o.words()) add(w, o.help);
    }
    s += "        &" + elvish_quote(std::to_string(i)) + "=[\n" + items + "        ]\n";
  }
  s += "    ]\n\n";

  std::vector<std::string> dead_ends;
  for (size_t i = 0; i < m.commands.size(); ++i) {
    if (m.dead_end(i)) dead_ends.push_back(std::to_string(i));
  }
  s += "    var dead-ends = " + elvish_list(dead_ends) + "\n";
  s += "    var state = '0'\n";
  s += "    var pending = ''\n";
  s += "    if (> (count $words) 1) {\n";
  s += "        for word $words[1..-1] {\n";
  s += "            if (not-eq $pending '') {\n";
  s += "                set pending = ''\n";
  s += "            } elif (str:has-prefix $word '-') {\n";
  s +=
      "                if (and (not (str:contains $word '=')) (has-key $value-options $state) (has-value $value-options[$state] $word)) {\n";
  s += "                    set pending = $word\n";
  s += "                }\n";
  s += "            } elif (and (has-key $next $state) (has-key $next[$state] $word)) {\n";
  s += "                set state = $next[$state][$word]\n";
  s += "            } elif (has-value $dead-ends $state) {\n";
  s += "                set state = 'none'\n";
  s += "            }\n";
  s += "        }\n";
  s += "    }\n";
  s += "    if (not-eq $pending '') {\n";
  s += "        var key = $state' '$pending\n";
  s += "        if (has-key $values $key) {\n";
  s += "            all $values[$key]\n";
  s += "        } else {\n";
  s += "            edit:complete-filename $words[-1]\n";
  s += "        }\n";
  s += "    } elif (has-key $candidates $state) {\n";
  s += "        for candidate $candidates[$state] {\n";
  s += "            edit:complex-candidate $candidate[0] &display=$candidate[1]\n";
  s += "        }\n";
  s += "    }\n";
  s += "}\n";
  return s;
}

}  // namespace

std::string_view shell_type_name(ShellType shell) {
  switch (shell) {
    case ShellType::Bash: return "bash";
    case ShellType::Zsh: return "zsh";
    case ShellType::Fish: return "fish";
    case ShellType::PowerShell: return "powershell";
    case ShellType::Elvish: return "elvish";
  }
  return "bash";
}

std::string generate_completions(ShellType shell, const CLI::App& visible_root, std::string_view bin_name) {
  const Model model = build_model(visible_root, bin_name);
  switch (shell) {
    case ShellType::Bash: return bash_script(model, bin_name);
    case ShellType::Zsh: return zsh_script(model, bin_name);
    case ShellType::Fish: return fish_script(model, bin_name);
    case ShellType::PowerShell: return powershell_script(model, bin_name);
    case ShellType::Elvish: return elvish_script(model, bin_name);
  }
  return {};
}

}  // namespace qlix_lib::cli
