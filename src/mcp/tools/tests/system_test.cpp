// The system tools: reading their requests, splitting command text, choosing
// the program, the commands refused for agents, how the child is run and how
// its outcome is rendered, and the documentation lookup.
#include "mcp/tools/system.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "test_support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
namespace sys = qlix_lib::mcp::tools::system;
namespace fields = qlix_lib::tools::fields;
using qlix_lib::test_support::ScopedEnv;
using Json = nlohmann::json;

// A directory of its own for each test, removed with its contents when the object goes out of
// scope. Paths taken from it must not be used after that.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string templ = (fs::temp_directory_path() / "qlix-system-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    // The overload taking an error code reports a failed removal through ec instead of throwing,
    // which matters because an exception leaving a destructor ends the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path file(const std::string& name, const std::string& text, bool executable = false) const {
    fs::path p = path_ / name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode changes or the file is run. An existing file of the same name is overwritten.
    std::ofstream(p) << text;
    if (executable) ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  fs::path path_;
};

TEST(SystemRequests, DecodeDefaultsAndErrors) {
  auto run = fields::decode<sys::RunQlixCmdRequest>(Json{{"command", "device list"}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->format, "json");
  EXPECT_EQ(fields::telemetry_json(*run), R"({"command":"device list","format":"json"})");

  struct Case {
    Json args;
    std::string error;
  };
  // An absent command, a null for the defaulted format and a number for a string are different
  // failures with different texts. A null format does not fall back to "json".
  const Case cases[] = {
      {Json::object(), "missing field `command`"},
      {Json{{"command", "x"}, {"format", nullptr}}, "invalid type: null, expected a string"},
      {Json{{"command", 3}}, "invalid type: integer 3, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto got = fields::decode<sys::RunQlixCmdRequest>(c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }

  // Here command is optional, so null is accepted and reads as no command; the telemetry still
  // shows the key.
  auto docs = fields::decode<sys::GetCliDocsRequest>(Json{{"command", nullptr}});
  ASSERT_TRUE(docs);
  EXPECT_FALSE(docs->command);
  EXPECT_EQ(fields::telemetry_json(*docs), R"({"command":null})");
}

TEST(SystemRequests, AuthStatusReadsAnyObjectOrAnEmptyArray) {
  // A request without fields accepts an object with unknown keys and also an empty array, and its
  // telemetry is "{}" in each case.
  for (const Json& ok : {Json::object(), Json{{"x", 1}}, Json::array()}) {
    SCOPED_TRACE(ok.dump());
    auto got = fields::decode<sys::AuthStatusRequest>(ok);
    ASSERT_TRUE(got);
    EXPECT_EQ(fields::telemetry_json(*got), "{}");
  }
  EXPECT_FALSE(fields::decode<sys::AuthStatusRequest>(Json(nullptr)));
  // An array is read as a list of fields by position. The struct has none, so a single element is
  // already one too many.
  EXPECT_EQ(fields::decode<sys::AuthStatusRequest>(Json::array({1})).error().message(),
            "invalid length 1, expected struct AuthStatusRequest");
  EXPECT_EQ(fields::decode<sys::AuthStatusRequest>(Json("x")).error().message(),
            "invalid type: string \"x\", expected struct AuthStatusRequest");
}

TEST(SystemRequests, Schemas) {
  const auto auth = fields::schema<sys::AuthStatusRequest>();
  EXPECT_EQ(auth["description"], "Request parameters for auth_status.");
  // With no fields the schema leaves both keys out instead of giving them empty values.
  EXPECT_FALSE(auth.contains("properties"));
  EXPECT_FALSE(auth.contains("required"));

  const auto run = fields::schema<sys::RunQlixCmdRequest>();
  EXPECT_EQ(run["required"], nlohmann::ordered_json::array({"command"}));
  EXPECT_EQ(run["properties"]["format"]["default"], "json");
  EXPECT_EQ(run["properties"]["format"]["description"], "Output format: 'json', 'table', or 'plain' (default: 'json')");

  const auto docs = fields::schema<sys::GetCliDocsRequest>();
  EXPECT_FALSE(docs.contains("required"));
  // The optional command is described by a pair of types, matching the reader, which takes null
  // for it.
  EXPECT_EQ(docs["properties"]["command"]["type"], nlohmann::ordered_json::array({"string", "null"}));
}

TEST(ParseCommandArgs, Words) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Quotes group text but do not end a word: a"b c"d gives the single word "ab cd". A backslash is
  // literal inside single quotes, but escapes the next character outside quotes and a double quote
  // inside double quotes. It takes a whole UTF-8 character, so the two bytes C3 A9 stay together.
  // An empty pair of quotes adds no word: app list "" gives two words, not three.
  const Case cases[] = {
      {"device list", {"device", "list"}},
      {"  device \t\n list\r\n ", {"device", "list"}},
      {"device\xE3\x80\x80list", {"device", "list"}},  // ideographic space
      {"docs search \"hand tracking\"", {"docs", "search", "hand tracking"}},
      {"a\"b c\"d", {"ab cd"}},
      {"it\\'s", {"it's"}},
      {"'a\\b'", {"a\\b"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"app list \"\"", {"app", "list"}},
      {"a\\ b", {"a b"}},
      {"''", {}},
      {"", {}},
      {" \t ", {}},
      {"shell 'echo hi there'", {"shell", "echo hi there"}},
      {"caf\xC3\xA9 \\\xC3\xA9", {"caf\xC3\xA9", "\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = sys::parse_command_args(c.text);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.words);
  }
}

TEST(ParseCommandArgs, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc\\", "Trailing backslash in command"},
      {"\"abc\\", "Trailing backslash in quoted command"},
      {"'abc", "Unterminated quoted string in command"},
      {"\"abc", "Unterminated quoted string in command"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto got = sys::parse_command_args(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
  }
}

TEST(ResolveQlixCliBinary, EnvironmentThenSiblingThenSelf) {
  TempDir dir;
  const fs::path server = dir.file("nuvik-dev-mcp", "");
  const fs::path other = dir.file("other", "");
  ScopedEnv env;
  // A value inherited from the environment of the test run would otherwise take precedence over
  // the files created here.
  env.unset("QLIX_BINARY");
  // Neither sibling: the server itself.
  EXPECT_EQ(sys::resolve_qlix_cli_binary(server), server);
  // The files are added in rising order of preference: qlix.exe is chosen while it is alone, then
  // loses to qlix once both exist.
  const fs::path exe = dir.file("qlix.exe", "");
  EXPECT_EQ(sys::resolve_qlix_cli_binary(server), exe);
  const fs::path qlix = dir.file("qlix", "");
  EXPECT_EQ(sys::resolve_qlix_cli_binary(server), qlix);
  // The underscore spelling of the server's name is accepted too. No such file was created, so the
  // choice depends on the name and not on the server's file being there.
  EXPECT_EQ(sys::resolve_qlix_cli_binary(dir.path() / "nuvik_dev_mcp"), qlix);
  // Any other program runs itself.
  EXPECT_EQ(sys::resolve_qlix_cli_binary(other), other);

  // A variable that names a file which does not exist is passed over and the usual search goes on.
  env.set("QLIX_BINARY", (dir.path() / "missing").string());
  EXPECT_EQ(sys::resolve_qlix_cli_binary(other), other);
  // An existing file named by the variable wins even though the sibling qlix is present.
  env.set("QLIX_BINARY", other.string());
  EXPECT_EQ(sys::resolve_qlix_cli_binary(server), other);
}

TEST(RunQlixCmd, RefusedCommands) {
  struct Case {
    std::vector<std::string> args;
    bool refused;
  };
  // The check has to find the real command words behind the global options. In "-d auth auth
  // token" the first auth is the value of -d and the second is the command, so it is refused. The
  // value may also be attached (-dX) or belong to a cluster (-vd mcp), and an option may stand
  // between the two words (auth --format json token). The words after shell belong to shell, so
  // "shell auth token" passes.
  const Case cases[] = {
      {{"auth", "token"}, true},
      {{"auth", "login", "--quick"}, true},
      {{"mcp", "server", "--debug"}, true},
      {{"--device", "x", "auth", "token"}, true},
      {{"-d", "auth", "auth", "token"}, true},
      {{"-vd", "mcp", "mcp", "server"}, true},
      {{"-dX", "auth", "token"}, true},
      {{"auth", "--format", "json", "token"}, true},
      {{"--format=json", "mcp", "server"}, true},
      {{"auth", "status"}, false},
      {{"auth", "logout"}, false},
      {{"mcp", "install", "claude"}, false},
      {{"device", "list"}, false},
      {{"-d", "auth", "token"}, false},  // the device is named "auth"
      {{"shell", "auth", "token"}, false},
      {{"auth"}, false},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(sys::refused_command(c.args).has_value(), c.refused);
  }
  // The format goes in front of the command words, as a global option.
  EXPECT_EQ(sys::child_arguments({"device", "list"}, "json"),
            (std::vector<std::string>{"--format", "json", "device", "list"}));
}

// A command without JSON output is run in plain text when the format is the
// tool's JSON default; it was refused for a --json the agent never gave.
TEST(RunQlixCmd, CommandsWithoutJsonRunPlain) {
  struct Case {
    std::vector<std::string> args;
    const char* format;
    const char* sent;
  };
  // Only the format "json" is replaced; an explicit "table" for device wake is sent as given. The
  // match needs the real command, found past the value of -d: in "-d device wake" the command is
  // wake, so nothing changes. A group name alone, such as "device", keeps json as well.
  const Case cases[] = {
      {{"device", "wake"}, "json", "plain"},
      {{"capture", "screenshot", "--method", "screencap", "-o", "/tmp/x.png"}, "json", "plain"},
      {{"perf", "context"}, "json", "plain"},
      {{"-d", "ABC", "files", "push", "a", "/sdcard/a"}, "json", "plain"},
      {{"--device", "perf", "perf", "thread-state", "S", "1"}, "json", "plain"},
      {{"self-update"}, "json", "plain"},
      {{"device", "wake"}, "table", "table"},
      {{"device", "list"}, "json", "json"},
      {{"device"}, "json", "json"},
      {{"files", "ls"}, "json", "json"},
      {{"-d", "device", "wake"}, "json", "json"},  // the device is named "device"
      {{"shell", "device", "wake"}, "json", "json"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const std::vector<std::string> got = sys::child_arguments(c.args, c.format);
    // Stops this case before the two index reads below could run past the end of a short list.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "--format");
    EXPECT_EQ(got[1], c.sent);
  }
}

// A stand-in program that prints its arguments one per line and its stdin.
class RunQlixCmdChild : public ::testing::Test {
 protected:
  // Writes the script and points QLIX_BINARY at it, so the next run starts it. Calling it again in
  // the same test replaces the script under the same path.
  void use(const std::string& script) {
    program_ = dir_.file("fake-qlix", "#!/bin/sh\n" + script, true);
    env_.set("QLIX_BINARY", program_.string());
  }
  sys::RunAnswer run(const std::string& command, std::string format = "json", sys::RunLimits limits = {},
                     std::stop_token stop = {}) {
    // The server path passed here is never created; the program is picked through QLIX_BINARY,
    // which use() must have set beforehand.
    return sys::run_qlix_cmd(sys::RunQlixCmdRequest{command, std::move(format)}, dir_.path() / "qlix", stop, limits);
  }
  TempDir dir_;
  ScopedEnv env_;
  // The script sees this path as $0, so files it names "$0.pid" or "$0.ran" appear beside it,
  // where the tests look for them.
  fs::path program_;
};

TEST_F(RunQlixCmdChild, ArgumentOrderAndEmptyStdin) {
  // The cat returns only when standard input reaches its end, so the child must be given an empty
  // input; an open one would keep it waiting. The --format table typed in the command is passed on
  // behind the tool's own --format plain.
  use("for a in \"$@\"; do echo \"[$a]\"; done\necho \"stdin=<$(cat)>\"\necho noise >&2\n");
  auto got = run("device list --format table 'two words'", "plain");
  EXPECT_FALSE(got.is_error);
  // Regression: what a command that succeeded printed on its standard error
  // (a warning that its output is not whole) was dropped; then it was glued
  // to the output, so a JSON answer no longer parsed. It comes apart.
  EXPECT_EQ(got.text, "[--format]\n[plain]\n[device]\n[list]\n[--format]\n[table]\n[two words]\nstdin=<>\n");
  EXPECT_EQ(got.warnings, "Stderr:\nnoise\n");
  // Standard error that holds nothing but white space gives no warnings at all, rather than an
  // empty "Stderr:" heading.
  use("echo only-out\necho '  ' >&2\n");
  got = run("device list");
  EXPECT_EQ(got.text, "only-out\n");
  EXPECT_EQ(got.warnings, std::nullopt);
  // With no standard output the text stays empty; a successful command's warning is not moved up
  // to take its place.
  use("echo 'Warning: only this' >&2\n");
  got = run("device list");
  EXPECT_FALSE(got.is_error);
  EXPECT_EQ(got.text, "");
  EXPECT_EQ(got.warnings, "Stderr:\nWarning: only this\n");
  use("echo '{\"package\": \"p\"}'\necho 'Stopped p' >&2\n");
  got = run("app stop p");
  EXPECT_EQ(nlohmann::json::parse(got.text), nlohmann::json({{"package", "p"}})) << got.text;
  EXPECT_EQ(got.warnings, "Stderr:\nStopped p\n");
}

TEST_F(RunQlixCmdChild, TheServersDeviceReachesTheChild) {
  // Regression: a server started for one headset ran its commands on the
  // default one when that came from the command line's --device.
  env_.unset("QLIX_DEVICE");
  // The form ${QLIX_DEVICE-unset} prints "unset" only when the variable does not exist, so a
  // variable passed on as empty would show as "device=<>" and fail the last check.
  use("echo \"device=<${QLIX_DEVICE-unset}>\"\n");
  EXPECT_EQ(sys::run_qlix_cmd(sys::RunQlixCmdRequest{"device list", "json"}, dir_.path() / "qlix", {}, {},
                              std::string("S2"))
                .text,
            "device=<S2>\n");
  // This run passes no device, so the S2 of the run before must not have stayed in the server's
  // own environment.
  EXPECT_EQ(run("device list").text, "device=<unset>\n");
}

TEST_F(RunQlixCmdChild, RefusalsAndSplitErrorsStartNothing) {
  // The script leaves a marker file if it is ever started. The check after both loops then covers
  // each command in them.
  use("touch \"$0.ran\"\n");
  // Three spaces and an empty pair of quotes both split into no words, so they share one message;
  // a split error is returned as the answer's text unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "No command specified"},
      {"''", "No command specified"},
      {"device \"list", "Unterminated quoted string in command"},
  };
  for (const auto& [command, text] : cases) {
    SCOPED_TRACE(command);
    auto got = run(command);
    EXPECT_TRUE(got.is_error);
    EXPECT_EQ(got.text, text);
  }
  // The last command shows that a leading option such as --json does not hide the refused words
  // behind it.
  for (const char* command : {"auth token", "auth login", "mcp server", "--json auth token"}) {
    SCOPED_TRACE(command);
    auto got = run(command);
    EXPECT_TRUE(got.is_error);
    EXPECT_NE(got.text.find("cannot be run through run_qlix_cmd"), std::string::npos) << got.text;
  }
  EXPECT_FALSE(fs::exists(program_.string() + ".ran"));
}

TEST_F(RunQlixCmdChild, FailureTextsAndWhatIsRecorded) {
  struct Case {
    std::string script;
    std::string text;
    std::string recorded;  // never the child's output
  };
  // With both streams filled, the text is "out\n", then "\n\nStderr:\n", then "err\n". With one
  // stream filled, that stream stands alone without a heading. A silent failure falls back to the
  // exit code message. A child ended by a signal has no exit code, hence None.
  const Case cases[] = {
      {"echo out\necho err >&2\nexit 3\n", "out\n\n\nStderr:\nerr\n", "Command failed with exit code: Some(3)"},
      {"echo only-err >&2\nexit 1\n", "only-err\n", "Command failed with exit code: Some(1)"},
      {"echo only-out\nexit 1\n", "only-out\n", "Command failed with exit code: Some(1)"},
      {"exit 4\n", "Command failed with exit code: Some(4)", "Command failed with exit code: Some(4)"},
      {"kill -9 $$\n", "Command failed with exit code: None", "Command failed with exit code: None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    use(c.script);
    auto got = run("x");
    EXPECT_TRUE(got.is_error);
    EXPECT_EQ(got.text, c.text);
    // When recorded_error is unset, the shown text is what gets recorded. That suits the silent
    // failures, whose text holds no child output; the other cases must set it.
    EXPECT_EQ(got.recorded_error.value_or(got.text), c.recorded);
  }
}

TEST_F(RunQlixCmdChild, TimeLimitOutputCapAndCancel) {
  // The exec makes sleep take over the shell's process, so the process that is timed out is the
  // sleeping one itself.
  use("echo started\nexec sleep 30\n");
  // The message counts whole seconds, so a limit of 300 ms is reported as 0 seconds.
  auto timed = run("x", "json", sys::RunLimits{std::chrono::milliseconds(300), 1024});
  EXPECT_TRUE(timed.is_error);
  EXPECT_EQ(timed.text.rfind("Command timed out after 0 seconds", 0), 0u) << timed.text;

  // The child writes 5000 bytes against a cap of 1000. The first 1000 are kept and a note is
  // added, and the run still counts as a success: the cap limits what is returned and does not
  // make the command fail.
  use("head -c 5000 /dev/zero | tr '\\0' a\n");
  auto capped = run("x", "json", sys::RunLimits{std::chrono::seconds(30), 1000});
  EXPECT_FALSE(capped.is_error);
  EXPECT_EQ(capped.text, std::string(1000, 'a') + "\n[output truncated at 1000 bytes per stream]");

  // The shell writes its own process id first; exec keeps that id, so the file names the sleeping
  // process.
  use("echo $$ > \"$0.pid\"\nexec sleep 30\n");
  std::stop_source stop;
  // The stop is requested once the pid file exists, so it reaches a command that is already
  // running and not one that has yet to start.
  std::jthread canceller([&] {
    while (!fs::exists(program_.string() + ".pid")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = run("x", "json", {}, stop.get_token());
  // Ten seconds is far below the 30 the child sleeps, so passing shows that the cancel cut the
  // wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(cancelled.is_error);
  EXPECT_EQ(cancelled.text, "Request cancelled");
  int pid = 0;
  std::ifstream(program_.string() + ".pid") >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that was not
  // yet waited for would still be found, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the child is gone";
}

// A program that ignores SIGTERM is killed once the grace period is over.
TEST_F(RunQlixCmdChild, CancelKillsAChildThatIgnoresTerm) {
  // An ignored signal stays ignored in the programs a shell starts, so the sleep does not react to
  // SIGTERM either. There is no exec here, so the recorded id is that of the shell.
  use("trap '' TERM\necho $$ > \"$0.pid\"\nsleep 30\n");
  std::stop_source stop;
  std::jthread canceller([&] {
    while (!fs::exists(program_.string() + ".pid")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = run("x", "json", {}, stop.get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the child was given its grace period of two seconds before the
  // kill; the upper one shows that nobody waited for the 30 second sleep.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(cancelled.text, "Request cancelled");
  int pid = 0;
  std::ifstream(program_.string() + ".pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(GetCliDocs, WholeTreeOneCommandAndUnknown) {
  // The builder is state shared by the whole process. It is cleared first to get the answer for a
  // missing tree, and the real one has to be set before the lookups below.
  sys::set_command_tree_builder(nullptr);
  EXPECT_EQ(sys::get_cli_docs({}).text, "Command documentation is not available");
  sys::set_command_tree_builder(&qlix_lib::cli::Cli::command_tree);
  auto all = sys::get_cli_docs({});
  ASSERT_FALSE(all.is_error);
  EXPECT_EQ(all.text.rfind("# qlix", 0), 0u) << all.text.substr(0, 200);
  // The root's section ends at the first second-level heading. The search for global options is
  // confined to it, since a command's own section may well mention them.
  const std::string root_section = all.text.substr(0, all.text.find("\n## "));
  EXPECT_EQ(root_section.find("--device"), std::string::npos) << "the root's global options are left out";
  EXPECT_EQ(root_section.find("--format"), std::string::npos) << root_section;

  auto device = sys::get_cli_docs({std::string("device")});
  ASSERT_FALSE(device.is_error) << device.text;
  EXPECT_EQ(device.text.rfind("# device", 0), 0u) << device.text.substr(0, 200);
  // The lookup of one command must not bring in the section of another.
  EXPECT_EQ(device.text.find("# app"), std::string::npos);

  // A command is matched by its exact top-level name: a different case does not match, and neither
  // does a path to a subcommand, although "device" alone is found.
  for (const char* name : {"Device", "device list"}) {
    SCOPED_TRACE(name);
    auto unknown = sys::get_cli_docs({std::string(name)});
    ASSERT_TRUE(unknown.is_error);
    const std::string prefix = std::string("Unknown command: '") + name + "'. Available commands: ";
    ASSERT_EQ(unknown.text.rfind(prefix, 0), 0u) << unknown.text;
    const std::string list = unknown.text.substr(prefix.size());
    // The comma is part of the search, so it matches the name as an entry of the list, with at
    // least one more after it.
    EXPECT_NE(list.find("device, "), std::string::npos) << list;
    EXPECT_NE(list.find("auth"), std::string::npos) << "hidden commands are listed: " << list;
    EXPECT_EQ(list.find("help"), std::string::npos) << list;
  }
}

}  // namespace
