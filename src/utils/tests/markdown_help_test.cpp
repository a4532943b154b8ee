/*
 * Builds small CLI11 command trees and compares the Markdown generated from them, character for
 * character where the layout matters. make_tree extends make_root into a tree that the
 * document-wide tests hand to generate_markdown and then cut apart with section or search with
 * count. Other tests call the single renderers for usage, description and tables on apps of their
 * own or on an altered tree. No command line is parsed; only the declarations are read.
 */
#include "utils/markdown_help.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace qlix_lib::utils::markdown_help {
namespace {

// The root with its global options, declared as the command tree declares them.
std::unique_ptr<CLI::App> make_root() {
  auto root = std::make_unique<CLI::App>("qlix - CLI for Zelt Trelk device development", "qlix");
  root->add_option("-d,--device", "Target device ID (also reads QLIX_DEVICE env var)")->type_name("DEVICE");
  // The validator accepts every value and has an empty description. CLI11 appends validator
  // descriptions to the type name, so the empty one leaves it as plain FORMAT.
  root->add_option("--format", "Output format (table, json, plain)")
      ->type_name("FORMAT")
      ->default_str("table")
      ->check(CLI::Validator([](std::string&) { return std::string(); }, "", "output format"));
  root->add_flag("--json")->description("Output in JSON format (shorthand for --format json)");
  root->add_flag("--markdown-help")->description("Print help in markdown format");
  // Kept in a variable because --quiet names it in excludes below. That relation must not show up
  // in the row of either option.
  CLI::Option* verbose = root->add_flag("-v,--verbose")->description("Increase logging verbosity");
  verbose->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  root->add_flag("-q,--quiet")
      ->description("Decrease logging verbosity")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->excludes(verbose);
  return root;
}

// A tree shaped like the real one: groups, an inline positional, hidden
// commands (one with its own sub-tree), an alias and two `list` commands.
std::unique_ptr<CLI::App> make_tree() {
  auto root = make_root();
  CLI::App* device = root->add_subcommand("device",
                                          "Manage connected Zelt Trelk devices (list, info, connect, battery, etc.)");
  // Requiring a subcommand is what turns `[COMMAND]` into `<COMMAND>` in the usage line; the root
  // makes no such demand.
  device->require_subcommand(1);
  CLI::App* device_list = device->add_subcommand("list", "List connected devices");
  device_list->add_flag("-l,--long")->description("Show every field");
  device->add_subcommand("info", "Show device information");

  CLI::App* config = root->add_subcommand("config", "Manage qlix configuration settings");
  config->require_subcommand(1);
  config->add_subcommand("get", "Read a setting")->add_option("key", "Setting name")->type_name("KEY")->required();
  config->add_subcommand("list", "List all settings");

  CLI::App* casting = root->add_subcommand("casting", "Start or stop headset casting via Quorvel");
  casting->alias("cast");

  CLI::App* shell = root->add_subcommand("shell", "Run a shell command on the device (shortcut for `adb shell`)");
  // Takes zero or more values, which the usage line shows as `[COMMANDS]...`. A named group such
  // as "Shell" keeps the argument visible; it is the empty group name that hides.
  shell->add_option("commands", "Command and arguments to run (interactive shell if omitted)")
      ->type_name("COMMANDS")
      ->expected(0, -1)
      ->group("Shell");

  root->add_subcommand("self-update", "Update qlix (use your package manager)")->group("");
  CLI::App* auth = root->add_subcommand("auth", "Manage authentication (hidden)");
  auth->group("");
  // Neither login nor its flag is hidden itself; they must vanish because auth is.
  auth->add_subcommand("login", "Log in")->add_flag("--sso-token")->description("secret-looking option");
  CLI::App* completions = root->add_subcommand("completions", "Generate shell completions");
  completions->group("");
  completions->add_option("shell", "Shell type to generate completions for")
      ->type_name("SHELL")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish", "powershell", "elvish"}));
  return root;
}

// The text of the section that starts with `heading` up to the next heading
// of the same or a higher level (or the end).
std::string section(const std::string& doc, const std::string& heading) {
  // The run of # gives the level, 3 for "### info". The search below is not tied to the start of a
  // line and takes the first match, so "### list" yields the section under device.
  const std::string marks = heading.substr(0, heading.find(' '));
  size_t start = doc.find(heading + "\n");
  if (start == std::string::npos) return {};
  size_t end = start + heading.size();
  for (;;) {
    end = doc.find("\n#", end);
    if (end == std::string::npos) return doc.substr(start);
    // end is at the line break before a heading, so its marks start at end + 1. After "### info"
    // comes "## config" with 2 marks, 2 <= 3, and the section ends. After "## device" the child
    // "### list" has 3 > 2 and is kept, so a section includes its sub-sections.
    size_t level = doc.find_first_not_of('#', end + 1) - (end + 1);
    if (level <= marks.size()) return doc.substr(start, end + 1 - start);
    // Steps past this line break; without it the same heading would be found again forever.
    ++end;
  }
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MarkdownHelp, RootSectionIsExact) {
  auto root = make_tree();
  const std::string doc = generate_markdown(*root);
  const std::string expected =
      "# qlix\n"
      "\n"
      "qlix - CLI for Zelt Trelk device development\n"
      "\n"
      "**Usage:**\n"
      "\n"
      "```\n"
      "qlix [OPTIONS] [COMMAND]\n"
      "```\n"
      "\n"
      "**Options:**\n"
      "\n"
      "| Option | Description |\n"
      "|--------|-------------|\n"
      "| `-d, --device <DEVICE>` | Target device ID (also reads QLIX_DEVICE env var) |\n"
      "| `--format <FORMAT>` | Output format (table, json, plain) (default: table) |\n"
      "| `--json` | Output in JSON format (shorthand for --format json) |\n"
      "| `--markdown-help` | Print help in markdown format |\n"
      "| `-v, --verbose` | Increase logging verbosity |\n"
      "| `-q, --quiet` | Decrease logging verbosity |\n"
      "\n"
      "**Subcommands:**\n"
      "\n"
      "| Command | Description |\n"
      "|---------|-------------|\n"
      "| [`device`](#device) | Manage connected Zelt Trelk devices (list, info, connect, battery, etc.) |\n"
      "| [`config`](#config) | Manage qlix configuration settings |\n"
      "| [`casting`](#casting) | Start or stop headset casting via Quorvel |\n"
      "| [`shell`](#shell) | Run a shell command on the device (shortcut for `adb shell`) |\n"
      "\n"
      "## device\n";
  // Only the start of the document is compared. The expected text runs on into "## device" to
  // prove that nothing follows the subcommand table in the root section.
  EXPECT_EQ(doc.substr(0, expected.size()), expected);
}

TEST(MarkdownHelp, GroupAndLeafSectionsAreExact) {
  auto root = make_tree();
  const std::string doc = generate_markdown(*root);
  // The usage line takes the type name COMMANDS, while the table takes the positional's own name.
  // There is no "(required)" because zero values are allowed.
  EXPECT_EQ(section(doc, "## shell"),
            "## shell\n\n"
            "Run a shell command on the device (shortcut for `adb shell`)\n\n"
            "**Usage:**\n\n```\nshell [COMMANDS]...\n```\n\n"
            "**Arguments:**\n\n"
            "| Argument | Description |\n"
            "|----------|-------------|\n"
            "| `<commands>` | Command and arguments to run (interactive shell if omitted) |\n\n");
  // A command with nothing but a description: heading, description, usage.
  EXPECT_EQ(section(doc, "### info"), "### info\n\nShow device information\n\n**Usage:**\n\n```\ninfo\n```\n\n");
  EXPECT_EQ(section(doc, "### get"),
            "### get\n\nRead a setting\n\n**Usage:**\n\n```\nget <KEY>\n```\n\n"
            "**Arguments:**\n\n| Argument | Description |\n|----------|-------------|\n"
            "| `<key>` (required) | Setting name |\n\n");
  // The document ends with the last section's blank line; the caller adds one line break.
  EXPECT_EQ(doc.substr(doc.size() - 2), "\n\n");
}

TEST(MarkdownHelp, UsageLines) {
  auto root = make_tree();
  CLI::App* device = root->get_subcommand("device");
  // Gathers the pieces of a usage line in one command: required named options are spelled out, an
  // optional positional stands in brackets, rest has no type name and so shows its own name in
  // capitals, and the hidden positional is left out. No optional named option is declared, hence
  // no `[OPTIONS]`.
  CLI::App* opts = root->add_subcommand("opts", "Options of every kind");
  opts->add_option("--name", "Required")->type_name("NAME")->required();
  opts->add_flag("--force")->description("Required flag")->required();
  opts->add_option("file", "Optional one")->type_name("FILE");
  opts->add_option("rest", "Many")->expected(1, -1)->required();
  opts->add_option("secret", "Hidden positional")->group("");
  CLI::App* only_hidden = root->add_subcommand("quiet", "Only a hidden option");
  only_hidden->add_flag("--internal")->group("");
  CLI::App* optional_group = root->add_subcommand("maybe", "Optional subcommand");
  optional_group->add_subcommand("one", "One");
  optional_group->add_subcommand("secret", "Hidden")->group("");

  struct Case {
    const CLI::App* command;
    const char* usage;
  };
  // `[OPTIONS]` needs a visible optional option of the command itself. device has only its
  // built-in help flag and quiet adds only a hidden one, so neither gets it, and the root's global
  // options do not count for its children.
  const Case cases[] = {
      {root.get(), "qlix [OPTIONS] [COMMAND]"},
      {device, "device <COMMAND>"},
      {device->get_subcommand("list"), "list [OPTIONS]"},
      {root->get_subcommand("completions"), "completions <SHELL>"},
      {opts, "opts --name <NAME> --force [FILE] <REST>..."},
      {only_hidden, "quiet"},
      {optional_group, "maybe [COMMAND]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command->get_name());
    std::string out;
    render_usage(*c.command, out);
    EXPECT_EQ(out, "**Usage:**\n\n```\n" + std::string(c.usage) + "\n```\n\n");
  }
}

TEST(MarkdownHelp, HiddenCommandsAndAliasesHaveNoSectionOrRow) {
  auto root = make_tree();
  const std::string doc = generate_markdown(*root);
  // A plain substring search over the whole document, so a visible description in make_tree that
  // happens to contain one of these words, such as "author" for auth, would fail here too.
  for (const char* hidden : {"self-update", "auth", "login", "completions", "sso-token"}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(doc.find(hidden), std::string::npos);
  }
  EXPECT_EQ(doc.find("`cast`"), std::string::npos);
  EXPECT_EQ(doc.find("(#cast)"), std::string::npos);
  // Global options are listed once, at the root, and nowhere else.
  EXPECT_EQ(count(doc, "--device"), 1u);
  // An option named in another description cannot be counted this way: --format also appears in
  // the text of --json and would give 2.
  EXPECT_EQ(count(doc, "--verbose"), 1u);
}

TEST(MarkdownHelp, HeadingDepthsFollowTheTree) {
  auto root = make_tree();
  root->get_subcommand("device")->get_subcommand("list")->add_subcommand("deeper", "Nested");
  const std::string doc = generate_markdown(*root);
  // The leading line break pins a heading to the start of its line; without it "## get" would also
  // be found inside "### get". The root heading has none because it opens the document.
  for (const char* heading : {"# qlix\n", "\n## device\n", "\n### list\n", "\n#### deeper\n", "\n## config\n",
                              "\n### get\n", "\n## casting\n", "\n## shell\n"}) {
    SCOPED_TRACE(heading);
    EXPECT_NE(doc.find(heading), std::string::npos);
  }
  // Sections come in declaration order, children right after their parent.
  EXPECT_LT(doc.find("## device"), doc.find("### list"));
  // deeper belongs to list, so it comes before list's sibling info: the walk is depth first.
  EXPECT_LT(doc.find("#### deeper"), doc.find("### info"));
  EXPECT_LT(doc.find("### info"), doc.find("## config"));
}

TEST(MarkdownHelp, SameNamedSubcommandsShareTheirAnchor) {
  auto root = make_tree();
  const std::string doc = generate_markdown(*root);
  EXPECT_NE(section(doc, "## device").find("| [`list`](#list) | List connected devices |\n"), std::string::npos);
  EXPECT_NE(section(doc, "## config").find("| [`list`](#list) | List all settings |\n"), std::string::npos);
  // Both rows link to #list since the anchor comes from the command name alone, without the
  // parent's name or a number.
  EXPECT_EQ(count(doc, "\n### list\n"), 2u);
}

TEST(MarkdownHelp, OptionCells) {
  CLI::App app("Options", "opts");
  app.add_option("-x", "Short only")->type_name("X");
  app.add_flag("-y")->description("Short-only flag");
  app.add_option("--plain", "No value name");
  // IsMember adds its choices to the type name that CLI11 reports; the cell must show just SHELL.
  app.add_option("-s,--shell", "With validator")->type_name("SHELL")->check(CLI::IsMember({"bash", "zsh"}));
  // default_str only sets the text to show and is not validated, so 100 may lie outside the range
  // 0 to 10.
  app.add_option("-n,--lines", "Counted")->type_name("LINES")->default_str("100")->check(CLI::Range(0, 10));
  app.add_option("--pipe", "a|b\nsecond line\r\nthird");
  // A bar would end the table cell, so it is escaped in the default as well; the lone 0xFF byte is
  // ill-formed UTF-8 and becomes U+FFFD.
  app.add_option("--odd-default", "Bytes")->type_name("V")->default_str("a\xff|b");
  // This renderer lists an option of the empty group like the others, whereas the usage line omits
  // it.
  app.add_flag("--secret")->description("Hidden")->group("");
  app.add_option("--version", "A value, not the parser's flag")->type_name("VERSION");
  app.add_flag("--help-like")->description("");

  // as_const selects the overload that returns pointers to const options; a vector of non-const
  // pointers is a different type and does not convert.
  const std::string table = render_options_table(std::as_const(app).get_options());
  const char* rows[] = {
      "| `-x <X>` | Short only |\n",
      "| `-y` | Short-only flag |\n",
      "| `--plain` | No value name |\n",
      "| `-s, --shell <SHELL>` | With validator |\n",
      "| `-n, --lines <LINES>` | Counted (default: 100) |\n",
      "| `--pipe` | a\\|b second line third |\n",
      "| `--odd-default <V>` | Bytes (default: a\xEF\xBF\xBD\\|b) |\n",
      "| `--secret` | Hidden |\n",
      "| `--version <VERSION>` | A value, not the parser's flag |\n",
      "| `--help-like` |  |\n",
  };
  size_t last = 0;
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    size_t at = table.find(row);
    ASSERT_NE(at, std::string::npos) << table;
    EXPECT_GE(at, last);  // declaration order
    last = at;
  }
  // The parser's own help flag is never a row.
  EXPECT_EQ(table.find("--help |"), std::string::npos);
  EXPECT_EQ(table.find("`-h"), std::string::npos);
  EXPECT_EQ(table.find("`-x, "), std::string::npos);  // short-only: the short name once
}

TEST(MarkdownHelp, ArgumentRows) {
  CLI::App app("Arguments", "args");
  app.add_option("shell", "Shell type")->type_name("SHELL")->required();
  app.add_option("extra", "Two\nlines | bar");
  app.add_option("internal", "Hidden positional")->group("");
  app.add_option("--named", "Not an argument");
  EXPECT_EQ(render_arguments_table(std::as_const(app).get_options()),
            "**Arguments:**\n\n| Argument | Description |\n|----------|-------------|\n"
            "| `<shell>` (required) | Shell type |\n"
            "| `<extra>` | Two lines \\| bar |\n"
            "| `<internal>` | Hidden positional |\n\n");

  CLI::App bare("Nothing", "bare");
  // Without rows even the heading and the table head are left out.
  EXPECT_EQ(render_arguments_table(std::as_const(bare).get_options()), "");
  EXPECT_EQ(render_options_table(std::as_const(bare).get_options()), "");  // only -h/--help
  EXPECT_EQ(render_subcommands_table(std::as_const(bare).get_subcommands([](const CLI::App*) { return true; }), true),
            "");
}

TEST(MarkdownHelp, SubcommandRowsLinkedAndPlain) {
  CLI::App app("Parent", "parent");
  app.add_subcommand("one", "First | with bar");
  app.add_subcommand("help", "Print help");
  app.add_subcommand("two", "");
  app.add_subcommand("hidden", "Hidden")->group("");
  // With a filter CLI11 returns the declared subcommands; without an argument it returns those
  // that were parsed, and nothing is parsed here.
  auto subs = std::as_const(app).get_subcommands([](const CLI::App*) { return true; });
  // The filter lets help and the hidden command through, so it is the renderer that drops them.
  EXPECT_EQ(render_subcommands_table(subs, true),
            "**Subcommands:**\n\n| Command | Description |\n|---------|-------------|\n"
            "| [`one`](#one) | First \\| with bar |\n"
            "| [`two`](#two) |  |\n\n");
  EXPECT_EQ(render_subcommands_table(subs, false),
            "**Subcommands:**\n\n| Command | Description |\n|---------|-------------|\n"
            "| `one` | First \\| with bar |\n"
            "| `two` |  |\n\n");
}

TEST(MarkdownHelp, NeverMentionsTheParsersOwnEntries) {
  auto root = make_tree();
  // As a parse-ready tree would have them: version flag, help subcommands, help-all.
  root->set_version_flag("-V,--version", "1.1.0dev");
  root->set_help_all_flag("--help-all", "Everything");
  root->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  root->get_subcommand("device")->add_subcommand("help", "Print help");
  const std::string doc = generate_markdown(*root);
  // The search is literal and case-sensitive: -v and --markdown-help stay in the document without
  // matching "-V" or "--help".
  for (const char* word : {"`-h", "--help", "-V", "--version", "`help`", "# help", "(#help)", "1.1.0dev"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(doc.find(word), std::string::npos);
  }
}

TEST(MarkdownHelp, AboutParagraph) {
  CLI::App with("Line one\nline two", "with");
  CLI::App without("", "without");
  std::string out;
  render_about(with, out);
  // The line break survives in a paragraph, while in a table cell it becomes a space.
  EXPECT_EQ(out, "Line one\nline two\n\n");
  out.clear();
  render_about(without, out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(generate_markdown(without), "# without\n\n**Usage:**\n\n```\nwithout\n```\n\n");
}

TEST(MarkdownHelp, OptionGroupsBelongToTheirCommand) {
  CLI::App app("Grouped", "grouped");
  app.add_flag("--first")->description("Before the group");
  // CLI11 stores an option group as a nameless subcommand. Its options must join the parent's
  // table after --first, and the group itself must produce neither a subcommand row nor a heading.
  CLI::Option_group* group = app.add_option_group("Mode", "Pick one");
  group->add_flag("--fast")->description("Quick");
  group->add_option("--level", "Depth")->type_name("LEVEL");
  group->require_option(0, 1);
  const std::string doc = generate_markdown(app);
  EXPECT_NE(doc.find("| `--first` | Before the group |\n| `--fast` | Quick |\n| `--level <LEVEL>` | Depth |\n"),
            std::string::npos)
      << doc;
  EXPECT_EQ(doc.find("Subcommands"), std::string::npos);
  EXPECT_EQ(doc.find("##"), std::string::npos);
}

}  // namespace
}  // namespace qlix_lib::utils::markdown_help
