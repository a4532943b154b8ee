/*
 * Puts a server entry into a client's JSON configuration and holds the steps that such installs
 * share: finding the command to register, showing the change, asking, backing up and writing.
 * run_json_install supplies a plan that reads the file and merges the entry, and
 * apply_config_change runs that plan twice, once for the preview and again under the file lock, so
 * the text written comes from the second read. Failures travel back as Expected errors, while a
 * declined, dry or needless change comes back as false. The remaining helpers build command
 * entries and quote words for a shell.
 */
#include "commands/mcp/install/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "auth/token.h"
#include "core/feature_support.h"
#include "utils/file_lock.h"
#include "utils/json.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::commands::mcp::install {

namespace {

// Arguments that follow the executable when the entry names a path; the npx and bunx forms spell
// out their own lists, so a change here must be repeated there.
const std::vector<std::string> kServerArgs = {"mcp", "server"};

bool env_set(const char* name) { return utils::platform::env_var(name).has_value(); }

std::optional<std::string> exe_text() {
  auto exe = utils::platform::current_exe();
  if (!exe) return std::nullopt;
  return path_text(*exe);
}

Error io_error(const std::string& message, const IoError& io) { return Error(message, Error(io.message())); }

// An existing path's permission bits, following links.
std::optional<unsigned> file_mode(const fs::path& path) {
  // stat rather than lstat, so a link reports its target's bits. The mask keeps the permission
  // bits plus set-user-ID, set-group-ID and sticky, and drops the file type.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

// The file a write should replace: the target of a link that resolves.
fs::path write_target(const fs::path& path) {
  // Writing to the resolved target keeps a linked configuration file a link; renaming a new file
  // onto the link itself would replace it with a plain file. A dangling link fails the exists test
  // and a failed canonical sets ec, and both give back the path as passed.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec)) && fs::exists(path, ec)) {
    fs::path real = fs::canonical(path, ec);
    if (!ec) return real;
  }
  return path;
}

void print_lines(Console& console, std::string_view text, const char* prefix, const char* suffix) {
  for (const std::string& line : utils::split_lines(text)) console.out << prefix << line << suffix << "\n";
}

// The names under "mcpServers" when `text` is a JSON object holding that
// object; an empty text counts as an empty object.
std::optional<Json> servers_of(std::string_view text, bool blank_is_empty) {
  if (text.empty() && blank_is_empty) return Json::object();
  auto parsed = utils::parse_json_strict(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

Console Console::standard() {
  return Console{std::cout, std::cin, ::isatty(STDIN_FILENO) == 1, ::isatty(STDOUT_FILENO) == 1};
}

// env is written when it is a non-empty object, so the generators here, which pass an empty one,
// produce entries with just command and args.
Json McpServerConfig::to_json() const {
  Json out = Json::object();
  out["command"] = command;
  out["args"] = args;
  if (env.is_object() && !env.empty()) out["env"] = env;
  return out;
}

std::string path_text(const fs::path& path) { return utils::lossy_utf8(path.native()); }

McpServerConfig generate_mcp_config(const fs::path& executable) {
  return {path_text(executable), kServerArgs, Json::object()};
}
// The -y answers npx's install question in advance; a client that starts the server in the
// background has nobody to answer it.
McpServerConfig generate_npx_mcp_config() { return {"npx", {"-y", "qlix", "mcp", "server"}, Json::object()}; }
McpServerConfig generate_bunx_mcp_config() { return {"bunx", {"qlix", "mcp", "server"}, Json::object()}; }

bool is_running_under_bunx() {
  if (env_set("BUN_INSTALL")) return true;
  auto exe = exe_text();
  return exe && exe->find(".bun") != std::string::npos;
}

// Either variable is enough by itself, but the path test needs both parts:
// /app/node_modules/.bin/qlix matches, while /app/node_modules/qlix/qlix does not.
bool is_running_under_npx() {
  if (env_set("npm_execpath") || env_set("NPX_CLI_JS")) return true;
  auto exe = exe_text();
  return exe && exe->find("node_modules") != std::string::npos && exe->find(".bin") != std::string::npos;
}

// Tries three sources in order: the path given by the user, the running program, then a search for
// qlix. A given path that does not exist is an error and never falls through to the other two.
Expected<fs::path> get_mcp_executable_path(const std::optional<fs::path>& executable) {
  if (executable) {
    std::error_code ec;
    if (!fs::exists(*executable, ec)) {
      return unexpected(Error("Specified executable does not exist: " + path_text(*executable)));
    }
    // Canonical form makes a relative path absolute, so the stored command does not depend on the
    // directory the client starts in. It also resolves links, so the entry names the real file.
    fs::path resolved = fs::canonical(*executable, ec);
    if (ec) return unexpected(io_error("Failed to canonicalize user-specified path", IoError(ec)));
    return resolved;
  }
  // A prefix test, so a binary called qlix-dev counts as well. A program with another name, such
  // as a test runner or an interpreter, is passed over in favour of the search.
  if (auto exe = utils::platform::current_exe(); exe && exe->filename().string().starts_with("qlix")) return *exe;
  if (auto found = utils::Subprocess::find_program("qlix")) return *found;
  return unexpected(Error(
      "Could not find qlix executable. Please specify the path with --executable or ensure qlix is in your PATH."));
}

Expected<McpServerConfig> generate_mcp_config_auto(const std::optional<fs::path>& executable,
                                                   const std::function<McpServerConfig(const fs::path&)>& path_form) {
  // An explicit executable skips runner detection, so it wins even under npx or bunx. Bun is
  // tested first and therefore decides when the signs of both are present.
  if (!executable) {
    if (is_running_under_bunx()) return generate_bunx_mcp_config();
    if (is_running_under_npx()) return generate_npx_mcp_config();
  }
  auto path = get_mcp_executable_path(executable);
  if (!path) return unexpected(path.error());
  return path_form(*path);
}

std::string display_word(const std::string& text) {
  // These characters keep a meaning inside double quotes in a shell (expansion, escape, closing
  // quote, history), and a newline would split the shown command. So /opt/my tools/qlix is put in
  // plain double quotes, while a path holding $ goes through shell_quote.
  if (text.find_first_of("$`\\\"!\n") == std::string::npos) return "\"" + text + "\"";
  return utils::shell_quote(text);
}

std::string name_word(const std::string& name) {
  // An empty name must be quoted, or it would vanish from the command line. For example my.server
  // stays bare and "my server" gets quoted.
  const bool plain = !name.empty() &&
                     name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") ==
                         std::string::npos;
  return plain ? name : utils::shell_quote(name);
}

Expected<fs::path> home_directory() {
  if (auto home = utils::platform::home_dir()) return *home;
  return unexpected(Error("Could not determine home directory"));
}

// A missing file and one holding just whitespace both count as an empty object, so a first install
// needs no special case. Text that does not parse is an error, which keeps a damaged file from
// being overwritten with a fresh document.
Expected<Json> read_json_config(const fs::path& path, const std::string& read_error, const std::string& parse_error) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  auto text = auth::token::read_text_file(path);
  if (!text) return unexpected(io_error(read_error, text.error()));
  if (utils::trim(*text).empty()) return Json::object();
  // The file is the client's: its numbers go back exactly as written.
  auto parsed = utils::parse_json_keeping_numbers(*text);
  if (!parsed) return unexpected(Error(parse_error, Error(parsed.error().message())));
  return *parsed;
}

// The result points into the document, so it is valid only while that document lives unmodified.
// Null covers every miss: a wrong type at any level, or no such key.
const Json* find_server_entry(const Json& document, const std::string& servers_key, const std::string& name) {
  if (!document.is_object()) return nullptr;
  auto servers = document.find(servers_key);
  if (servers == document.end() || !servers->is_object()) return nullptr;
  auto server = servers->find(name);
  if (server == servers->end() || !server->is_object()) return nullptr;
  return &*server;
}

bool is_server_already_installed(const Json& document, const std::string& name, const McpServerConfig& entry) {
  const Json* server = find_server_entry(document, "mcpServers", name);
  if (server == nullptr) return false;
  auto command = server->find("command");
  // The text must match exactly: an entry with command "qlix" is not the same as one with
  // "/usr/bin/qlix", even if both start the same program.
  if (command == server->end() || !command->is_string() || command->get<std::string>() != entry.command) return false;
  auto args = server->find("args");
  // An entry without an args array matches when no arguments are wanted.
  if (args == server->end() || !args->is_array()) return entry.args.empty();
  std::vector<std::string> have;
  for (const Json& a : *args) {
    if (a.is_string()) have.push_back(a.get<std::string>());
  }
  return have == entry.args;
}

Error already_exists_error(const std::string& name) {
  return Error("Server '" + name + "' already exists in configuration. Use --force to overwrite.");
}

// Takes the document by value, changes it and hands it back. Without force an existing name is an
// error whatever its value holds; with force the whole entry is replaced, not merged field by
// field, so extra keys in the old entry go. Other servers and other top-level keys stay.
Expected<Json> merge_server_entry(Json document, const std::string& servers_key, const std::string& name,
                                  const Json& entry_json, bool force) {
  if (!document.is_object()) document = Json::object();
  Json& servers = document[servers_key];
  if (!servers.is_object()) servers = Json::object();
  if (servers.contains(name) && !force) return unexpected(already_exists_error(name));
  servers[name] = entry_json;
  return document;
}

Expected<Json> merge_mcp_server_config(Json document, const std::string& name, const McpServerConfig& entry,
                                       bool force) {
  return merge_server_entry(std::move(document), "mcpServers", name, entry.to_json(), force);
}

// A greedy line diff with a short look-ahead, meant for display and not guaranteed to be minimal.
// Old lines x, y against new lines x, n, y: x is equal, y is then found one line further on in the
// new text, so n is shown as added and y as equal.
std::string generate_diff(std::string_view old_text, std::string_view new_text) {
  constexpr size_t npos = std::string::npos;
  // `line` among lines[from] to lines[from + 4].
  auto find_near = [](const std::vector<std::string>& lines, size_t from, const std::string& line) {
    // The window is five lines including the current one, and min stops it at the end of the text.
    // This bounds the work per step; a line that moved further shows as removed and added.
    for (size_t k = from; k < std::min(lines.size(), from + 5); ++k) {
      if (lines[k] == line) return k;
    }
    return npos;
  };
  const std::vector<std::string> a = utils::split_lines(old_text);
  const std::vector<std::string> b = utils::split_lines(new_text);
  std::string out;
  auto same = [&](const std::string& l) { out += "  " + l + "\n"; };
  auto added = [&](const std::string& l) { out += "\x1b[32m+ " + l + "\x1b[0m\n"; };
  auto removed = [&](const std::string& l) { out += "\x1b[31m- " + l + "\x1b[0m\n"; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      same(a[i]);
      ++i;
      ++j;
      continue;
    }
    // The lines at i and j are known to differ, so a match lies beyond j and the inner loop
    // advances at least once; that is what keeps the outer loop from spinning. The next pass then
    // reports the matched pair as equal.
    if (size_t k = find_near(b, j, a[i]); k != npos) {
      for (; j < k; ++j) added(b[j]);
      continue;
    }
    if (size_t m = find_near(a, i, b[j]); m != npos) {
      for (; i < m; ++i) removed(a[i]);
      continue;
    }
    // Neither line turns up nearby, so the pair is treated as a replacement and both sides
    // advance.
    removed(a[i++]);
    added(b[j++]);
  }
  for (; i < a.size(); ++i) removed(a[i]);
  for (; j < b.size(); ++j) added(b[j]);
  return out;
}

// Prints the preview, then settles whether to go on. True means apply; false means a dry run or a
// refusal, and the caller tells them apart by its own dry_run flag. An error means no answer could
// be obtained.
Expected<bool> prompt_confirmation(Console& console, const std::string& label, const fs::path& path,
                                   std::string_view existing, std::string_view updated, bool confirm, bool dry_run,
                                   bool summary) {
  std::ostream& out = console.out;
  out << (existing.empty() ? "📝 Creating new configuration for " : "📝 Updating configuration for ") << label << ":\n";
  out << "   File: " << path_text(path) << "\n\n";

  std::optional<Json> new_doc = summary ? servers_of(updated, false) : std::nullopt;
  std::optional<Json> old_doc = summary ? servers_of(existing, true) : std::nullopt;
  const Json* new_servers = nullptr;
  if (new_doc && new_doc->is_object()) {
    auto it = new_doc->find("mcpServers");
    if (it != new_doc->end() && it->is_object()) new_servers = &*it;
  }
  // The per-server summary needs an mcpServers object in the new text and an old text that is
  // empty or parses. Otherwise the preview falls back to a line diff, or to the whole text when
  // there was none before.
  if (new_servers != nullptr && old_doc) {
    Json old_servers = Json::object();
    if (old_doc->is_object()) {
      auto it = old_doc->find("mcpServers");
      if (it != old_doc->end() && it->is_object()) old_servers = *it;
    }
    std::vector<std::string> kept;
    for (const auto& [name, server] : new_servers->items()) {
      if (old_servers.contains(name)) {
        kept.push_back(name);
        continue;
      }
      out << "   \x1b[32m✚ Adding MCP server \"" << name << "\":\x1b[0m\n";
      if (server.is_object()) {
        if (auto c = server.find("command"); c != server.end() && c->is_string()) {
          out << "     command: " << c->get<std::string>() << "\n";
        }
        if (auto a = server.find("args"); a != server.end() && a->is_array()) {
          std::string joined;
          for (const Json& v : *a) {
            if (!v.is_string()) continue;
            if (!joined.empty()) joined += ", ";
            joined += v.get<std::string>();
          }
          out << "     args:    [" << joined << "]\n";
        }
      }
      out << "\n";
    }
    if (!kept.empty()) {
      std::string joined;
      for (const std::string& n : kept) joined += (joined.empty() ? "" : ", ") + n;
      out << "   \x1b[2m✓ Existing servers (unchanged): " << joined << "\x1b[0m\n";
    }
    for (const auto& [name, server] : old_servers.items()) {
      if (!new_servers->contains(name)) out << "   \x1b[31m✕ Removing MCP server \"" << name << "\"\x1b[0m\n";
    }
  } else if (!existing.empty()) {
    out << "   Changes:\n";
    print_lines(console, generate_diff(existing, updated), "   ", "");
  } else {
    out << "   Changes (new file):\n";
    print_lines(console, updated, "   \x1b[32m+ ", "\x1b[0m");
  }
  out << "\n";
  // Tested before confirm, so a dry run changes nothing even when both flags are set.
  if (dry_run) {
    out << "🔍 Dry run - no changes will be made.\n";
    return false;
  }
  if (confirm) return true;
  out << "Apply these changes? [Y/n] " << std::flush;
  // If the question could not be written, the user never saw it, so no answer is read.
  if (!out) return unexpected(Error("Failed to write to standard output"));
  std::string answer;
  if (!std::getline(console.in, answer)) {
    // getline fails both at end of input and on a read error; bad() singles out the error.
    if (console.in.bad()) return unexpected(Error("Failed to read from standard input"));
    out << "\n";
    // A pipe or /dev/null that ends without an answer never accepts. Nobody
    // declined either: the change was not made, and that is a failure.
    if (!console.input_is_terminal) {
      return unexpected(Error(
          "No answer on standard input (not a terminal), so nothing was changed; use --confirm to apply without "
          "asking"));
    }
    return true;
  }
  std::string word(utils::trim(answer));
  // The unsigned char parameter matters: tolower on a negative char, as a non-ASCII byte may be,
  // is undefined.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  // Enter alone means yes, as the capital Y in the prompt says. "  YES " is trimmed and lowered to
  // "yes" and accepted; any other word, such as "yep", declines.
  return word.empty() || word == "y" || word == "yes";
}

Expected<fs::path> backup_config_file(const fs::path& path, const std::string& extension,
                                      const std::string& error_text) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return unexpected(Error("Cannot backup non-existent file: " + path_text(path)));
  fs::path backup = path;
  // Only the last extension is swapped, so the argument has to carry the original one:
  // settings.json with "json.bak" becomes settings.json.bak.
  backup.replace_extension(extension);
  auto text = auth::token::read_text_file(path);
  if (!text) return unexpected(io_error(error_text, text.error()));
  // A copy of a private file stays private.
  auto written = core::support::write_file_atomically(backup, *text, file_mode(path).value_or(0600));
  if (!written) return unexpected(io_error(error_text, written.error()));
  return backup;
}

Expected<utils::FileLock> lock_config_file(const fs::path& path) {
  auto lock = utils::FileLock::acquire(path);
  if (!lock) return unexpected(io_error("Failed to lock configuration file " + path_text(path), lock.error()));
  // FileLock is moved out to the caller, who must hold the object until the file has been written.
  return std::move(*lock);
}

Expected<void> write_config_text(const fs::path& path, std::string_view text, const std::string& error_text) {
  const fs::path target = write_target(path);
  const fs::path parent = target.parent_path();
  std::error_code ec;
  // A bare file name has an empty parent, which stands for the current directory and must not be
  // passed to create_directories.
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return unexpected(io_error("Failed to create configuration directory", IoError(ec)));
  }
  // The mode is read from the resolved target, so the new content is written with the permission
  // bits the old file had. A file that does not exist yet yields no mode.
  auto written = core::support::write_file_atomically(target, text, file_mode(target));
  if (!written) return unexpected(io_error(error_text, written.error()));
  return {};
}

Expected<void> write_json_config(const fs::path& path, const Json& document) {
  return write_config_text(path, utils::to_pretty_keeping_numbers(document));
}

void print_success_message(Console& console, const std::string& label, const fs::path& path, const std::string& name,
                           const std::optional<std::string>& restart_label) {
  console.out << "✅ Successfully installed '" << name << "' MCP server into " << label << ".\n";
  console.out << "   Configuration file: " << path_text(path) << "\n\n";
  console.out << "   You may need to restart " << restart_label.value_or(label) << " to pick up the changes.\n";
}

void print_already_installed(Console& console, const std::string& name) {
  console.out << "✅ Server '" << name << "' is already installed with the same configuration.\n";
  console.out << "   Use --force to reinstall.\n";
}

// Binds an entry to the mcpServers layout by filling in the two callbacks that run_json_install
// calls.
JsonInstall mcp_servers_install(std::string label, fs::path path, const CommonInstallArgs& common,
                                McpServerConfig entry) {
  JsonInstall install;
  install.label = std::move(label);
  install.path = std::move(path);
  // Stored as a pointer, so the caller's arguments must outlive the returned object. The callbacks
  // hold their own copies of name and entry.
  install.common = &common;
  const std::string name = common.name;
  install.is_installed = [name, entry](const Json& doc) { return is_server_already_installed(doc, name, entry); };
  install.merge = [name, entry](Json doc, bool force) {
    return merge_mcp_server_config(std::move(doc), name, entry, force);
  };
  return install;
}

// The plan must be repeatable and free of side effects, since it runs once for the preview and
// once more under the lock. An empty optional from it means the entry is already there. The result
// is true only after a write.
Expected<bool> apply_config_change(Console& console, const CommonInstallArgs& common, const ConfigWrite& target,
                                   const std::function<Expected<std::optional<ConfigChange>>()>& plan) {
  auto shown = plan();
  if (!shown) return unexpected(shown.error());
  if (!*shown) {
    print_already_installed(console, common.name);
    return false;
  }
  auto accepted = prompt_confirmation(console, target.label, target.path, (*shown)->existing, (*shown)->updated,
                                      common.confirm, common.dry_run, target.summary);
  if (!accepted) return unexpected(accepted.error());
  if (!*accepted) {
    if (!common.dry_run) console.out << "❌ Installation cancelled by user.\n";
    return false;
  }
  // From a fresh read to the rename under the file's lock: the entry goes
  // into what the file holds now.
  auto lock = lock_config_file(target.path);
  if (!lock) return unexpected(lock.error());
  // The file may have changed while the user was deciding, so the first plan is dropped here. An
  // entry added meanwhile by another process ends as already installed or as the plan's error
  // instead of being overwritten unseen.
  auto change = plan();
  if (!change) return unexpected(change.error());
  if (!*change) {
    print_already_installed(console, common.name);
    return false;
  }
  // The backup comes before the write, and a failed backup stops the install with the file
  // untouched. A file that did not exist needs none.
  if ((*change)->exists) {
    auto backup = backup_config_file(target.path, target.backup_extension, target.backup_error);
    if (!backup) return unexpected(backup.error());
    console.out << "📋 Created backup: " << path_text(*backup) << "\n";
  }
  if (auto w = write_config_text(target.path, (*change)->updated, target.write_error); !w) {
    return unexpected(w.error());
  }
  return true;
}

Expected<void> run_json_install(InstallContext& context, const JsonInstall& install) {
  const CommonInstallArgs& common = *install.common;
  Console& console = context.console;
  // Captures by reference, which is fine because apply_config_change finishes with it before this
  // function returns. Each call reads the file afresh.
  auto plan = [&]() -> Expected<std::optional<ConfigChange>> {
    auto document = read_json_config(install.path, install.read_error, install.parse_error);
    if (!document) return unexpected(document.error());
    // Must come before the merge, which consumes the document and would report an identical entry
    // as an existing-name error. With force, an identical entry is merged and written again.
    if (install.is_installed(*document) && !common.force) return std::optional<ConfigChange>();
    auto merged = install.merge(std::move(*document), common.force);
    if (!merged) return unexpected(merged.error());
    ConfigChange change;
    std::error_code ec;
    change.exists = fs::exists(install.path, ec);
    if (change.exists) {
      // The raw text is read besides the parsed document because the preview compares it with the
      // updated text; the document no longer has the original layout.
      auto text = auth::token::read_text_file(install.path);
      if (!text) return unexpected(Error(text.error().message()));
      change.existing = std::move(*text);
    }
    change.updated = utils::to_pretty_keeping_numbers(*merged);
    return std::optional<ConfigChange>(std::move(change));
  };
  auto written = apply_config_change(console, common,
                                     {install.label, install.path, "json.bak", install.backup_error,
                                      install.write_error, true},
                                     plan);
  if (!written) return unexpected(written.error());
  // Nothing was written, and apply_config_change has already told the user why, so this counts as
  // success without the closing messages.
  if (!*written) return {};
  print_success_message(console, install.label, install.path, common.name, install.restart_label);
  if (install.closing) install.closing(console);
  return {};
}

}  // namespace qlix_lib::commands::mcp::install
