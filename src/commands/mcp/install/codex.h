// The Codex CLI target: its config.toml gets one table for the server,
// [mcp_servers.NAME] with the command and its arguments. The file is edited
// as text (only table headers are read), so everything outside that table
// keeps its exact bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/mcp/install/common.h"

namespace qlix_lib::commands::mcp::install::codex {

// A TOML basic string: `"`, `\` and control characters escaped.
std::string toml_basic_string(std::string_view text);
// A key as written in a header: bare when it is [A-Za-z0-9_-]+, else a basic
// string (so "my.server" stays one key).
std::string toml_key(std::string_view key);

// One line of a TOML text with its line ending, and, when it is a table
// header outside any multi-line value, the header's key path.
struct TomlLine {
  std::string_view text;
  std::optional<std::vector<std::string>> header;
  // The line begins outside any multi-line string, array or inline table.
  bool top_level = true;
};
// Splits a TOML text into lines (each keeping its terminator) and reads the
// table headers ([a.b] and [[a.b]], keys bare, quoted or literal, escapes
// decoded). A line inside a multi-line string, array or inline table is
// never a header.
std::vector<TomlLine> scan_toml_lines(std::string_view text);

// The server's table: "[mcp_servers.NAME]", command and arguments, each line
// ending with a line feed.
std::string codex_section(const fs::path& executable, const std::string& name);

[[nodiscard]] Expected<fs::path> get_codex_config_path();
// The server may be written as its own table ([mcp_servers.NAME]), as an
// inline table (NAME = { ... } under [mcp_servers]) or as dotted keys
// (NAME.command = ... under [mcp_servers], or mcp_servers.NAME.command = ...
// at the top). True when that entry holds the same command.
bool is_toml_server_already_installed(std::string_view existing, const std::string& name, const fs::path& executable);
// The existing text (trailing whitespace dropped) followed by the server's
// table; the "already exists" error when the text has an entry of that
// server in any form, an error when the server list is one value
// (mcp_servers = { ... }) that no table can join.
[[nodiscard]] Expected<std::string> generate_codex_toml(const fs::path& executable, const std::string& name,
                                                        const std::optional<std::string>& existing);
// The same after removing the server's table and its sub-tables (a comment
// block directly above the next table stays with that table). An entry
// written as an inline table or dotted keys is replaced where it stands, in
// the same form, and nothing is appended.
[[nodiscard]] Expected<std::string> generate_codex_toml_force(const fs::path& executable, const std::string& name,
                                      const std::optional<std::string>& existing);

[[nodiscard]] Expected<void> install_codex(InstallContext& context, const InstallTarget& target);

}  // namespace qlix_lib::commands::mcp::install::codex
