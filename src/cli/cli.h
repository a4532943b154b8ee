// The command line of qlix: the root command with its global options, the
// top-level commands in their fixed order, and the parse result `Cli`.
//
// Each top-level command group declares its own subcommands and options and
// builds its own record from the parse matches; this module hangs them into
// the tree through one `CommandRegistration` each. A command whose group is
// not part of the build is absent from the tree (using it is a usage error).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/completions.h"
#include "commands/adb/args.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands {
template <typename T>
class RecordCommand;
struct SubcommandDeclaration;
}  // namespace qlix_lib::commands

namespace qlix_lib::core {
class Context;
}  // namespace qlix_lib::core

namespace qlix_lib::cli {

using utils::output::OutputFormat;

// One parsed top-level command: its word, the words of the subcommands
// chosen under it (outermost first), and the group's own record.
struct Commands {
  std::string name;
  std::vector<std::string> path;
  std::any payload;

  // True for the words of the 26 top-level commands.
  static bool has_subcommand(std::string_view name);
};

using commands::adb::LogArgs;
using commands::adb::ShellArgs;

// The inline argument of `completions`.
struct CompletionsArgs {
  ShellType shell = ShellType::Bash;
};

// The parse result of the root command.
struct Cli {
  std::optional<std::string> device;
  OutputFormat format = OutputFormat::Table;
  bool json = false;
  bool markdown_help = false;
  std::uint8_t verbose = 0;
  std::uint8_t quiet = 0;
  std::optional<Commands> command;

  OutputFormat effective_format() const { return json ? OutputFormat::Json : format; }
  int net_verbosity() const { return int(verbose) - int(quiet); }

  // The complete root command as the groups declare it: no version, no text
  // before its help, no `help` subcommands, global options on the root only.
  static std::unique_ptr<CLI::App> command_tree();

  // The tree to parse `args` (the command line without the program path)
  // against. When the first command word, after global options only, names
  // a group and no later word could reach another top-level command, that
  // is the root with its global options and that group's subtree alone;
  // otherwise (no command word, help, version, completions, the markdown
  // reference, unknown words, anything unclear) the complete tree. Parsing
  // `args` against either gives the same result and prints the same texts;
  // the smaller tree is only cheaper to build and prepare. The version flag
  // alone ("-V", "--version") gets the root without any command; the root's
  // help alone ("-h", "--help", "help", or no words at all) gets every
  // top-level command without its subcommands and options.
  static std::unique_ptr<CLI::App> command_tree_for(const std::vector<std::string>& args);
};

// How a command is named in usage records and request descriptions.
enum class UsageName {
  Word,             // the word alone ("log", "perf"), subcommands or not
  WordAndPath,      // "device:list"; the request description carries "subcommand"
  WordAndPathOnly,  // "xxzoptra:focus"; the request description has no "subcommand"
};

// One top-level command: its row in the tree and the help, and how its group
// joins the tree. `declare` adds its subcommands and options to the command
// created for it; `from_matches` builds its record after a parse. `run` is
// the dispatcher's arm: it receives the run's context (device, output
// format, settings, backend, streams) and uses what the command takes.
struct CommandRegistration {
  std::string_view name;
  std::string_view about;
  bool hidden = false;
  std::string_view alias;
  bool group = false;  // requires a subcommand of its own
  UsageName usage = UsageName::Word;
  // Shown at the top of the command's own help in place of `about` (its
  // line in the root's list keeps `about`); empty for none.
  std::string_view long_about = {};
  // Adds the command's own entry under the root, for a command that fills
  // its record as it is parsed; a plain command when absent.
  std::function<CLI::App*(CLI::App& root, std::string name, std::string about)> add;
  std::function<void(CLI::App&)> declare;
  // For a group that can declare its subcommands one at a time (in the
  // order `declare` adds them all): a tree built for a line that reaches
  // only one of them declares that one alone.
  std::span<const commands::SubcommandDeclaration> subcommands;
  std::function<Expected<std::any, Error>(const CLI::App&)> from_matches;
  std::function<Expected<void, Error>(const Commands&, core::Context& context)> run;
};

// The 26 top-level commands in the order of the help, one row each: the
// tree, the help and the dispatcher all read them from here.
const std::vector<CommandRegistration>& command_table();

// The command of `name` (its word, not an alias); absent for any other word.
const CommandRegistration* find_registration(std::string_view name);

// The commands that have no group of their own fill their record as they
// are parsed, each from its own options.
using LogCommand = commands::RecordCommand<LogArgs>;
using ShellCommand = commands::RecordCommand<ShellArgs>;
using CompletionsCommand = commands::RecordCommand<CompletionsArgs>;
void declare_log_args(LogCommand& log);
LogArgs log_args_from_matches(const LogCommand& log);
void declare_shell_args(ShellCommand& shell);
// The words given, whether the device command's options or its own.
ShellArgs shell_args_from_matches(const ShellCommand& shell);
void declare_completions_args(CompletionsCommand& completions);
CompletionsArgs completions_args_from_matches(const CompletionsCommand& completions);

// The text printed by `self-update`.
extern const char* const kSelfUpdateNotice;

// Adds the root's text before its help (shown only in the root's help, with
// colour codes removed when standard output is not a terminal).
void attach_banner(CLI::App& root, std::string banner);
// The same with the banner made only when that help is written.
void attach_banner(CLI::App& root, std::function<std::string()> make_banner);

// Prepares a tree for parsing: copies the global options into every
// subcommand (so they parse at any depth and show in every help) and adds a
// `help` subcommand to every command that has subcommands.
void prepare_for_parsing(CLI::App& root);

// What the parse of a command line ended with.
struct ParseOutcome {
  std::optional<Cli> cli;  // set when parsing succeeded
  int exit_code = 0;       // when `cli` is absent: 0 (help, version) or 2 (usage error)
};

// Parses `args` (without the program path) against a prepared `root`.
// Help, version and usage errors are printed here (help and version on
// standard output, errors on standard error) and reported as an exit code.
ParseOutcome parse_command_line(CLI::App& root, const std::vector<std::string>& args);

// Marks the start of the shell command's own words with "--", so that every
// word from the first one on, dash or not, belongs to it.
std::vector<std::string> protect_shell_words(const std::vector<std::string>& args);

}  // namespace qlix_lib::cli
