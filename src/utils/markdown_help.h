// The Markdown reference of a command tree, printed by `--markdown-help`.
//
// The generator walks a tree as it is declared (before it is prepared for
// parsing) and writes, for every visible command, a heading, its
// description, its usage line and up to three tables: arguments, options and
// subcommands. Hidden commands (CLI11's empty group), nameless option groups
// (whose options belong to the command holding them) and subcommands named
// "help" get no section and no row. The parser's own help, help-all and
// version flags are never listed, nor are flags whose identifier is "help"
// or "version"; an option that takes a value keeps its row whatever its
// name (so a `--version <VERSION>` option of some command is documented).
//
// CLI11 keeps a single description per command; it is the short about text
// and the only description paragraph rendered.
//
// Everything here is pure: it reads the tree, appends or returns text and
// never fails.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "utils/cli_fwd.h"

namespace qlix_lib::utils::markdown_help {

// The whole reference: the section of `root` at depth 1 with the sections of
// all visible descendants inside it. The caller prints it followed by one
// line break.
std::string generate_markdown(const CLI::App& root);

// Appends the section of `command` at `depth` (the number of "#" of its
// heading) to `out`, then the sections of its visible subcommands at
// depth + 1, in declaration order.
void generate_command_markdown(const CLI::App& command, std::string& out, std::size_t depth);

// Appends the description of `command`, followed by an empty line; nothing
// when it has none.
void render_about(const CLI::App& command, std::string& out);

// Appends the usage block of `command`: "**Usage:**", an empty line, the
// usage line in a fenced block, an empty line. The usage line is written as
// for the command taken on its own: its own name, "[OPTIONS]" when it has
// optional visible options, each required option, its visible positionals
// ("<NAME>" required, "[NAME]" optional, "..." after one that takes several
// words) and "<COMMAND>" or "[COMMAND]" when it has visible subcommands
// (angle brackets when one is required).
void render_usage(const CLI::App& command, std::string& out);

// The arguments table of the positionals in `arguments` (options with
// neither a short nor a long name, hidden ones included); empty when there
// are none.
std::string render_arguments_table(const std::vector<const CLI::Option*>& arguments);

// The options table of the named options in `arguments` (hidden ones
// included, help/version flags left out); empty when there are none.
std::string render_options_table(const std::vector<const CLI::Option*>& arguments);

// The subcommands table of the visible entries of `subcommands`; with
// `linked`, each name links to the anchor of its section. Empty when no
// entry is visible.
std::string render_subcommands_table(const std::vector<const CLI::App*>& subcommands, bool linked);

}  // namespace qlix_lib::utils::markdown_help
