// The installer's pure parts: diff, entry tests and merges, the prompt's
// answers, the target shapes and paths, the TOML text edits and the deep
// links. The whole flows run end to end in tests/e2e/test_mcp_install.py.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/mcp/install/codex.h"
#include "commands/mcp/install/common.h"
#include "commands/mcp/install/editors.h"
#include "commands/mcp/install/json_targets.h"
#include "commands/mcp/install/project.h"
#include "test_support/scoped_env.h"
#include "utils/json.h"

namespace {

using namespace qlix_lib::commands::mcp;
using namespace qlix_lib::commands::mcp::install;
using qlix_lib::utils::platform::HostPlatform;

const std::string G = "\x1b[32m+ ";
const std::string R = "\x1b[31m- ";
const std::string E = "\x1b[0m\n";

Json parse(const std::string& text) { return *qlix_lib::utils::parse_json_strict(text); }

class InstallFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qlix-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.set("HOME", dir_.string());
    env_.unset("XDG_CONFIG_HOME");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  qlix_lib::test_support::ScopedEnv env_;
};

TEST(InstallDiff, Cases) {
  struct Case {
    const char* old_text;
    const char* new_text;
    std::string diff;
  } cases[] = {
      {"a\nb\nc", "a\nx\nb\nc", "  a\n" + G + "x" + E + "  b\n  c\n"},
      {"a\nold\nz", "a\nnew\nz", "  a\n" + R + "old" + E + G + "new" + E + "  z\n"},
      {"a\nb\nc\nd", "a\nd", "  a\n" + R + "b" + E + R + "c" + E + "  d\n"},
      {"a\r\nb\r\n", "a\nb", "  a\n  b\n"},
      {"a", "", R + "a" + E},
      {"", "a", G + "a" + E},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_text);
    EXPECT_EQ(generate_diff(c.old_text, c.new_text), c.diff);
  }
}

TEST(InstallEntry, AlreadyInstalledAndMerge) {
  const McpServerConfig path_form{"/opt/qlix", {"mcp", "server"}, Json::object()};
  struct Case {
    const char* doc;
    bool installed;
  } cases[] = {
      {R"({"mcpServers":{"qlix":{"command":"/opt/qlix","args":["mcp",1,"server"],"env":{"A":"1"}}}})", true},
      {R"({"mcpServers":{"qlix":{"command":"/opt/qlix","args":["mcp"]}}})", false},
      {R"({"mcpServers":{"qlix":{"command":"/opt/other","args":["mcp","server"]}}})", false},
      {R"({"mcpServers":{"qlix":{"command":"/opt/qlix"}}})", false},
      {R"({"mcpServers":{"other":{"command":"/opt/qlix","args":["mcp","server"]}}})", false},
      {R"({"mcpServers":[]})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(is_server_already_installed(parse(c.doc), "qlix", path_form), c.installed);
  }
  // No arguments at all equals an entry without arguments.
  EXPECT_TRUE(is_server_already_installed(parse(R"({"mcpServers":{"q":{"command":"x","args":"no"}}})"), "q",
                                          McpServerConfig{"x", {}, Json::object()}));

  // A root that is not an object, or a servers value that is not one, gives way.
  EXPECT_EQ(qlix_lib::utils::to_pretty(*merge_mcp_server_config(parse("[1]"), "qlix", path_form, false)),
            "{\n  \"mcpServers\": {\n    \"qlix\": {\n      \"args\": [\n        \"mcp\",\n        \"server\"\n"
            "      ],\n      \"command\": \"/opt/qlix\"\n    }\n  }\n}");
  auto replaced = merge_mcp_server_config(parse(R"({"mcpServers":"x"})"), "qlix", path_form, false);
  EXPECT_EQ((*replaced)["mcpServers"].size(), 1u);
  // Other keys and servers stay; keys come out sorted.
  auto kept = merge_mcp_server_config(parse(R"({"z":{"b":1,"a":[true,null,1.5]},"a":"k",
      "mcpServers":{"other":{"command":"o","env":{"TOKEN":"s"}}}})"),
                                      "qlix", path_form, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dump(),
            R"({"a":"k","mcpServers":{"other":{"command":"o","env":{"TOKEN":"s"}},"qlix":{"args":["mcp","server"],)"
            R"("command":"/opt/qlix"}},"z":{"a":[true,null,1.5],"b":1}})");
  // An existing name needs --force.
  auto clash = merge_mcp_server_config(*kept, "other", path_form, false);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "Server 'other' already exists in configuration. Use --force to overwrite.");
  auto forced = merge_mcp_server_config(*kept, "other", path_form, true);
  EXPECT_EQ((*forced)["mcpServers"]["other"], path_form.to_json());
}

TEST(InstallPrompt, Answers) {
  struct Case {
    const char* input;
    bool terminal;
    bool accepted;
  } cases[] = {
      {"Y\n", false, true}, {" yes \n", false, true}, {"\n", false, true},    {"", true, true},
      {"n\n", true, false}, {"no\n", false, false}, {"yess\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.terminal ? " (terminal)" : " (pipe)"));
    std::ostringstream out;
    std::istringstream in(c.input);
    Console console{out, in, c.terminal, c.terminal};
    auto r = prompt_confirmation(console, "Cursor", "/h/mcp.json", "", "{}", false, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.accepted);
    EXPECT_NE(out.str().find("Apply these changes? [Y/n] "), std::string::npos);
  }
  {
    // Input that ends unanswered, not a terminal: nobody could answer, so
    // the change is neither made nor reported as declined.
    std::ostringstream out;
    std::istringstream in("");
    Console console{out, in, false, false};
    auto r = prompt_confirmation(console, "Cursor", "/h/mcp.json", "", "{}", false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "No answer on standard input (not a terminal), so nothing was changed; use --confirm to apply without "
              "asking");
  }
  // A dry run shows the change and never asks, also with --confirm.
  std::ostringstream out;
  std::istringstream in("y\n");
  Console console{out, in, true, true};
  auto r = prompt_confirmation(console, "Cursor", "/h/mcp.json", R"({"mcpServers":{"old":{},"keep":{}}})",
                               R"({"mcpServers":{"keep":{},"new":{"command":"c","args":["a",1,"b"]}}})", true, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(out.str(),
            "📝 Updating configuration for Cursor:\n   File: /h/mcp.json\n\n"
            "   \x1b[32m✚ Adding MCP server \"new\":\x1b[0m\n     command: c\n     args:    [a, b]\n\n"
            "   \x1b[2m✓ Existing servers (unchanged): keep\x1b[0m\n"
            "   \x1b[31m✕ Removing MCP server \"old\"\x1b[0m\n\n"
            "🔍 Dry run - no changes will be made.\n");
}

TEST(InstallShapes, CursorQuotesThePathAsOneWord) {
  struct Case {
    const char* path;
    McpServerConfig entry;
  } cases[] = {
      {"/opt/qlix", {"/opt/qlix", {"mcp", "server"}, Json::object()}},
      {"/opt/$(id);`id`/qlix", {"/opt/$(id);`id`/qlix", {"mcp", "server"}, Json::object()}},  // no shell
      {"/Applications/My Tools/qlix", {"sh", {"-c", "'/Applications/My Tools/qlix' mcp server"}, Json::object()}},
      {"/a b/it's $(id); \"q\"/qlix", {"sh", {"-c", "'/a b/it'\\''s $(id); \"q\"/qlix' mcp server"}, Json::object()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cursor::generate_cursor_mcp_config(c.path), c.entry);
  }
}

TEST(InstallShapes, OpenCodeAndZedEntries) {
  EXPECT_EQ(opencode::generate_opencode_server_config("/q").dump(),
            R"({"command":["/q","mcp","server"],"enabled":true,"type":"local"})");
  EXPECT_EQ(zed::generate_zed_server_config("/q").dump(), R"({"command":{"args":["mcp","server"],"path":"/q"}})");
  struct Case {
    const char* doc;
    bool installed;
  } open_cases[] = {
      {R"({"mcp":{"qlix":{"type":"local","command":["/q","mcp",7,"server"]}}})", true},
      {R"({"mcp":{"qlix":{"type":"local","command":["/q","mcp","server"],"enabled":"yes"}}})", true},
      {R"({"mcp":{"qlix":{"type":"local","command":["/q","mcp","server"],"enabled":false}}})", false},
      {R"({"mcp":{"qlix":{"type":"remote","command":["/q","mcp","server"]}}})", false},
  };
  for (const Case& c : open_cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(opencode::is_opencode_server_already_installed(parse(c.doc), "qlix", "/q"), c.installed);
  }
  Case zed_cases[] = {
      {R"({"context_servers":{"qlix":{"command":{"path":"/q","args":["mcp","server"]}}}})", true},
      {R"({"context_servers":{"qlix":{"command":{"path":"/q","args":["mcp","server","x"]}}}})", false},
      {R"({"context_servers":{"qlix":{"command":"/q"}}})", false},
  };
  for (const Case& c : zed_cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(zed::is_zed_server_already_installed(parse(c.doc), "qlix", "/q"), c.installed);
  }
  const Json entry = zed::generate_zed_server_config("/q");
  EXPECT_EQ(zed::merge_zed_config(parse("[]"), "qlix", entry, false).error().message(),
            "settings.json must be a JSON object");
  EXPECT_EQ(zed::merge_zed_config(parse(R"({"context_servers":null})"), "qlix", entry, false).error().message(),
            "context_servers must be a JSON object");
  EXPECT_EQ(zed::merge_zed_config(parse(R"({"theme":"x"})"), "qlix", entry, false)->dump(),
            R"({"context_servers":{"qlix":{"command":{"args":["mcp","server"],"path":"/q"}}},"theme":"x"})");
}

TEST_F(InstallFiles, ConfigPathsPerHost) {
  EXPECT_EQ(*claude_desktop::get_claude_config_path(HostPlatform::MacOS),
            dir_ / "Library/Application Support/Claude/claude_desktop_config.json");
  auto linux_claude = claude_desktop::get_claude_config_path(HostPlatform::Linux);
  ASSERT_FALSE(linux_claude);
  EXPECT_NE(linux_claude.error().message().find("no Linux version"), std::string::npos);
  EXPECT_EQ(*zed::get_zed_config_path(HostPlatform::MacOS), dir_ / "Library/Application Support/Zed/settings.json");
  EXPECT_EQ(*zed::get_zed_config_path(HostPlatform::Linux), dir_ / ".config/zed/settings.json");
  EXPECT_EQ(*opencode::get_opencode_global_config_path(HostPlatform::MacOS), dir_ / ".config/opencode/opencode.json");
  env_.set("XDG_CONFIG_HOME", (dir_ / "xdg").string());
  EXPECT_EQ(*opencode::get_opencode_global_config_path(HostPlatform::Linux), dir_ / "xdg/opencode/opencode.json");
  EXPECT_EQ(*zed::get_zed_config_path(HostPlatform::Linux), dir_ / "xdg/zed/settings.json");
  EXPECT_EQ(*opencode::get_opencode_global_config_path(HostPlatform::MacOS), dir_ / ".config/opencode/opencode.json");

  // Android Studio: the last AndroidStudio folder in byte order, else 2024.2.
  for (HostPlatform host : {HostPlatform::MacOS, HostPlatform::Linux}) {
    const fs::path google = host == HostPlatform::MacOS ? dir_ / "Library/Application Support/Google"
                                                        : dir_ / "xdg/Google";
    SCOPED_TRACE(google.string());
    EXPECT_EQ(*android_studio::get_android_studio_config_path(std::nullopt, host),
              google / "AndroidStudio2024.2/mcp.json");
    for (const char* d : {"AndroidStudio2023.3", "AndroidStudio2024.1", "AndroidStudioPreview2024.2"}) {
      fs::create_directories(google / d);
    }
    write(google / "AndroidStudioZ", "a file, not a folder");
    fs::create_directories(google / "IntelliJ2025.1");
    EXPECT_EQ(*android_studio::get_android_studio_config_path(std::nullopt, host),
              google / "AndroidStudioPreview2024.2/mcp.json");
    EXPECT_EQ(*android_studio::get_android_studio_config_path("AndroidStudio2022.1", host),
              google / "AndroidStudio2022.1/mcp.json");
  }
}

TEST_F(InstallFiles, WritesKeepModeFollowLinksAndBackUpPrivately) {
  const fs::path real = dir_ / "dotfiles" / "mcp.json";
  write(real, "{\"secret\": 1}");
  ASSERT_EQ(chmod(real.c_str(), 0600), 0);
  const fs::path link = dir_ / ".cursor" / "mcp.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);

  auto backup = backup_config_file(link);
  ASSERT_TRUE(backup);
  EXPECT_EQ(*backup, dir_ / ".cursor" / "mcp.json.bak");
  EXPECT_EQ(read(*backup), "{\"secret\": 1}");
  EXPECT_EQ(fs::status(*backup).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(write_json_config(link, parse(R"({"b":1,"a":2})")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(real), "{\n  \"a\": 2,\n  \"b\": 1\n}");
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);

  // A new file in a new folder; a name without extension gains one for its backup.
  ASSERT_TRUE(write_config_text(dir_ / "a" / "b" / "settings", "x"));
  EXPECT_EQ(*backup_config_file(dir_ / "a" / "b" / "settings"), dir_ / "a" / "b" / "settings.json.bak");
  EXPECT_EQ(backup_config_file(dir_ / "none.json").error().message(),
            "Cannot backup non-existent file: " + (dir_ / "none.json").string());
}

TEST_F(InstallFiles, ReadJsonConfig) {
  EXPECT_EQ(*read_json_config(dir_ / "missing.json"), Json::object());
  write(dir_ / "blank.json", "  \n\t");
  EXPECT_EQ(*read_json_config(dir_ / "blank.json"), Json::object());
  write(dir_ / "array.json", "[1]");
  EXPECT_EQ(*read_json_config(dir_ / "array.json"), parse("[1]"));
  // A member given twice is refused rather than one of the two dropped.
  write(dir_ / "dup.json", R"({"mcpServers":{},"mcpServers":{"x":{}}})");
  auto dup = read_json_config(dir_ / "dup.json");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Failed to parse JSON configuration");
  EXPECT_NE(dup.error().causes().at(0).find("duplicate field"), std::string::npos);
  write(dir_ / "comment.json", "// settings\n{}");
  EXPECT_EQ(read_json_config(dir_ / "comment.json", "r", "Failed to parse settings.json").error().message(),
            "Failed to parse settings.json");
}

TEST(InstallToml, StringsAndKeys) {
  EXPECT_EQ(codex::toml_basic_string(R"(C:\bin\"q".exe)"), R"("C:\\bin\\\"q\".exe")");
  EXPECT_EQ(codex::toml_basic_string("a\tb\nc\x01\x7f"), R"("a\tb\nc\u0001\u007F")");
  EXPECT_EQ(codex::toml_key("qlix_2-b"), "qlix_2-b");
  EXPECT_EQ(codex::toml_key("my.server"), "\"my.server\"");
  EXPECT_EQ(codex::toml_key(""), "\"\"");
  EXPECT_EQ(codex::codex_section("/o/q", "my.server"),
            "[mcp_servers.\"my.server\"]\ncommand = \"/o/q\"\nargs = [\"mcp\", \"server\"]\n");
}

TEST(InstallToml, HeadersOnlyOutsideValues) {
  const std::string text =
      "title = \"[not.a.header]\"\n"
      "matrix = [\n"
      "  [1],\n"
      "]\n"
      "text = \"\"\"\n"
      "[mcp_servers.qlix]\n"
      "\"\"\"\n"
      "lit = '''\n"
      "[x]'''\n"
      "  [ mcp_servers . \"q\\u006Cix\" ]  # quoted, spaced\n"
      "[[mcp_servers.'a.b'.list]]\n"
      "[bad key]\n"
      "[mcp_servers.\"\\uD800\"]\n"       // a surrogate is no character: no header
      "[mcp_servers.\"\\U00110000\"]\n";  // nor is a value beyond U+10FFFF
  std::vector<std::vector<std::string>> headers;
  for (const auto& line : codex::scan_toml_lines(text)) {
    if (line.header) headers.push_back(*line.header);
  }
  EXPECT_EQ(headers, (std::vector<std::vector<std::string>>{{"mcp_servers", "qlix"}, {"mcp_servers", "a.b", "list"}}));
}

TEST(InstallToml, AppendAndDetect) {
  const fs::path exe = "/opt/qlix";
  const std::string section = codex::codex_section(exe, "qlix");
  EXPECT_EQ(*codex::generate_codex_toml(exe, "qlix", std::nullopt), section);
  EXPECT_EQ(*codex::generate_codex_toml(exe, "qlix", std::string()), "\n" + section);
  EXPECT_EQ(*codex::generate_codex_toml(exe, "qlix", std::string("model = \"o\"  \n\n\n")),
            "model = \"o\"\n" + section);
  // Another server's table holding the same header text in a string is no clash.
  EXPECT_TRUE(codex::generate_codex_toml(exe, "qlix", std::string("x = '''\n[mcp_servers.qlix]\n'''\n")));
  for (const char* existing : {"[mcp_servers.qlix]\ncommand = \"/other\"\n", "[mcp_servers.qlix.env]\nA = \"1\"\n"}) {
    SCOPED_TRACE(existing);
    EXPECT_EQ(codex::generate_codex_toml(exe, "qlix", std::string(existing)).error().message(),
              "Server 'qlix' already exists in configuration. Use --force to overwrite.");
  }
  struct Case {
    const char* text;
    bool installed;
  } cases[] = {
      {"[mcp_servers.qlix]\ncommand = \"/opt/qlix\"\nargs = [\"other\"]\n", true},
      {"[mcp_servers.qlix] # mine\n  command = \"/opt/qlix\"   # path\n", true},
      {"[mcp_servers.qlix]\n[mcp_servers.other]\ncommand = \"/opt/qlix\"\n", false},
      {"[mcp_servers.qlixx]\ncommand = \"/opt/qlix\"\n", false},
      {"[mcp_servers.qlix]\ncommand = \"/opt/qlix2\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codex::is_toml_server_already_installed(c.text, "qlix", exe), c.installed);
  }
}

TEST(InstallToml, ForcedRemovalTakesExactlyTheServersTables) {
  const fs::path exe = "/new/qlix";
  const std::string existing =
      "# my settings\r\n"
      "model = \"o3\"\r\n"
      "\n"
      "[mcp_servers.qlix]\n"
      "# old entry\n"
      "command = \"/old/qlix\"\n"
      "args = [\n"
      "  \"mcp\",\n"
      "  \"server\",\n"
      "]\n"
      "[mcp_servers.qlix.env]\n"
      "TOKEN = \"x\"\n"
      "\n"
      "# the other server\n"
      "[mcp_servers.other]\n"
      "command = \"o\"\n"
      "\n"
      "[mcp_servers.qlix_two]\n"
      "command = \"t\"\n";
  EXPECT_EQ(*codex::generate_codex_toml_force(exe, "qlix", existing),
            "# my settings\r\n"
            "model = \"o3\"\r\n"
            "\n"
            "# the other server\n"
            "[mcp_servers.other]\n"
            "command = \"o\"\n"
            "\n"
            "[mcp_servers.qlix_two]\n"
            "command = \"t\"\n" +
                codex::codex_section(exe, "qlix"));
  // A dotted name is one key: only its own table goes.
  EXPECT_EQ(*codex::generate_codex_toml_force(exe, "my.server",
                                             std::string("[mcp_servers.my.server]\nx = 1\n[mcp_servers.\"my.server\"]\n"
                                                         "command = \"old\"\n")),
            "[mcp_servers.my.server]\nx = 1\n" + codex::codex_section(exe, "my.server"));
  EXPECT_EQ(*codex::generate_codex_toml_force(exe, "qlix", std::nullopt), codex::codex_section(exe, "qlix"));
}

// The server written as an inline table or as dotted keys, under
// [mcp_servers] or at the top: found, refused without --force, and replaced
// where it stands with it (appending a table would define it twice).
TEST(InstallToml, EntriesOutsideTheirOwnTableAreUpdatedInPlace) {
  const fs::path exe = "/new/qlix";
  struct Case {
    const char* name;
    std::string text;
    bool installed;
    std::string forced;
  };
  const Case cases[] = {
      {"inline table", "[mcp_servers]\nother = { command = \"o\" }\n  qlix = { command = \"/new/qlix\", args = [] }\n",
       true,
       "[mcp_servers]\nother = { command = \"o\" }\n  qlix = { command = \"/new/qlix\", args = [\"mcp\", \"server\"] }\n"},
      {"inline table, other command, quoted key", "[mcp_servers]\n\"qlix\" = {command=\"/old\"} # mine\n[x]\n", false,
       "[mcp_servers]\n\"qlix\" = { command = \"/new/qlix\", args = [\"mcp\", \"server\"] }\n[x]\n"},
      {"inline table over lines", "[mcp_servers]\nqlix = { command = \"/old\", args = [\n  \"mcp\",\n] }\nz = 1\n", false,
       "[mcp_servers]\nqlix = { command = \"/new/qlix\", args = [\"mcp\", \"server\"] }\nz = 1\n"},
      {"dotted keys", "[mcp_servers]\nqlix.command = \"/new/qlix\"\nqlix.args = [\"mcp\"]\nqlix.env.A = \"1\"\nother.command = \"o\"\n",
       true, "[mcp_servers]\nqlix.command = \"/new/qlix\"\nqlix.args = [\"mcp\", \"server\"]\nother.command = \"o\"\n"},
      {"dotted keys at the top", "model = \"o3\"\nmcp_servers . qlix.args = []\nmcp_servers.qlix.command = \"/old\"\n[p]\n",
       false,
       "model = \"o3\"\nmcp_servers . qlix.command = \"/new/qlix\"\nmcp_servers . qlix.args = [\"mcp\", \"server\"]\n[p]\n"},
      {"inline table at the top", "\tmcp_servers.qlix = { command = \"/old\" }\n", false,
       "\tmcp_servers.qlix = { command = \"/new/qlix\", args = [\"mcp\", \"server\"] }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codex::is_toml_server_already_installed(c.text, "qlix", exe), c.installed);
    auto plain = codex::generate_codex_toml(exe, "qlix", c.text);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), "Server 'qlix' already exists in configuration. Use --force to overwrite.");
    auto forced = codex::generate_codex_toml_force(exe, "qlix", c.text);
    ASSERT_TRUE(forced) << forced.error().message();
    EXPECT_EQ(*forced, c.forced);
  }
  // Keys of another table, or inside a value, are not the server's.
  for (const char* text : {"[profiles]\nmcp_servers.qlix.command = \"/new/qlix\"\n",
                           "[mcp_servers]\nnote = \"\"\"\nqlix.command = \"/new/qlix\"\n\"\"\"\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(codex::is_toml_server_already_installed(text, "qlix", exe));
    EXPECT_TRUE(codex::generate_codex_toml(exe, "qlix", std::string(text)));
  }
  // A server list written as one value cannot take a table: refused, with
  // or without --force, and the file is left as it is.
  const std::string one_value = "mcp_servers = { other = { command = \"o\" } }\n";
  EXPECT_EQ(codex::generate_codex_toml(exe, "qlix", one_value).error().message(),
            "The MCP server list is written as one value (mcp_servers = { ... }); write it as [mcp_servers] tables "
            "to install into it");
  EXPECT_FALSE(codex::generate_codex_toml_force(exe, "qlix", one_value));
}

TEST(InstallLinks, EncodedPayloads) {
  struct Case {
    const char* name;
    const char* command;
    const char* lm_studio;
    const char* vscode;
  } cases[] = {
      {"qlix",
       "/a/?"
       "?>>~",
       "lmstudio://add_mcp?name=qlix&config=eyJhcmdzIjpbIm1jcCIsInNlcnZlciJdLCJjb21tYW5kIjoiL2EvPz8%2BPn4ifQ%3D%3D",
       "vscode:mcp/install?%7B%22args%22%3A%5B%22mcp%22%2C%22server%22%5D%2C%22command%22%3A%22%2Fa%2F%3F%3F%3E%3E~%22"
       "%2C%22name%22%3A%22qlix%22%7D"},
      {"my tools", "/x/\u00ff\u00fe",
       "lmstudio://add_mcp?name=my%20tools&config=eyJhcmdzIjpbIm1jcCIsInNlcnZlciJdLCJjb21tYW5kIjoiL3gvw7%2FDviJ9",
       "vscode:mcp/install?%7B%22args%22%3A%5B%22mcp%22%2C%22server%22%5D%2C%22command%22%3A%22%2Fx%2F%C3%BF%C3%BE%22"
       "%2C%22name%22%3A%22my%20tools%22%7D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const McpServerConfig entry{c.command, {"mcp", "server"}, Json::object()};
    EXPECT_EQ(lm_studio::generate_lmstudio_deeplink(c.name, entry), c.lm_studio);
    EXPECT_EQ(vscode::generate_vscode_deeplink("vscode", c.name, entry), c.vscode);
  }
}

TEST(InstallCommands, PrintedCommandsPasteAsLiteralWords) {
  EXPECT_EQ(claude_code::command_text("qlix", "/Applications/My Tools/qlix"),
            "claude mcp add qlix -- \"/Applications/My Tools/qlix\" mcp server");
  EXPECT_EQ(claude_code::command_text("my tools", "/o/$(id)/it's/qlix"),
            "claude mcp add 'my tools' -- '/o/$(id)/it'\\''s/qlix' mcp server");
}

TEST_F(InstallFiles, ProjectFileAndCommandType) {
  using project::determine_config_format;
  EXPECT_EQ(determine_config_format(dir_, std::nullopt), std::make_pair(false, std::optional<std::string>()));
  write(dir_ / ".mcp.json", "{}");
  EXPECT_EQ(determine_config_format(dir_, std::nullopt).first, true);
  EXPECT_EQ(determine_config_format(dir_, false).first, false);
  write(dir_ / "mcp.json", "{}");
  auto both = determine_config_format(dir_, std::nullopt);
  EXPECT_FALSE(both.first);
  EXPECT_EQ(both.second, "Found both .mcp.json and mcp.json - using mcp.json. Use --dotfile to specify.");
  EXPECT_EQ(determine_config_format(dir_, true), std::make_pair(true, std::optional<std::string>()));

  env_.unset("BUN_INSTALL");
  env_.unset("npm_execpath");
  env_.unset("NPX_CLI_JS");
  struct Case {
    const char* answer;
    CommandType type;
    bool invalid;
  } cases[] = {
      {"\n", CommandType::Npx, false},     {"", CommandType::Npx, false},        {" 2 \n", CommandType::Bunx, false},
      {"bun\n", CommandType::Bunx, false}, {"qlix\n", CommandType::Path, false}, {"3\n", CommandType::Path, false},
      {"Bunx\n", CommandType::Npx, true},  {"4\n", CommandType::Npx, true},
  };
  InstallTarget target;
  target.kind = InstallTarget::Kind::Project;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::ostringstream out;
    std::istringstream in(c.answer);
    Console console{out, in, true, true};
    auto type = project::determine_command_type(console, target, true);
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, c.type);
    EXPECT_NE(out.str().find("Select option [1/2/3] (default: 1): "), std::string::npos);
    EXPECT_EQ(out.str().find("Invalid selection, using default (npx)") != std::string::npos, c.invalid);
  }
  // No terminal, or --confirm: no menu, the runner decides.
  std::ostringstream out;
  std::istringstream in("3\n");
  Console console{out, in, false, false};
  EXPECT_EQ(*project::determine_command_type(console, target, false), CommandType::Npx);
  env_.set("BUN_INSTALL", "/b");
  target.common.confirm = true;
  EXPECT_EQ(*project::determine_command_type(console, target, true), CommandType::Bunx);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
