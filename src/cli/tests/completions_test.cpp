/*
 * Builds a sample CLI11 command tree, reduces it with build_visible_command, and checks both the
 * reduced copy and the completion scripts generate_completions makes from it. Two kinds of check
 * share that path: text searches in the script, which need no shell, and runs of a real shell
 * through Subprocess, which are skipped when its program is not found. The bash, fish and elvish
 * runs ask the loaded script for candidates and compare them as sorted lists, so the order a shell
 * prints them in does not matter. Expected lists across the tests are tied to make_tree, so a
 * command or option added there changes several of them at once.
 */
#include "cli/completions.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "cli/visible.h"
#include "utils/subprocess.h"

namespace qlix_lib::cli {
namespace {

using utils::RunOptions;
using utils::Subprocess;

// A tree shaped like the real one: global options on the root, groups that
// require a subcommand, inline options, hidden commands (one with a
// sub-tree), an alias, and a text with characters that mean something to
// every shell.
std::unique_ptr<CLI::App> make_tree() {
  // CLI11 takes the description first and the name second. The constructor also adds -h,--help,
  // which is why the option lists expected below contain a help flag that is never declared here.
  auto root = std::make_unique<CLI::App>("qlix - CLI for Zelt Trelk device development", "qlix");
  root->add_option("-d,--device", "Target device ID (also reads QLIX_DEVICE env var)")->type_name("DEVICE");
  root->add_option("--format", "Output format (table, json, plain)")->type_name("FORMAT")->default_str("table");
  root->add_flag("--json")->description("Output in JSON format (shorthand for --format json)");
  root->add_flag("--markdown-help")->description("Print help in markdown format");
  // The pointer is kept so that --quiet can exclude it. TakeAll marks the flag as repeatable:
  // copy_option carries the policy over, and the zsh test expects the leading '*' in '*-v[...]'
  // for it.
  CLI::Option* verbose = root->add_flag("-v,--verbose")->description("Increase logging verbosity");
  verbose->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  root->add_flag("-q,--quiet")
      ->description("Decrease logging verbosity")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->excludes(verbose);

  CLI::App* device = root->add_subcommand("device",
                                          "Manage connected Zelt Trelk devices (list, info, connect, battery, etc.)");
  // Sets both the minimum and the maximum to one. The root and casting have subcommands too but
  // leave the minimum at 0, so the tests can tell a copied requirement from one derived from
  // having children.
  device->require_subcommand(1);
  device->add_subcommand("list", "List connected devices")->add_flag("-l,--long")->description("Show every field");
  // IsMember adds its list to the type name, so get_type_name() returns "FIELD:{battery,model}".
  // The completion tests rely on that text for the two offered values.
  device->add_subcommand("info", "Show device information")
      ->add_option("--field", "Field to show")
      ->type_name("FIELD")
      ->check(CLI::IsMember({"battery", "model"}));
  // A name without dashes declares a positional, so this one is completed by its place on the line
  // and not by a flag.
  device->add_subcommand("connect", "Connect over TCP")
      ->add_option("address", "Address")
      ->type_name("ADDRESS")
      ->required();

  CLI::App* log = root->add_subcommand("log", "View device logs (shortcut for `adb logcat`)");
  // "Log" is just another visible heading. An empty group name is what hides an option or a
  // command, so this group must not be blanked.
  log->add_option("-n,--lines", "Number of recent lines to show")
      ->type_name("LINES")
      ->default_str("100")
      ->check(CLI::Range(0, 1000))
      ->group("Log");
  log->add_option("-t,--tag", "Filter by tag")->type_name("TAG")->group("Log");
  log->add_flag("-c,--clear")->description("Clear the log buffer before reading")->group("Log");

  CLI::App* casting = root->add_subcommand("casting", "Start or stop headset casting via Quorvel");
  // The alias is a prefix of the real name on purpose of the checks below: completing "cast" must
  // still give "casting", while "cast" as a finished word must lead nowhere, because the copy has
  // no aliases.
  casting->alias("cast");
  casting->add_subcommand("start", "Start casting");
  casting->add_subcommand("stop", "Stop casting");

  CLI::App* shell = root->add_subcommand("shell", "Run a shell command on the device (shortcut for `adb shell`)");
  // A negative maximum means no upper limit. The resulting large item count also makes copy_option
  // treat this as an option with values and not as a flag, which it picks when the maximum is 0.
  shell->add_option("commands", "Command and arguments to run (interactive shell if omitted)")
      ->type_name("COMMANDS")
      ->expected(0, -1);

  // Quotes, substitutions, brackets, braces, a backslash and separators each end or start
  // something in some shell. A generator that misses one escape yields a script that fails to
  // parse or shows the wrong words.
  root->add_subcommand("quoting", "It's $(echo x) `id` \"q\" [a]: 100% \\ {b} ; & |")
      ->add_flag("--odd")
      ->description("'single' \"double\" $HOME `cmd` [x]:y");

  root->add_subcommand("self-update", "Update qlix (use your package manager)")->group("");
  // build_visible_command skips a hidden command without descending into it, so login and
  // --sso-token disappear together with auth.
  CLI::App* auth = root->add_subcommand("auth", "Manage authentication (hidden)");
  auth->group("");
  auth->add_subcommand("login", "Log in")->add_flag("--sso-token");
  root->add_subcommand("telemetry", "Manage telemetry consent settings (hidden)")->group("");
  CLI::App* completions = root->add_subcommand("completions", "Generate shell completions");
  completions->group("");
  // The value "powershell" occurs nowhere else in the tree, so finding that word in a script shows
  // that the values of a hidden command leaked out.
  completions->add_option("shell", "Shell type to generate completions for")
      ->type_name("SHELL")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish", "powershell", "elvish"}));
  return root;
}

// The order matters: the Names test pairs these entries by index with its own list of strings.
constexpr ShellType kShells[] = {ShellType::Bash, ShellType::Zsh, ShellType::Fish, ShellType::PowerShell,
                                 ShellType::Elvish};

// Keeps the order of the input, so comparisons with a literal list also check declaration order.
std::vector<std::string> names_of(const std::vector<const CLI::App*>& apps) {
  std::vector<std::string> out;
  for (const CLI::App* a : apps) out.push_back(a->get_name());
  return out;
}

// Without a filter, get_subcommands() returns just the subcommands chosen by a parse, which would
// be none here. The filter overload walks the declared ones.
std::vector<const CLI::App*> subs(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// A whole word of the script: not part of a longer name.
bool has_word(const std::string& text, const std::string& word) {
  // Hyphen and underscore count as part of a name, so "cast" is not found in "casting", "-l" not
  // in "--lines", and "device" not in "_qlix__device". The word goes into the pattern unescaped,
  // so pass letters, digits and hyphens, not regex operators.
  const std::regex re("(^|[^A-Za-z0-9_-])" + word + "([^A-Za-z0-9_-]|$)");
  return std::regex_search(text, re);
}

// A private temporary folder, removed at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the X characters in place, hence the mutable string. If it fails, path_ stays
  // empty, and tests must check that before they write a file.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qlix-completions-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do. The empty check skips the removal when no folder was made.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    std::filesystem::path file = path_ / name;
    // The unnamed stream is closed at the end of this statement, so the text is flushed before the
    // path is returned and a shell opens the file. An existing file of that name is overwritten;
    // the elvish test uses this to reload one file per case.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Lines of standard output, sorted.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // elvish shows values written to its value channel behind "▶ ".
    if (line.rfind("\u25B6 ", 0) == 0) line.erase(0, std::string("\u25B6 ").size());
    // Bash's printf '%s\n' with an empty COMPREPLY still prints one blank line. Dropping blank
    // lines turns "nothing offered" into an empty list. Duplicates are kept, so a candidate
    // offered twice fails the comparison.
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Takes its argument by value so that the expected list of a const test case can be sorted as a
// copy.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---------------------------------------------------------------------------

TEST(VisibleCommand, DropsHiddenCommandsAndAliases) {
  auto source = make_tree();
  auto visible = build_visible_command(*source);
  EXPECT_EQ(visible->get_name(), "qlix");
  EXPECT_EQ(visible->get_description(), "qlix - CLI for Zelt Trelk device development");
  EXPECT_EQ(names_of(subs(*visible)), (std::vector<std::string>{"device", "log", "casting", "shell", "quoting"}));
  EXPECT_EQ(names_of(subs(*visible->get_subcommand("device"))), (std::vector<std::string>{"list", "info", "connect"}));
  EXPECT_EQ(names_of(subs(*visible->get_subcommand("casting"))), (std::vector<std::string>{"start", "stop"}));
  EXPECT_TRUE(visible->get_subcommand("casting")->get_aliases().empty());
  // Requiring a subcommand is kept, per command.
  EXPECT_EQ(visible->get_require_subcommand_min(), 0u);
  EXPECT_EQ(visible->get_subcommand("device")->get_require_subcommand_min(), 1u);
  // Compared with the source and not with a number, since the copy has to mirror whatever limit
  // the source holds.
  EXPECT_EQ(visible->get_subcommand("device")->get_require_subcommand_max(),
            source->get_subcommand("device")->get_require_subcommand_max());
  EXPECT_EQ(visible->get_subcommand("casting")->get_require_subcommand_min(), 0u);
}

TEST(VisibleCommand, CopiesEveryOptionWithItsShape) {
  auto source = make_tree();
  // Options are treated differently from commands: a hidden command is left out of the copy, but a
  // hidden option is copied with its empty group, so code that reads the copy must check the group
  // itself.
  source->add_option("--internal", "Hidden option")->group("");
  source->footer("Footer text");
  auto visible = build_visible_command(*source);
  source.reset();  // the copy stands alone

  std::vector<std::string> names;
  // With these arguments get_name() joins the short and long names with commas, and gives an empty
  // string for an option in an empty group. Help comes first because build_visible_command sets
  // that flag before it copies the other options.
  for (const CLI::Option* o : visible->get_options()) names.push_back(o->get_name(false, true));
  EXPECT_EQ(names, (std::vector<std::string>{"-h,--help", "-d,--device", "--format", "--json", "--markdown-help",
                                             "-v,--verbose", "-q,--quiet", ""}));  // the hidden one has no shown name
  // Last because it was declared last and the source has no version flag; a version flag would be
  // added after the copied options.
  const CLI::Option* internal = visible->get_options().back();
  EXPECT_EQ(internal->get_lnames(), std::vector<std::string>{"internal"});
  EXPECT_TRUE(internal->get_group().empty());

  const CLI::Option* device = visible->get_option("--device");
  EXPECT_EQ(device->get_snames(), std::vector<std::string>{"d"});
  EXPECT_EQ(device->get_description(), "Target device ID (also reads QLIX_DEVICE env var)");
  EXPECT_EQ(device->get_type_name(), "DEVICE");
  EXPECT_EQ(device->get_items_expected_max(), 1);
  EXPECT_EQ(visible->get_option("--format")->get_default_str(), "table");
  // A maximum of 0 items is what marks a flag. copy_option branches on the same number, so this
  // also shows that the flag branch was taken.
  EXPECT_EQ(visible->get_option("--json")->get_items_expected_max(), 0);
  EXPECT_EQ(visible->get_option("--verbose")->get_multi_option_policy(), CLI::MultiOptionPolicy::TakeAll);
  // The footer is set on the source above but is not among the things build_visible_command
  // copies.
  EXPECT_TRUE(visible->get_footer().empty());

  const CLI::App* log = visible->get_subcommand("log");
  const CLI::Option* lines = log->get_option("--lines");
  EXPECT_EQ(lines->get_group(), "Log");
  EXPECT_EQ(lines->get_default_str(), "100");
  // copy_option stores the source's combined text as a plain type name and attaches no validator
  // to the copy. The prefix is compared because the rest is the validator's own wording.
  EXPECT_EQ(lines->get_type_name().substr(0, 6), "LINES:");  // validator description kept with the name

  const CLI::Option* commands = visible->get_subcommand("shell")->get_option("commands");
  EXPECT_TRUE(commands->get_positional());
  EXPECT_FALSE(commands->get_required());
  EXPECT_GT(commands->get_items_expected_max(), 1);
  const CLI::Option* address = visible->get_subcommand("device")->get_subcommand("connect")->get_option("address");
  EXPECT_TRUE(address->get_required());
  EXPECT_EQ(visible->get_subcommand("device")->get_subcommand("info")->get_option("--field")->get_type_name(),
            "FIELD:{battery,model}");
}

TEST(VisibleCommand, KeepsVersionAndHelpFlagsAsTheSourceHasThem) {
  auto source = make_tree();
  source->set_version_flag("-V,--version", "1.1.0dev");
  // Called without names, set_help_flag() removes the flag the command got when it was created.
  // The constructor of the copy adds a default one again, so build_visible_command has to remove
  // it there as well.
  source->get_subcommand("shell")->set_help_flag();  // no help flag at all
  auto visible = build_visible_command(*source);
  ASSERT_NE(visible->get_version_ptr(), nullptr);
  EXPECT_EQ(visible->get_version_ptr()->get_name(false, true), "-V,--version");
  try {
    // CLI11 reads a vector of arguments from the back, so a longer list would have to be given in
    // reverse. The version flag's callback throws CallForVersion, and the failure below is reached
    // if parse() returns normally.
    visible->parse(std::vector<std::string>{"--version"});
    ADD_FAILURE() << "no version request";
  } catch (const CLI::CallForVersion& e) {
    EXPECT_STREQ(e.what(), "1.1.0dev");
  }
  EXPECT_EQ(visible->get_subcommand("device")->get_version_ptr(), nullptr);
  EXPECT_NE(visible->get_subcommand("device")->get_help_ptr(), nullptr);
  EXPECT_EQ(visible->get_subcommand("shell")->get_help_ptr(), nullptr);

  // Without a version on the source, none on the copy.
  auto plain = build_visible_command(*make_tree());
  EXPECT_EQ(plain->get_version_ptr(), nullptr);
}

TEST(VisibleCommand, FlattensOptionGroups) {
  CLI::App app("Grouped", "grouped");
  // CLI11 stores an option group as a subcommand with an empty name. collect_options descends into
  // such groups, and the loop over subcommands skips them, so the group's options end up on the
  // parent.
  CLI::Option_group* group = app.add_option_group("Mode");
  group->add_flag("--fast");
  group->add_option("--level", "Depth")->type_name("LEVEL");
  auto visible = build_visible_command(app);
  // The group holds its own copy of the help flag. Without the is_parser_flag test against the
  // group itself, that copy would be collected as an ordinary option and clash with the parent's
  // -h,--help.
  EXPECT_EQ(visible->get_options().size(), 3u);  // -h/--help once, --fast, --level
  EXPECT_TRUE(subs(*visible).empty());
  ASSERT_NE(visible->get_option_no_throw("--fast"), nullptr);
  EXPECT_EQ(visible->get_option("--level")->get_type_name(), "LEVEL");
}

// ---------------------------------------------------------------------------

TEST(CompletionShellType, Names) {
  const char* expected[] = {"bash", "zsh", "fish", "powershell", "elvish"};
  for (size_t i = 0; i < std::size(kShells); ++i) EXPECT_EQ(shell_type_name(kShells[i]), expected[i]);
}

TEST(Completions, OfferVisibleWordsAndNoHiddenOnes) {
  // The temporary source tree dies at the end of this statement, which is fine because the result
  // keeps no pointers into it.
  auto visible = build_visible_command(*make_tree());
  for (ShellType shell : kShells) {
    SCOPED_TRACE(std::string(shell_type_name(shell)));
    const std::string script = generate_completions(shell, *visible, "qlix");
    for (const char* word : {"device", "list", "info", "connect", "log", "casting", "start", "stop", "shell"}) {
      EXPECT_TRUE(has_word(script, word)) << word;
    }
    for (std::string word : {"long", "field", "lines", "tag", "clear", "json", "markdown-help", "format", "help"}) {
      // fish names a long option without its dashes.
      if (shell == ShellType::Fish) {
        // The quotes are part of the searched text, so -l 'long' cannot match a longer name that
        // merely starts the same way.
        EXPECT_NE(script.find("-l '" + word + "'"), std::string::npos) << word;
      } else {
        EXPECT_TRUE(has_word(script, "--" + word)) << word;
      }
    }
    // Short options, written the shell's way.
    if (shell == ShellType::Fish) {
      EXPECT_NE(script.find("-s 'd' -l 'device'"), std::string::npos);
      EXPECT_NE(script.find("-s 'n' -l 'lines'"), std::string::npos);
    } else {
      for (const char* word : {"-d", "-v", "-q", "-n", "-t", "-c", "-l", "-h"})
        EXPECT_TRUE(has_word(script, word)) << word;
    }
    // The whole script is searched, including its comments. A generated header with the lowercase
    // word "completions" in it would fail here just like a leaked command.
    for (const char* word :
         {"self-update", "auth", "login", "sso-token", "telemetry", "completions", "cast", "powershell"}) {
      EXPECT_FALSE(has_word(script, word)) << word;
    }
    // Possible values of an option come from its validator.
    EXPECT_TRUE(has_word(script, "battery"));
    EXPECT_TRUE(has_word(script, "model"));
  }
}

// Runs `argv` and returns its result; the test is skipped when the program is missing.
#define RUN_OR_SKIP(result, program, ...)                                                 \
  if (!Subprocess::find_program(program)) GTEST_SKIP() << program << " is not installed"; \
  auto result = Subprocess::run(__VA_ARGS__);                                             \
  ASSERT_TRUE(result.has_value()) << result.error().message()

// One row of the syntax check: which script to generate, the program that parses it, and the
// arguments that make that program check the file without executing it.
struct SyntaxCase {
  ShellType shell;
  const char* program;
  std::vector<std::string> args;  // the script path is appended
};

class CompletionSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(CompletionSyntax, ScriptParses) {
  const SyntaxCase& c = GetParam();
  auto visible = build_visible_command(*make_tree());
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string script = generate_completions(c.shell, *visible, "qlix");
  std::filesystem::path file = dir.write("script", script);
  // For bash this builds: bash -n <folder>/script.
  std::vector<std::string> argv{c.program};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.push_back(file.string());
  RunOptions options;
  options.timeout = std::chrono::seconds(60);
  // The macro declares r in this scope and expands to several statements, so it cannot be the body
  // of an unbraced if. Its skip and assert return from the function, which limits it to functions
  // returning void.
  RUN_OR_SKIP(r, c.program, argv, options);
  EXPECT_TRUE(r->status.success()) << r->status.describe() << "\n" << r->stderr_data << r->stdout_data;
  // A shell may print a warning and still exit with 0, so an empty error stream is required as
  // well.
  EXPECT_EQ(r->stderr_data, "");
}

// Elvish has no row here; its script is loaded and run by the CompletionElvish test.
INSTANTIATE_TEST_SUITE_P(
    Completion, CompletionSyntax,
    ::testing::Values(SyntaxCase{ShellType::Bash, "bash", {"-n"}}, SyntaxCase{ShellType::Zsh, "zsh", {"-n"}},
                      SyntaxCase{ShellType::Fish, "fish", {"--no-execute"}},
                      SyntaxCase{ShellType::PowerShell,
                                 "pwsh",
                                 {"-NoProfile", "-NonInteractive", "-Command",
                                  "$e = $null; [System.Management.Automation.Language.Parser]::ParseFile($args[0], "
                                  "[ref]$null, [ref]$e) | Out-Null; if ($e.Count) { $e; exit 1 }"}}),
    [](const ::testing::TestParamInfo<SyntaxCase>& tested) {
      // Becomes the last part of the test name, as in ScriptParses/bash. GoogleTest needs these
      // names to be unique and free of punctuation, which the shell names are.
      return std::string(shell_type_name(tested.param.shell));
    });

// Completes `line` (the cursor at its end) with the bash script loaded, as
// bash's programmable completion would call the function.
std::vector<std::string> bash_complete(const std::string& script, const std::vector<std::string>& words) {
  // For {"qlix", "dev"} the driver sets COMP_WORDS=( 'qlix' 'dev' ) and COMP_CWORD=1, the index of
  // the last word. The list must not be empty, or size() - 1 wraps around, and a word must not
  // contain a single quote.
  std::string driver = script + "\nCOMP_WORDS=(";
  for (const std::string& w : words) driver += " '" + w + "'";
  driver += " )\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n";
  // The function name is fixed, so the script must have been generated for the program name
  // "qlix". Bash itself also passes the current and the previous word; here the function gets the
  // command name alone and has to work from COMP_WORDS.
  driver += "_qlix qlix\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  RunOptions options;
  options.input = driver;
  options.timeout = std::chrono::seconds(30);
  // The driver arrives on standard input, and the two flags keep the user's startup files from
  // adding output or other completions.
  auto r = Subprocess::run({"bash", "--norc", "--noprofile"}, options);
  if (!r || !r->status.success()) {
    // ASSERT macros need a void function, so the failure is recorded by hand. It also keeps the
    // empty list returned here from passing as a correct result in cases that expect no
    // candidates.
    ADD_FAILURE() << (r ? r->stderr_data : r.error().message());
    return {};
  }
  EXPECT_EQ(r->stderr_data, "");
  return sorted_lines(r->stdout_data);
}

TEST(CompletionBash, CompletesWordsAtEveryDepth) {
  // Checked here because bash_complete returns a value and therefore cannot skip the test itself.
  if (!Subprocess::find_program("bash")) GTEST_SKIP() << "bash is not installed";
  auto visible = build_visible_command(*make_tree());
  const std::string script = generate_completions(ShellType::Bash, *visible, "qlix");
  struct Case {
    std::vector<std::string> words;  // the last one is under the cursor
    std::vector<std::string> offered;
  };
  // An empty last word means the cursor stands after a space. The case with a separate "="
  // imitates bash, which breaks words at that character: --field= reaches the function as
  // "--field", "=" and "".
  const Case cases[] = {
      {{"qlix", "dev"}, {"device"}},
      {{"qlix", ""}, {"casting", "device", "log", "quoting", "shell"}},
      {{"qlix", "device", ""}, {"connect", "info", "list"}},
      {{"qlix", "--json", "device", "l"}, {"list"}},
      // A value option's value is not taken for a command word.
      {{"qlix", "-d", "device", "ca"}, {"casting"}},
      {{"qlix", "--device", "device", "device", "in"}, {"info"}},
      // Own options and the global ones, at any depth.
      {{"qlix", "device", "list", "--l"}, {"--long"}},
      {{"qlix", "device", "list", "--j"}, {"--json"}},
      {{"qlix", "log", "-"},
       {"--clear", "--device", "--format", "--help", "--json", "--lines", "--markdown-help", "--quiet", "--tag",
        "--verbose", "-c", "-d", "-h", "-n", "-q", "-t", "-v"}},
      // Possible values after an option that takes one.
      {{"qlix", "device", "info", "--field", ""}, {"battery", "model"}},
      {{"qlix", "device", "info", "--field", "b"}, {"battery"}},
      {{"qlix", "device", "info", "--field", "=", ""}, {"battery", "model"}},
      // A free value leaves it to the default completion.
      {{"qlix", "--device", ""}, {}},
      // No hidden command and no alias, also typed out.
      {{"qlix", "self"}, {}},
      {{"qlix", "cast"}, {"casting"}},
      {{"qlix", "cast", ""}, {}},
      {{"qlix", "auth", ""}, {}},
      // A command without subcommands offers options only when asked for.
      {{"qlix", "shell", ""}, {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(bash_complete(script, c.words), sorted(c.offered));
  }
}

TEST(CompletionBash, TextIsNeverRunAsCode) {
  if (!Subprocess::find_program("bash")) GTEST_SKIP() << "bash is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // This file appears if a shell ever executes one of the descriptions below, because both contain
  // a touch command for it, one as $(...) and one in backticks.
  const std::string marker = (dir.path() / "ran").string();
  CLI::App root("Root", "qlix");
  root.add_subcommand("go", "$(touch " + marker + ")")->add_flag("--x")->description("`touch " + marker + "`");
  const std::string script = generate_completions(ShellType::Bash, *build_visible_command(root), "qlix");
  EXPECT_EQ(bash_complete(script, {"qlix", ""}), (std::vector<std::string>{"go"}));
  EXPECT_EQ(bash_complete(script, {"qlix", "go", "--"}), (std::vector<std::string>{"--help", "--x"}));
  // Has to follow both completions, since loading the script or completing at either level could
  // run the text, and has to come before dir is destroyed.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// fish evaluates each `complete` line and its conditions; `complete -C`
// prints what it would offer for a command line ("word<TAB>description").
TEST(CompletionFish, CompletesWordsAtEveryDepth) {
  if (!Subprocess::find_program("fish")) GTEST_SKIP() << "fish is not installed";
  auto visible = build_visible_command(*make_tree());
  const std::string script = generate_completions(ShellType::Fish, *visible, "qlix");
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::filesystem::path file = dir.write("qlix.fish", script);
  struct Case {
    // A trailing space matters: "qlix device " asks for the next word, while "qlix dev" completes
    // the current one.
    const char* line;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {"qlix dev", {"device"}},
      {"qlix device ", {"connect", "info", "list"}},
      {"qlix -d device device i", {"info"}},
      {"qlix device list --l", {"--long"}},
      {"qlix device list --js", {"--json"}},
      {"qlix device info --field ", {"battery", "model"}},
      {"qlix cast", {"casting"}},
      {"qlix quoting --o", {"--odd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RunOptions options;
    options.timeout = std::chrono::seconds(30);
    // Points fish's home, configuration and data folders into the temporary folder, so the user's
    // own settings do not influence the result.
    options.env["HOME"] = dir.path().string();
    options.env["XDG_CONFIG_HOME"] = dir.path().string();
    options.env["XDG_DATA_HOME"] = dir.path().string();
    // The path and the command line travel as arguments and are read from $argv, so neither needs
    // quoting inside the fish code. The replace step cuts each line at the tab and leaves the bare
    // word.
    auto r = Subprocess::run(
        {"fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2] | string replace -r '\\t.*' ''",
         file.string(), c.line},
        options);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->status.success()) << r->stderr_data;
    EXPECT_EQ(sorted_lines(r->stdout_data), sorted(c.offered));
  }
}

// elvish's editor is only there interactively: the test loads the script
// with stand-ins for the three editor names it uses, then calls the
// completer like the editor does.
TEST(CompletionElvish, ParsesAndCompletes) {
  if (!Subprocess::find_program("elvish")) GTEST_SKIP() << "elvish is not installed";
  auto visible = build_visible_command(*make_tree());
  std::string script = generate_completions(ShellType::Elvish, *visible, "qlix");
  auto replace_all = [&script](const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement is never scanned again and the
    // loop ends even if the new text contains the old one.
    for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size())) {
      script.replace(at, from.size(), to);
    }
  };
  // Must run before the replacements, which remove this very text. It confirms that the script
  // registers under the real editor name.
  ASSERT_NE(script.find("edit:completion:arg-completer['qlix']"), std::string::npos);
  replace_all("edit:completion:arg-completer[", "completers[");
  replace_all("edit:complex-candidate", "candidate");
  replace_all("edit:complete-filename", "filename");
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  };
  // Unlike the bash script, this one offers options along with subcommands for an empty word. An
  // unknown word such as "bogus" ends completion, so even a --device after it yields nothing.
  const Case cases[] = {
      {{"qlix", ""},
       {"--device", "--format", "--help", "--json", "--markdown-help", "--quiet", "--verbose", "-d", "-h", "-q", "-v",
        "casting", "device", "log", "quoting", "shell"}},
      {{"qlix", "device", ""},
       {"--device", "--format", "--help", "--json", "--markdown-help", "--quiet", "--verbose", "-d", "-h", "-q", "-v",
        "connect", "info", "list"}},
      {{"qlix", "-d", "device", "device", "info", "--field", ""}, {"battery", "model"}},
      {{"qlix", "--device", ""}, {"file:"}},
      {{"qlix", "cast", ""}, {}},
      {{"qlix", "device", "bogus", ""}, {}},
      {{"qlix", "bogus", "--device", ""}, {}},
  };
  for (const Case& c : cases) {
    std::string call = "$completers['qlix']";
    for (const std::string& w : c.words) call += " '" + w + "'";
    SCOPED_TRACE(call);
    // The map and the two functions come before the script because elvish resolves names when it
    // compiles the file. candidate accepts &display but drops it, so just the words are compared;
    // filename prints its seed behind "file:", which makes an empty seed show up as "file:".
    const std::string program =
        "var completers = [&]\n"
        "fn candidate {|text &display=''| echo $text }\n"
        "fn filename {|seed| echo 'file:'$seed }\n" +
        script + call + "\n";
    std::filesystem::path file = dir.write("run.elv", program);
    RunOptions options;
    options.timeout = std::chrono::seconds(30);
    options.env["HOME"] = dir.path().string();
    options.env["XDG_CONFIG_HOME"] = dir.path().string();
    options.env["XDG_DATA_HOME"] = dir.path().string();
    options.env["XDG_STATE_HOME"] = dir.path().string();
    auto r = Subprocess::run({"elvish", "-norc", file.string()}, options);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->status.success()) << r->stderr_data;
    EXPECT_EQ(sorted_lines(r->stdout_data), sorted(c.offered));
  }
}

TEST(CompletionZsh, DispatchesEveryCommandToItsOwnFunction) {
  auto visible = build_visible_command(*make_tree());
  const std::string script = generate_completions(ShellType::Zsh, *visible, "qlix");
  // rfind with position 0 tests for a prefix. zsh's completion system looks for the #compdef tag
  // on the first line of a file, so nothing may be written before it.
  EXPECT_EQ(script.rfind("#compdef qlix\n", 0), 0u);
  for (const char* fn : {"_qlix()", "_qlix__device()", "_qlix__device__list()", "_qlix__device__info()",
                         "_qlix__casting__start()", "_qlix__log()", "_qlix__shell()"}) {
    EXPECT_NE(script.find(fn), std::string::npos) << fn;
  }
  EXPECT_NE(script.find("('list') _qlix__device__list ;;"), std::string::npos);
  // Globals at depth, a counter may repeat, a value option names its value.
  const size_t list_fn = script.find("_qlix__device__list()");
  // Cuts out one function, from its header to the first closing brace alone on a line. Searching
  // the whole script would also find the global options in other functions and prove nothing about
  // this depth.
  const std::string list_body = script.substr(list_fn, script.find("\n}\n", list_fn) - list_fn);
  EXPECT_NE(
      list_body.find("'(-d --device)--device=[Target device ID (also reads QLIX_DEVICE env var)]:DEVICE:_default'"),
      std::string::npos)
      << list_body;
  EXPECT_NE(list_body.find("'*-v[Increase logging verbosity]'"), std::string::npos);
  EXPECT_NE(list_body.find("'(-l --long)-l[Show every field]'"), std::string::npos);
  EXPECT_NE(script.find("':ADDRESS:_default'"), std::string::npos);
  // The type name "FIELD:{battery,model}" has to be split for this: FIELD becomes the message, and
  // the comma list becomes zsh's space-separated one.
  EXPECT_NE(script.find("'(--field)--field=[Field to show]:FIELD:(battery model)'"), std::string::npos);
}

TEST(CompletionPowerShell, RegistersANativeCompleter) {
  auto visible = build_visible_command(*make_tree());
  const std::string script = generate_completions(ShellType::PowerShell, *visible, "qlix");
  EXPECT_NE(script.find("Register-ArgumentCompleter -Native -CommandName 'qlix' -ScriptBlock {"), std::string::npos);
  EXPECT_NE(script.find("'0 device' { '1' }"), std::string::npos);
  // --json, --verbose and the other flags are absent because they take no value; listing one would
  // make the word after it count as its value.
  EXPECT_NE(script.find("$globalValueOptions = @('-d', '--device', '--format')"), std::string::npos);
  // Quotes in texts are doubled inside single-quoted strings.
  EXPECT_NE(script.find("'It''s $(echo x)"), std::string::npos);
  // Every brace of the script block is balanced outside strings.
  int depth = 0;
  // Each single quote flips the state, so a doubled quote as in 'It''s' flips it twice and stays
  // inside the string. That keeps braces in descriptions, such as {b}, out of the count. An
  // unpaired quote in a script comment would upset this.
  bool in_string = false;
  for (char ch : script) {
    if (ch == '\'') in_string = !in_string;
    if (in_string) continue;
    if (ch == '{') ++depth;
    if (ch == '}') --depth;
    // Checked at each step because a closing brace before its opening one would still add up to 0
    // at the end.
    ASSERT_GE(depth, 0);
  }
  EXPECT_FALSE(in_string);
  EXPECT_EQ(depth, 0);
}

TEST(Completions, RegisterForTheGivenProgramName) {
  auto visible = build_visible_command(*make_tree());
  // The tree's root is still called qlix, so these names must come from the third argument. A
  // hyphen becomes an underscore in the function name, _my_qlix, while the registered command
  // keeps its spelling.
  EXPECT_NE(generate_completions(ShellType::Bash, *visible, "my-qlix")
                .find("complete -F _my_qlix -o bashdefault -o default 'my-qlix'"),
            std::string::npos);
  EXPECT_NE(generate_completions(ShellType::Zsh, *visible, "my-qlix").find("compdef _my_qlix 'my-qlix'"),
            std::string::npos);
  EXPECT_NE(generate_completions(ShellType::Fish, *visible, "my-qlix").find("complete -c 'my-qlix'"),
            std::string::npos);
  EXPECT_NE(generate_completions(ShellType::Elvish, *visible, "my-qlix").find("arg-completer['my-qlix']"),
            std::string::npos);
}

}  // namespace
}  // namespace qlix_lib::cli
