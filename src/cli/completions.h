// Shell completion scripts for the command tree.
//
// `generate_completions` writes a self-contained script for one shell that
// completes every command word, every subcommand word at any depth and every
// option (long and short) of the tree it is given. The tree is expected to be
// the result of `build_visible_command` (cli/visible.h): every subcommand in
// it is offered, and aliases are never offered. The options of the root are
// global: they are offered at every depth, next to the options of the
// command being completed. After an option that takes a value, the script
// offers the option's possible values when the tree lists them (a member-set
// validator such as `CLI::IsMember`), and otherwise falls back to the
// shell's default (file names) or nothing. After a word that names none of
// the subcommands of a command that takes no positionals (a mistyped word,
// a hidden command, an alias), nothing more is offered there.
//
// Each script registers itself for the program name it is generated for:
//   bash        a function `_<name>` registered with `complete -F`
//   zsh         a `#compdef <name>` function `_<name>` (also usable when sourced)
//   fish        `complete -c <name>` lines with helper functions `__fish_<name>_*`
//   powershell  `Register-ArgumentCompleter -Native -CommandName '<name>'`
//   elvish      `edit:completion:arg-completer[<name>]`
// Characters of the name that are not letters, digits or '_' become '_' in
// function names. Every text taken from the tree (words and help texts) is
// quoted for the target shell, so no text can run as code when the script is
// loaded or used.
#pragma once

#include <string>
#include <string_view>

#include "utils/cli_fwd.h"

namespace qlix_lib::cli {

// The shell of the `completions` command, in declaration order.
enum class ShellType { Bash, Zsh, Fish, PowerShell, Elvish };

// The command-line word of a shell: "bash", "zsh", "fish", "powershell", "elvish".
std::string_view shell_type_name(ShellType shell);

// The completion script of `shell` for the tree `visible_root`, registered for
// the program `bin_name`. Pure: reads only the tree, never fails.
std::string generate_completions(ShellType shell, const CLI::App& visible_root, std::string_view bin_name);

}  // namespace qlix_lib::cli
