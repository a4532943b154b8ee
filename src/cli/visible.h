// The visible part of a command tree, for the completion scripts.
//
// `build_visible_command` copies a tree without its hidden commands (those in
// the empty group), so that a generator walking the copy offers exactly the
// command words and options that the help shows.
//
// What the copy holds, per command:
//   - the name and the description (the short about text);
//   - every option in declaration order, hidden ones included: short, long
//     and positional names, help text, group, type name, value counts (so
//     flags and counters stay flags), multi-option policy, required, default
//     text and environment variable. Validators are not copied; their
//     descriptions stay part of the copied type name (for example
//     "SHELL:{bash,zsh}"), which is where the completion scripts read the
//     possible values from. Options of nameless option groups are copied
//     into the command itself;
//   - the help flag as the source has it (or none), and the version flag
//     with its version text when the source has one;
//   - the minimum and maximum number of required subcommands;
//   - the visible subcommands, recursively, in order.
// Not copied: aliases, footers, the formatter (and with it any text shown
// before the help), callbacks, fallthrough and every other parser setting.
// CLI11 has no setting for "positional arguments conflict with subcommands"
// (a subcommand's exclusion of its parent's options is private to CLI11), so
// there is nothing to carry for it; its parser already takes a word that
// names a subcommand as that subcommand before any positional.
//
// The copy is meant to be walked, not parsed: bound variables and callbacks
// of the source are not carried over.
#pragma once

#include <memory>

#include "utils/cli_fwd.h"

namespace qlix_lib::cli {

// A new tree with the same name as `source`, holding `source` and its visible
// descendants as described above. `source` is not changed and may be
// destroyed afterwards.
std::unique_ptr<CLI::App> build_visible_command(const CLI::App& source);

}  // namespace qlix_lib::cli
