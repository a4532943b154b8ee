#include "commands/mcp/install/codex.h"

#include <cstdio>
#include <ostream>

#include "auth/token.h"
#include "utils/file_lock.h"
#include "utils/text.h"

namespace qlix_lib::commands::mcp::install::codex {

namespace {

bool is_bare_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Reads a dotted key at `i` (bare, quoted or literal parts, escapes
// decoded), leaving `i` just past it and its trailing blanks. `ends`, when
// given, gets the offset just past each part. Absent when no key is there.
std::optional<std::vector<std::string>> parse_key_path(std::string_view line, size_t& i,
                                                       std::vector<size_t>* ends = nullptr) {
  auto skip_blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  std::vector<std::string> keys;
  for (;;) {
    skip_blanks();
    if (i >= line.size()) return std::nullopt;
    std::string key;
    if (line[i] == '"') {
      for (++i;; ++i) {
        if (i >= line.size() || line[i] == '\n' || line[i] == '\r') return std::nullopt;
        char c = line[i];
        if (c == '"') break;
        if (c != '\\') {
          key += c;
          continue;
        }
        if (++i >= line.size()) return std::nullopt;
        switch (line[i]) {
          case 'b': key += '\b'; break;
          case 't': key += '\t'; break;
          case 'n': key += '\n'; break;
          case 'f': key += '\f'; break;
          case 'r': key += '\r'; break;
          case 'e': key += '\x1b'; break;
          case '"': key += '"'; break;
          case '\\': key += '\\'; break;
          case 'u':
          case 'U': {
            const size_t n = line[i] == 'u' ? 4 : 8;
            if (i + n >= line.size()) return std::nullopt;
            unsigned long cp = 0;
            for (size_t k = 1; k <= n; ++k) {
              char h = line[i + k];
              int v = (h >= '0' && h <= '9')   ? h - '0'
                      : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                      : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                               : -1;
              if (v < 0) return std::nullopt;
              cp = cp * 16 + static_cast<unsigned long>(v);
            }
            // A surrogate or a value beyond U+10FFFF is not a character.
            if (cp > 0x10FFFF || !utils::append_utf8(key, static_cast<char32_t>(cp))) return std::nullopt;
            i += n;
            break;
          }
          default: return std::nullopt;
        }
      }
      ++i;
    } else if (line[i] == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      key = std::string(line.substr(i + 1, end - i - 1));
      if (key.find('\n') != std::string::npos) return std::nullopt;
      i = end + 1;
    } else {
      size_t start = i;
      while (i < line.size() && is_bare_char(line[i])) ++i;
      if (i == start) return std::nullopt;
      key = std::string(line.substr(start, i - start));
    }
    keys.push_back(std::move(key));
    if (ends != nullptr) ends->push_back(i);
    skip_blanks();
    if (i < line.size() && line[i] == '.') {
      ++i;
      continue;
    }
    return keys;
  }
}

// Reads a header at `i` (just past the leading blanks): "[" or "[[", dotted
// keys, the closing brackets, then only blanks or a comment. Absent when the
// line is not a well-formed header.
std::optional<std::vector<std::string>> parse_header(std::string_view line, size_t i) {
  if (i >= line.size() || line[i] != '[') return std::nullopt;
  ++i;
  const bool array = i < line.size() && line[i] == '[';
  if (array) ++i;
  auto keys = parse_key_path(line, i);
  if (!keys) return std::nullopt;
  if (i >= line.size() || line[i] != ']') return std::nullopt;
  ++i;
  if (array) {
    if (i >= line.size() || line[i] != ']') return std::nullopt;
    ++i;
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != '#' && line[i] != '\r' && line[i] != '\n') return std::nullopt;
  return keys;
}

bool is_comment_line(std::string_view line) {
  std::string_view t = utils::trim(line);
  return !t.empty() && t.front() == '#';
}

std::string rtrim(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r' ||
                     text[end - 1] == '\v' || text[end - 1] == '\f')) {
    --end;
  }
  return std::string(text.substr(0, end));
}

std::vector<std::string> server_path(const std::string& name) { return {"mcp_servers", name}; }

bool has_prefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::string command_line(const fs::path& executable) { return "command = " + toml_basic_string(path_text(executable)); }

}  // namespace

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string toml_key(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_char)) return std::string(key);
  return toml_basic_string(key);
}

std::vector<TomlLine> scan_toml_lines(std::string_view text) {
  std::vector<TomlLine> lines;
  enum class In { Value, MultiBasic, MultiLiteral } state = In::Value;
  int depth = 0;  // open arrays and inline tables
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, end - pos);
    TomlLine entry{line, std::nullopt, state == In::Value && depth == 0};
    size_t i = 0;
    if (entry.top_level) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i < line.size() && line[i] == '[') {
        entry.header = parse_header(line, i);
        if (entry.header) i = line.size();  // the rest is at most a comment
      }
    }
    while (i < line.size()) {
      char c = line[i];
      if (state == In::MultiBasic) {
        if (c == '\\') {
          i += 2;
        } else if (line.substr(i, 3) == "\"\"\"") {
          state = In::Value;
          i += 3;
        } else {
          ++i;
        }
        continue;
      }
      if (state == In::MultiLiteral) {
        if (line.substr(i, 3) == "'''") {
          state = In::Value;
          i += 3;
        } else {
          ++i;
        }
        continue;
      }
      if (c == '#') break;
      if (line.substr(i, 3) == "\"\"\"") {
        state = In::MultiBasic;
        i += 3;
      } else if (line.substr(i, 3) == "'''") {
        state = In::MultiLiteral;
        i += 3;
      } else if (c == '"') {
        for (++i; i < line.size() && line[i] != '"' && line[i] != '\n'; ++i) {
          if (line[i] == '\\') ++i;
        }
        ++i;
      } else if (c == '\'') {
        size_t close = line.find('\'', i + 1);
        i = close == std::string_view::npos ? line.size() : close + 1;
      } else {
        if (c == '[' || c == '{') ++depth;
        if ((c == ']' || c == '}') && depth > 0) --depth;
        ++i;
      }
    }
    lines.push_back(entry);
    pos = end;
  }
  return lines;
}

std::string codex_section(const fs::path& executable, const std::string& name) {
  return "[mcp_servers." + toml_key(name) + "]\n" + command_line(executable) + "\nargs = [\"mcp\", \"server\"]\n";
}

Expected<fs::path> get_codex_config_path() {
  auto home = home_directory();
  if (!home) return unexpected(home.error());
  return *home / ".codex" / "config.toml";
}

namespace {

// A key/value line of the server's own entry written outside its table: an
// inline table (`qlix = { ... }` under [mcp_servers]) or dotted keys
// (`qlix.command = ...`, `mcp_servers.qlix.args = ...`). `prefix` is the
// key as written up to and including the server's name.
struct KeyValueEntry {
  size_t first = 0;  // line index of the statement
  size_t end = 0;    // one past its last line
  bool inline_table = false;
  std::string indent;
  std::string prefix;
  std::vector<std::string> rest;  // the keys after the server's name
  std::string_view value;         // the value on the first line, up to the line's end
};

// Where the server is written in a TOML text.
struct ServerEntries {
  std::vector<std::pair<size_t, size_t>> tables;  // [header, end) line ranges of its tables
  std::vector<KeyValueEntry> key_values;
  // The whole server list (or a table above it) is a value, such as
  // `mcp_servers = { ... }`: no table can be added beside it.
  bool list_is_a_value = false;
};

bool starts_with_path(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return has_prefix(path, prefix);
}

ServerEntries find_server_entries(const std::vector<TomlLine>& lines, const std::string& name) {
  const std::vector<std::string> own = server_path(name);
  ServerEntries found;
  std::vector<std::string> table;
  for (size_t i = 0; i < lines.size(); ++i) {
    const TomlLine& line = lines[i];
    if (line.header) {
      table = *line.header;
      if (!has_prefix(table, own)) continue;
      size_t end = i + 1;
      while (end < lines.size() && !(lines[end].header && !has_prefix(*lines[end].header, own))) ++end;
      found.tables.emplace_back(i, end);
      continue;
    }
    if (!line.top_level || has_prefix(table, own)) continue;
    std::string_view text = line.text;
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at >= text.size() || text[at] == '#' || text[at] == '\n' || text[at] == '\r') continue;
    const size_t key_begin = at;
    std::vector<size_t> ends;
    auto keys = parse_key_path(text, at, &ends);
    if (!keys || at >= text.size() || text[at] != '=') continue;
    std::vector<std::string> full = table;
    full.insert(full.end(), keys->begin(), keys->end());
    if (full.size() < own.size()) {
      if (starts_with_path(own, full)) found.list_is_a_value = true;
      continue;
    }
    if (!has_prefix(full, own)) continue;
    KeyValueEntry entry;
    entry.first = i;
    entry.end = i + 1;
    while (entry.end < lines.size() && !lines[entry.end].top_level) ++entry.end;
    entry.inline_table = full.size() == own.size();
    entry.indent = std::string(text.substr(0, key_begin));
    // The key part that names the server: the table path covers the rest.
    const size_t name_part = own.size() - table.size() - 1;
    entry.prefix = std::string(text.substr(key_begin, ends[name_part] - key_begin));
    entry.rest.assign(full.begin() + static_cast<std::ptrdiff_t>(own.size()), full.end());
    ++at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    entry.value = text.substr(at);
    found.key_values.push_back(std::move(entry));
  }
  return found;
}

bool has_entries(const ServerEntries& found) { return !found.tables.empty() || !found.key_values.empty(); }

// A value that is exactly `wanted`, followed by nothing but blanks or a comment.
bool value_is(std::string_view value, std::string_view wanted) {
  if (!value.starts_with(wanted)) return false;
  std::string_view rest = utils::trim(value.substr(wanted.size()));
  return rest.empty() || rest.front() == '#';
}

// An inline table `{ ... command = "X" ... }` whose command is `wanted`.
bool inline_command_is(std::string_view value, std::string_view wanted) {
  for (size_t at = value.find("command"); at != std::string_view::npos; at = value.find("command", at + 1)) {
    const char before = at == 0 ? ' ' : value[at - 1];
    if (before != '{' && before != ',' && before != ' ' && before != '\t') continue;
    size_t i = at + 7;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= value.size() || value[i] != '=') continue;
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (!value.substr(i).starts_with(wanted)) continue;
    i += wanted.size();
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i < value.size() && (value[i] == ',' || value[i] == '}')) return true;
  }
  return false;
}

Error list_is_a_value_error() {
  return Error(
      "The MCP server list is written as one value (mcp_servers = { ... }); write it as [mcp_servers] tables to "
      "install into it");
}

}  // namespace

bool is_toml_server_already_installed(std::string_view existing, const std::string& name, const fs::path& executable) {
  const std::vector<std::string> own = server_path(name);
  const std::string wanted = command_line(executable);
  const std::vector<TomlLine> lines = scan_toml_lines(existing);
  bool inside = false;
  for (const TomlLine& line : lines) {
    if (line.header) {
      inside = *line.header == own;
      continue;
    }
    if (!inside) continue;
    if (value_is(utils::trim(line.text), wanted)) return true;
  }
  const std::string command = toml_basic_string(path_text(executable));
  for (const KeyValueEntry& entry : find_server_entries(lines, name).key_values) {
    if (entry.inline_table && inline_command_is(entry.value, command)) return true;
    if (entry.rest == std::vector<std::string>{"command"} && value_is(entry.value, command)) return true;
  }
  return false;
}

Expected<std::string> generate_codex_toml(const fs::path& executable, const std::string& name,
                                          const std::optional<std::string>& existing) {
  if (!existing) return codex_section(executable, name);
  const ServerEntries found = find_server_entries(scan_toml_lines(*existing), name);
  if (has_entries(found)) return unexpected(already_exists_error(name));
  if (found.list_is_a_value) return unexpected(list_is_a_value_error());
  return rtrim(*existing) + "\n" + codex_section(executable, name);
}

Expected<std::string> generate_codex_toml_force(const fs::path& executable, const std::string& name,
                                                const std::optional<std::string>& existing) {
  if (!existing) return codex_section(executable, name);
  const std::vector<TomlLine> lines = scan_toml_lines(*existing);
  const ServerEntries found = find_server_entries(lines, name);
  if (found.list_is_a_value && found.key_values.empty()) return unexpected(list_is_a_value_error());
  // What replaces the first key/value line of the server's entry: the same
  // form at the same place.
  std::string in_place;
  if (!found.key_values.empty()) {
    const KeyValueEntry& first = found.key_values.front();
    const std::string command = toml_basic_string(path_text(executable));
    if (first.inline_table) {
      in_place = first.indent + first.prefix + " = { command = " + command + ", args = [\"mcp\", \"server\"] }\n";
    } else {
      in_place = first.indent + first.prefix + ".command = " + command + "\n" + first.indent + first.prefix +
                 ".args = [\"mcp\", \"server\"]\n";
    }
  }
  std::vector<char> dropped(lines.size(), 0);
  for (const KeyValueEntry& entry : found.key_values) {
    for (size_t k = entry.first; k < entry.end; ++k) dropped[k] = 1;
  }
  for (auto [header, end] : found.tables) {
    // Comments directly above the next table belong to it.
    size_t keep_from = end;
    if (end < lines.size()) {
      while (keep_from > header + 1 && is_comment_line(lines[keep_from - 1].text) && !lines[keep_from - 1].header) {
        --keep_from;
      }
    }
    for (size_t k = header; k < keep_from; ++k) dropped[k] = 1;
  }
  std::string kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!found.key_values.empty() && i == found.key_values.front().first) {
      kept += in_place;
      continue;
    }
    if (!dropped[i]) kept += lines[i].text;
  }
  if (!found.key_values.empty()) return kept;
  return rtrim(kept) + "\n" + codex_section(executable, name);
}

Expected<void> install_codex(InstallContext& context, const InstallTarget& target) {
  const CommonInstallArgs& common = target.common;
  Console& console = context.console;
  auto path = get_codex_config_path();
  if (!path) return unexpected(path.error());
  auto exe = get_mcp_executable_path(common.executable);
  if (!exe) return unexpected(exe.error());
  // Nothing when the entry is in place already.
  auto plan = [&]() -> Expected<std::optional<ConfigChange>> {
    std::optional<std::string> existing;
    std::error_code ec;
    if (fs::exists(*path, ec)) {
      auto text = auth::token::read_text_file(*path);
      if (!text) return unexpected(Error("Failed to read existing config", Error(text.error().message())));
      existing = std::move(*text);
      if (is_toml_server_already_installed(*existing, common.name, *exe) && !common.force) {
        return std::optional<ConfigChange>();
      }
    }
    auto generated = common.force ? generate_codex_toml_force(*exe, common.name, existing)
                                  : generate_codex_toml(*exe, common.name, existing);
    if (!generated) return unexpected(generated.error());
    const bool exists = existing.has_value();
    return std::optional<ConfigChange>(
        ConfigChange{exists, std::move(existing).value_or(""), std::move(*generated)});
  };
  auto written = apply_config_change(
      console, common, {"Codex", *path, "toml.bak", "Failed to create backup", "Failed to write configuration", false},
      plan);
  if (!written) return unexpected(written.error());
  if (*written) print_success_message(console, "Codex", *path, common.name);
  return {};
}

}  // namespace qlix_lib::commands::mcp::install::codex
