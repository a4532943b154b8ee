/*
 * Turns a CLI11 command tree into a Markdown reference, depth first, with one section for the root
 * and for each visible command below it. A section is appended to a single growing string as
 * heading, description, usage line and tables, and then the subcommands follow one heading level
 * deeper. Options and positionals travel in one flat list, from which each renderer picks its own
 * kind. A table without rows yields an empty string, so its title is left out as well.
 */
#include "utils/markdown_help.h"

#include <algorithm>
#include <cctype>

#include <CLI/CLI.hpp>

#include "utils/text.h"

namespace qlix_lib::utils::markdown_help {
namespace {

// An option that has both a position and a dashed name counts as an option here.
bool is_positional(const CLI::Option& opt) { return opt.get_snames().empty() && opt.get_lnames().empty(); }

bool takes_value(const CLI::Option& opt) { return opt.get_items_expected_max() > 0; }

// The parser's own entries, which the reference never lists.
bool is_parser_flag(const CLI::Option& opt) {
  // An option called "version" that takes a value is the command's own and stays listed.
  if (takes_value(opt)) return false;
  const std::string& id = opt.get_single_name();
  return id == "help" || id == "version";
}

// A command that gets a section and a row: named, not hidden, not "help".
bool is_visible_command(const CLI::App& app) {
  // An empty group is how CLI11 marks a hidden entry, and an empty name belongs to an option
  // group.
  return !app.get_name().empty() && !app.get_group().empty() && app.get_name() != "help";
}

std::vector<const CLI::App*> all_subcommands(const CLI::App& app) {
  // The accept-all filter is needed: without an argument CLI11 returns only the subcommands parsed
  // in this run.
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// One of the parser's own flags of `app` (an option group carries copies of
// its parent's help flags).
bool is_parser_flag_of(const CLI::App& app, const CLI::Option* opt) {
  return opt == app.get_help_ptr() || opt == app.get_help_all_ptr() || opt == app.get_version_ptr();
}

// The options of `app` in declaration order, then those of its nameless
// option groups; the parser's help, help-all and version flags left out.
void collect_arguments(const CLI::App& app, const CLI::App& owner, std::vector<const CLI::Option*>& out) {
  for (const CLI::Option* opt : app.get_options()) {
    // Both are checked because `owner` stays the command itself while `app` moves down into its
    // option groups.
    if (is_parser_flag_of(owner, opt) || is_parser_flag_of(app, opt)) continue;
    out.push_back(opt);
  }
  for (const CLI::App* sub : all_subcommands(app)) {
    // Named subcommands are passed over, since their options belong in their own sections.
    if (sub->get_name().empty()) collect_arguments(*sub, owner, out);
  }
}

std::vector<const CLI::Option*> command_arguments(const CLI::App& app) {
  std::vector<const CLI::Option*> out;
  collect_arguments(app, app, out);
  return out;
}

// The value name without the validator descriptions that CLI11 appends
// after a colon ("SHELL:{bash,zsh}" is "SHELL").
std::string value_name(const CLI::Option& opt) {
  std::string name = opt.get_type_name();
  if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  return name;
}

// Cell text: a vertical bar becomes "\|", a line break a space.
std::string cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '|') {
      out += "\\|";
    } else if (c == '\r') {
      out += ' ';
      // "\r\n" is one line break, so "a\r\nb" becomes "a b" with a single blank.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// "-d, --device <DEVICE>", "--json", "-x".
std::string option_text(const CLI::Option& opt) {
  const auto& shorts = opt.get_snames();
  const auto& longs = opt.get_lnames();
  std::string text;
  // Only the first short and the first long name are shown; further aliases are dropped. A
  // positional has neither, so callers must filter those out before `front()` is reached.
  if (!shorts.empty() && !longs.empty()) text += "-" + shorts.front() + ", ";
  text += longs.empty() ? "-" + shorts.front() : "--" + longs.front();
  if (takes_value(opt)) {
    std::string name = value_name(opt);
    if (!name.empty()) text += " <" + name + ">";
  }
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A positional as the usage line shows it: "<SHELL>", "[COMMANDS]...".
std::string usage_positional(const CLI::Option& opt) {
  std::string name = value_name(opt);
  // Without a type name the positional's own name stands in, so an optional "file" shows as
  // "[FILE]".
  if (name.empty()) name = upper(opt.get_single_name());
  std::string text = opt.get_required() ? "<" + name + ">" : "[" + name + "]";
  if (opt.get_items_expected_max() > 1) text += "...";
  return text;
}

// A required option as the usage line shows it: "--key <KEY>".
std::string usage_required_option(const CLI::Option& opt) {
  std::string text = opt.get_lnames().empty() ? "-" + opt.get_snames().front() : "--" + opt.get_lnames().front();
  if (takes_value(opt)) {
    std::string name = value_name(opt);
    if (!name.empty()) text += " <" + name + ">";
  }
  return text;
}

// Collects required options and positionals apart, so their order in the line does not depend on
// how declarations are mixed. A command "pull" with a flag, a required "--key" and a required
// positional gives "pull [OPTIONS] --key <KEY> <PATH>". Parent commands are not part of the line.
std::string usage_line(const CLI::App& command) {
  std::vector<const CLI::Option*> arguments = command_arguments(command);
  std::string line = command.get_name();
  bool optional_options = false;
  std::vector<std::string> required;
  std::vector<std::string> positionals;
  for (const CLI::Option* opt : arguments) {
    if (opt->get_group().empty()) continue;  // hidden
    if (is_positional(*opt)) {
      positionals.push_back(usage_positional(*opt));
    } else if (!is_parser_flag(*opt)) {
      if (opt->get_required()) {
        required.push_back(usage_required_option(*opt));
      } else {
        optional_options = true;
      }
    }
  }
  if (optional_options) line += " [OPTIONS]";
  for (const std::string& r : required) line += " " + r;
  for (const std::string& p : positionals) line += " " + p;
  std::vector<const CLI::App*> subs = all_subcommands(command);
  if (std::any_of(subs.begin(), subs.end(), [](const CLI::App* s) { return is_visible_command(*s); })) {
    // Angle brackets mean that the parser insists on a subcommand, square ones that the command
    // also runs alone.
    line += command.get_require_subcommand_min() > 0 ? " <COMMAND>" : " [COMMAND]";
  }
  return line;
}

void remove_all(std::string& text, std::string_view what) {
  // The search resumes where text was erased, so a repeat that moves up into that place is found
  // too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

std::string generate_markdown(const CLI::App& root) {
  std::string out;
  generate_command_markdown(root, out, 1);
  return out;
}

// `depth` is the number of "#" signs: the root gets 1, its subcommands 2. The recursion comes
// last, so a command's own tables stand before the sections of its subcommands.
void generate_command_markdown(const CLI::App& command, std::string& out, std::size_t depth) {
  out.append(depth, '#');
  out += " " + command.get_name() + "\n\n";
  render_about(command, out);
  render_usage(command, out);
  std::vector<const CLI::Option*> arguments = command_arguments(command);
  std::vector<const CLI::App*> subcommands = all_subcommands(command);
  out += render_arguments_table(arguments);
  out += render_options_table(arguments);
  out += render_subcommands_table(subcommands, true);
  for (const CLI::App* sub : subcommands) {
    if (is_visible_command(*sub)) generate_command_markdown(*sub, out, depth + 1);
  }
}

void render_about(const CLI::App& command, std::string& out) {
  const std::string about = command.get_description();
  if (about.empty()) return;
  // The description stands outside a table, so it needs no `cell` escaping and its line breaks
  // stay.
  out += about + "\n\n";
}

void render_usage(const CLI::App& command, std::string& out) {
  std::string line = usage_line(command);
  remove_all(line, "Usage: ");
  // The code fence keeps "<KEY>" from being read as an HTML tag.
  out += "**Usage:**\n\n```\n" + line + "\n```\n\n";
}

std::string render_arguments_table(const std::vector<const CLI::Option*>& arguments) {
  std::string rows;
  for (const CLI::Option* opt : arguments) {
    if (!is_positional(*opt)) continue;
    // The name is in angle brackets even when the argument is optional; the "(required)" note
    // carries the difference. A required "path" gives "| `<path>` (required) | ... |".
    rows += "| `<" + opt->get_single_name() + ">`";
    if (opt->get_required()) rows += " (required)";
    rows += " | " + cell(opt->get_description()) + " |\n";
  }
  if (rows.empty()) return {};
  return "**Arguments:**\n\n| Argument | Description |\n|----------|-------------|\n" + rows + "\n";
}

std::string render_options_table(const std::vector<const CLI::Option*>& arguments) {
  std::string rows;
  for (const CLI::Option* opt : arguments) {
    if (is_positional(*opt) || is_parser_flag(*opt)) continue;
    rows += "| `" + option_text(*opt) + "` | " + cell(opt->get_description());
    const std::string default_text = opt->get_default_str();
    // The default sits in the same cell, so it is escaped like the help text.
    if (!default_text.empty()) rows += " (default: " + cell(lossy_utf8(default_text)) + ")";
    rows += " |\n";
  }
  if (rows.empty()) return {};
  return "**Options:**\n\n| Option | Description |\n|--------|-------------|\n" + rows + "\n";
}

std::string render_subcommands_table(const std::vector<const CLI::App*>& subcommands, bool linked) {
  std::string rows;
  for (const CLI::App* sub : subcommands) {
    if (!is_visible_command(*sub)) continue;
    const std::string& name = sub->get_name();
    if (linked) {
      // The link target is the bare name, which works because a section's heading is that name and
      // nothing else.
      rows += "| [`" + name + "`](#" + name + ") | ";
    } else {
      rows += "| `" + name + "` | ";
    }
    rows += cell(sub->get_description()) + " |\n";
  }
  if (rows.empty()) return {};
  return "**Subcommands:**\n\n| Command | Description |\n|---------|-------------|\n" + rows + "\n";
}

}  // namespace qlix_lib::utils::markdown_help
