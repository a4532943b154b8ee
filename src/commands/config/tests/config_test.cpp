/*
 * Exercises the config commands at three levels: command words parsed by CLI11 into a
 * ConfigCommand, the handlers called directly for a key, and the dispatcher for the aliases. The
 * handler tests work on real files: they write config.json in a temporary directory named by
 * QLIX_CONFIG_DIR, run a handler on a new context, then compare the captured streams and often the
 * exact text of the saved file. Contexts of one test share two streams, so output is cleared
 * between calls whose text is checked. Small shell scripts stand in for adb, so version checks
 * start real processes but need no device.
 */
#include "commands/config/config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/scoped_env.h"
#include "utils/json.h"

namespace qlix_lib::commands::config {
namespace {

namespace fs = std::filesystem;
using qlix_lib::config::Settings;
using qlix_lib::test_support::ScopedEnv;

// Binary mode keeps the bytes exact for comparison with the expected JSON. A file that cannot be
// opened gives an empty string, so a content check also fails when nothing was saved.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses `args` (without "config") against a declared `config` command.
Expected<ConfigCommand, Error> parse(std::vector<std::string> args) {
  CLI::App config_cmd("Manage qlix configuration settings", "config");
  // Exactly one subcommand is demanded by the parent, so an empty argument list already fails in
  // the parse and does not reach from_matches.
  config_cmd.require_subcommand(1);
  declare(config_cmd);
  // CLI11 takes the words of a vector from the back, so they must be reversed first: get, adb-path
  // is handed over as adb-path, get.
  std::reverse(args.begin(), args.end());
  // Usage errors leave here as CLI11 exceptions, not as an Error in the result; the tests for bad
  // arguments rely on that.
  config_cmd.parse(args);
  // The result holds its own copy of the command, so it stays valid after config_cmd is destroyed
  // on return.
  return from_matches(config_cmd);
}

TEST(ConfigCommandParse, SubcommandsAndTheirArguments) {
  using A = ConfigCommand::Action;
  struct Case {
    std::vector<std::string> args;
    ConfigCommand want;
  };
  // Values pass the parse as typed: JSON keeps its capitals and an empty device is accepted,
  // because set_config judges both later. Bytes that are not UTF-8 are replaced, so the single
  // byte ff in a path comes out as ef bf bd, the encoding of U+FFFD. The adb-path aliases carry
  // the AdbPath key although no key word was typed.
  const Case cases[] = {
      {{"get", "adb-path"}, {A::Get, ConfigKey::AdbPath, std::nullopt}},
      {{"get", "default-device"}, {A::Get, ConfigKey::DefaultDevice, std::nullopt}},
      {{"set", "output-format", "JSON"}, {A::Set, ConfigKey::OutputFormat, "JSON"}},
      {{"set", "default-device", ""}, {A::Set, ConfigKey::DefaultDevice, ""}},
      {{"reset", "color"}, {A::Reset, ConfigKey::Color, std::nullopt}},
      {{"list"}, {A::List, std::nullopt, std::nullopt}},
      {{"get-adb-path"}, {A::GetAdbPath, ConfigKey::AdbPath, std::nullopt}},
      {{"set-adb-path", "/opt/adb"}, {A::SetAdbPath, ConfigKey::AdbPath, "/opt/adb"}},
      {{"set-adb-path", "/opt/\xff"}, {A::SetAdbPath, ConfigKey::AdbPath, "/opt/\xEF\xBF\xBD"}},
      {{"reset-adb-path"}, {A::ResetAdbPath, ConfigKey::AdbPath, std::nullopt}},
      {{"show"}, {A::Show, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto got = parse(c.args);
    // Stops the test on a failed parse, since reading *got without a value is not allowed.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ConfigCommandParse, BadOrMissingArgumentsAreUsageErrors) {
  // A try block is used because the message is checked as well as the type. The rejected word is
  // the settings field spelling with an underscore, which must not pass for the command-line word
  // adb-path.
  try {
    (void)parse({"get", "adb_path"});
    // Reached only when the parse did not throw; FAIL returns from the test at once.
    FAIL() << "accepted a bad key";
  } catch (const CLI::ValidationError& e) {
    EXPECT_NE(std::string(e.what()).find("possible values: adb-path, default-device, output-format, color"),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(parse({"get"}), CLI::RequiredError);
  // The key alone is not enough: color fills the first positional and the missing value is what
  // raises the error.
  EXPECT_THROW(parse({"set", "color"}), CLI::RequiredError);
  EXPECT_THROW(parse({"set-adb-path"}), CLI::RequiredError);
  // ParseError is the base of the CLI11 parse exceptions, so this accepts whichever one reports
  // the surplus word.
  EXPECT_THROW(parse({"list", "extra"}), CLI::ParseError);
}

TEST(ConfigCommandParse, DeclaresHelpTextsInOrder) {
  CLI::App config_cmd("Manage qlix configuration settings", "config");
  declare(config_cmd);
  std::vector<std::string> names;
  // The filter that accepts everything is needed: without a filter CLI11 lists just the
  // subcommands chosen in a parse, and nothing has been parsed here.
  for (const CLI::App* sub : config_cmd.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"get", "set", "reset", "list", "get-adb-path", "set-adb-path",
                                             "reset-adb-path", "show"}));
  // Looking up an unknown subcommand or option name throws, so a renamed argument fails the test
  // even before its description is compared.
  const CLI::App* set = config_cmd.get_subcommand("set");
  EXPECT_EQ(set->get_description(), "Set a configuration value");
  EXPECT_EQ(set->get_option("key")->get_description(), "The configuration key to set");
  EXPECT_EQ(set->get_option("value")->get_description(), "The value to set");
  EXPECT_EQ(config_cmd.get_subcommand("set-adb-path")->get_option("path")->get_description(),
            "Path to the ADB executable");
  EXPECT_EQ(config_cmd.get_subcommand("reset-adb-path")->get_description(),
            "Reset ADB path to auto-detect (alias for 'reset adb-path')");
  // The help of set must also explain the possible keys, each with its word, two spaces and its
  // text.
  EXPECT_NE(set->help().find("default-device  Default device ID to use when --device is not specified"),
            std::string::npos);
}

// A private configuration directory, no overrides from the environment,
// captured output streams and an adb search that only knows the settings,
// ANDROID_HOME and a fake system-path answer.
class ConfigCommandTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
  // The cfg directory is only named, not created: a test that skips write_config starts with no
  // settings file at all.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qlix-configcmd-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    env_.set("QLIX_CONFIG_DIR", (root_ / "cfg").string());
    // These variables can supply an adb path or a device by themselves, so values from the shell
    // that runs the tests would change the expected sources.
    for (const char* name : {"QLIX_ADB_PATH", "QLIX_DEVICE", "ANDROID_SERIAL", "ANDROID_HOME"}) env_.unset(name);
  }
  void TearDown() override {
    // With an error code remove_all reports a failed cleanup there and does not throw out of
    // TearDown; the code is then ignored.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A context of its own for each call, on the captured streams and in
  // `format`, so that every call reads the settings file afresh.
  core::Context& run(OutputFormat format = OutputFormat::Table) {
    core::Context::Options options;
    options.format = format;
    options.out = &out_;
    options.err = &err_;
    // The contexts are held by pointer so that growth of the vector moves the pointers and not the
    // contexts. A reference returned by an earlier call therefore stays valid until the fixture is
    // destroyed.
    return *runs_.emplace_back(std::make_unique<core::Context>(options));
  }
  // Both functions capture the fixture and must not outlive it. The system-path answer is read
  // when the search runs, so a test may change which_answer_ between calls.
  ConfigHooks hooks() {
    return ConfigHooks{
        [this](const Settings& s) {
          return adb::find_adb(s, adb::AdbSearchSources{{}, [this] { return which_answer_; }});
        },
        [this](const fs::path& p) {
          // Counted before the real check runs, so a check that fails is counted too.
          ++verify_calls_;
          return adb::verify_adb(p);
        },
    };
  }

  // Writes an executable script that ignores its arguments, prints version_line and leaves a file
  // named like itself plus .ran as proof that it was started. The line is put between single
  // quotes in the script, so it must not contain one.
  fs::path fake_adb(const std::string& name, const std::string& version_line) {
    fs::path p = root_ / "tools" / name;
    fs::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\necho ran > \"$0.ran\"\necho '" << version_line << "'\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }

  fs::path config_json() const { return root_ / "cfg" / "config.json"; }
  // Replaces the whole file. The directory is made first because an output stream does not create
  // missing directories.
  void write_config(const std::string& text) {
    fs::create_directories(root_ / "cfg");
    std::ofstream(config_json()) << text;
  }
  void clear_output() {
    out_.str("");
    err_.str("");
  }

  fs::path root_;
  ScopedEnv env_;
  std::ostringstream out_, err_;
  // Empty means that the system path knows no adb; a test sets it to the path that the lookup
  // should report.
  std::optional<std::string> which_answer_;
  int verify_calls_ = 0;
  // Declared after the streams, so the contexts, which were given pointers to them, are destroyed
  // first.
  std::vector<std::unique_ptr<core::Context>> runs_;
};

TEST_F(ConfigCommandTest, GetPrintsValuesInTextAndJson) {
  // The stored format is plain while the cases run as Table, Plain and Json, which shows that the
  // layout follows the context and the stored value is merely the data printed.
  write_config(R"({"output_format": "plain", "color": false, "default_device": "SER9"})");
  struct Case {
    ConfigKey key;
    OutputFormat format;
    std::string out;
    std::string err;
  };
  // Color and output_format are printed without a source. For default_device the text form puts
  // the source on the error stream, while JSON carries it in the object and leaves that stream
  // empty. JSON keeps the value types, so color is false and not a string.
  const Case cases[] = {
      {ConfigKey::OutputFormat, OutputFormat::Table, "plain\n", ""},
      {ConfigKey::OutputFormat, OutputFormat::Json, "{\n  \"key\": \"output_format\",\n  \"value\": \"plain\"\n}\n",
       ""},
      {ConfigKey::Color, OutputFormat::Plain, "false\n", ""},
      {ConfigKey::Color, OutputFormat::Json, "{\n  \"key\": \"color\",\n  \"value\": false\n}\n", ""},
      {ConfigKey::DefaultDevice, OutputFormat::Table, "SER9\n", "Source: config\n"},
      {ConfigKey::DefaultDevice, OutputFormat::Json,
       "{\n  \"key\": \"default_device\",\n  \"source\": \"config\",\n  \"value\": \"SER9\"\n}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    clear_output();
    auto done = get_config(c.key, run(c.format), hooks());
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
  }
}

TEST_F(ConfigCommandTest, GetDefaultDeviceSources) {
  // No settings file exists yet, which counts as default settings and not as an error. With no
  // device there is no source line either.
  ASSERT_TRUE(get_config(ConfigKey::DefaultDevice, run(OutputFormat::Table), hooks()));
  EXPECT_EQ(out_.str(), "(not set)\n");
  EXPECT_EQ(err_.str(), "");

  clear_output();
  ASSERT_TRUE(get_config(ConfigKey::DefaultDevice, run(OutputFormat::Json), hooks()));
  EXPECT_EQ(out_.str(), "{\n  \"key\": \"default_device\",\n  \"source\": \"not set\",\n  \"value\": null\n}\n");

  env_.set("ANDROID_SERIAL", "AS1");
  clear_output();
  ASSERT_TRUE(get_config(ConfigKey::DefaultDevice, run(OutputFormat::Table), hooks()));
  EXPECT_EQ(out_.str(), "AS1\n");
  EXPECT_EQ(err_.str(), "Source: ANDROID_SERIAL env\n");

  // An empty variable names no headset (as for every command): the next
  // one down is shown, with its source.
  env_.set("QLIX_DEVICE", "");
  clear_output();
  ASSERT_TRUE(get_config(ConfigKey::DefaultDevice, run(OutputFormat::Table), hooks()));
  EXPECT_EQ(out_.str(), "AS1\n");
  EXPECT_EQ(err_.str(), "Source: ANDROID_SERIAL env\n");
}

TEST_F(ConfigCommandTest, GetAdbPathVerifiesOnlyInText) {
  const fs::path adb = fake_adb("adb", "Android Debug Bridge version 9.9");
  // The path is pasted into the JSON without escaping, so it must hold no quote or backslash.
  write_config("{\"adb_path\": \"" + adb.string() + "\"}");

  ASSERT_TRUE(get_config(ConfigKey::AdbPath, run(OutputFormat::Json), hooks()));
  EXPECT_EQ(out_.str(),
            "{\n  \"key\": \"adb_path\",\n  \"source\": \"config\",\n  \"value\": \"" + adb.string() + "\"\n}\n");
  // Two proofs that JSON output starts no process: the hook was not called, and the script did not
  // leave its .ran file.
  EXPECT_EQ(verify_calls_, 0);
  EXPECT_FALSE(fs::exists(adb.string() + ".ran"));

  clear_output();
  ASSERT_TRUE(get_config(ConfigKey::AdbPath, run(OutputFormat::Table), hooks()));
  EXPECT_EQ(out_.str(), adb.string() + "\n");
  EXPECT_EQ(err_.str(), "Source: config\nVersion: Android Debug Bridge version 9.9\n");

  // Found through QLIX_ADB_PATH, which `get` reports as auto-detected; a
  // failing version query prints nothing more and still succeeds.
  const fs::path broken = root_ / "tools" / "broken";
  std::ofstream(broken) << "#!/bin/sh\nexit 1\n";
  ::chmod(broken.c_str(), 0755);
  // An empty object drops the configured path, so the search goes on to the environment variable.
  write_config("{}");
  env_.set("QLIX_ADB_PATH", broken.string());
  clear_output();
  ASSERT_TRUE(get_config(ConfigKey::AdbPath, run(OutputFormat::Table), hooks()));
  EXPECT_EQ(out_.str(), broken.string() + "\n");
  // Text output names no source for an auto-detected path, while the JSON form below does.
  EXPECT_EQ(err_.str(), "");
  clear_output();
  ASSERT_TRUE(get_config(ConfigKey::AdbPath, run(OutputFormat::Json), hooks()));
  EXPECT_NE(out_.str().find("\"source\": \"auto-detected\""), std::string::npos) << out_.str();

  // Nothing found: the report is the command's error.
  env_.unset("QLIX_ADB_PATH");
  clear_output();
  auto failed = get_config(ConfigKey::AdbPath, run(OutputFormat::Table), hooks());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "ADB executable not found.\n\nLocations checked:\n  \u2022 adb - not found"));
  // On failure the output stream stays empty, so a script that reads it gets no partial answer.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ConfigCommandTest, SetValidatesStoresAndConfirms) {
  struct Case {
    ConfigKey key;
    std::string value;
    std::string out;     // empty: the command fails
    std::string error;   // message of the failure
    std::string stored;  // expected file afterwards (empty: no file)
  };
  // Each accepted case starts from no file, so the saved record also shows the defaults of the
  // other fields, and unset paths and devices are left out. Case is ignored for color and format.
  // Color confirms the parsed value, YES giving true, whereas output_format echoes the typed word:
  // Plain is confirmed as typed but stored as plain. Spaces in a device ID are kept.
  const Case cases[] = {
      {ConfigKey::Color, "YES", "color set to: true\n", "", "{\n  \"output_format\": \"table\",\n  \"color\": true\n}"},
      {ConfigKey::Color, "off", "color set to: false\n", "",
       "{\n  \"output_format\": \"table\",\n  \"color\": false\n}"},
      {ConfigKey::Color, "maybe", "",
       "Invalid value for color: maybe. Valid values: true, false, 1, 0, yes, no, on, off", ""},
      {ConfigKey::OutputFormat, "Plain", "output_format set to: Plain\n", "",
       "{\n  \"output_format\": \"plain\",\n  \"color\": true\n}"},
      {ConfigKey::OutputFormat, "JSON", "output_format set to: JSON\n", "",
       "{\n  \"output_format\": \"json\",\n  \"color\": true\n}"},
      {ConfigKey::OutputFormat, "xml", "", "Invalid output format: xml. Valid values: table, json, plain", ""},
      {ConfigKey::DefaultDevice, "", "", "Device ID cannot be empty", ""},
      {ConfigKey::DefaultDevice, " dev 1 ", "default_device set to:  dev 1 \n", "",
       "{\n  \"default_device\": \" dev 1 \",\n  \"output_format\": \"table\",\n  \"color\": true\n}"},
      {ConfigKey::AdbPath, "/no/such/file", "", "Path does not exist: /no/such/file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Removing the directory makes the cases independent and requires the save to create it again.
    // It also lets the failing cases prove that a refused value writes nothing.
    fs::remove_all(root_ / "cfg");
    clear_output();
    auto done = set_config(c.key, c.value, run(), hooks());
    if (c.out.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.error);
      EXPECT_FALSE(fs::exists(config_json()));
      EXPECT_EQ(out_.str(), "");
    } else {
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(out_.str(), c.out);
      EXPECT_EQ(read_text(config_json()), c.stored);
    }
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_EQ(verify_calls_, 0);  // a missing path is refused before any version query
}

TEST_F(ConfigCommandTest, SetAdbPathVerifiesFirst) {
  // The non-default color shows that setting one key keeps the others.
  write_config(R"({"color": false})");
  const fs::path adb = fake_adb("adb", "Version 1.0.41");
  ASSERT_TRUE(set_config(ConfigKey::AdbPath, adb.string(), run(), hooks()));
  // The verification note belongs on the error stream, so the output stream holds just the
  // confirmation.
  EXPECT_EQ(err_.str(), "Verified ADB: Version 1.0.41\n");
  EXPECT_EQ(out_.str(), "adb_path set to: " + adb.string() + "\n");
  EXPECT_EQ(read_text(config_json()),
            "{\n  \"adb_path\": \"" + adb.string() + "\",\n  \"output_format\": \"table\",\n  \"color\": false\n}");

  // An existing file that does not run is refused and nothing is stored.
  const fs::path plain = root_ / "tools" / "plain";
  // The file gets no execute permission, so it passes the existence test and fails when the
  // version query tries to start it. Its directory was already made by fake_adb.
  std::ofstream(plain) << "data";
  clear_output();
  auto failed = set_config(ConfigKey::AdbPath, plain.string(), run(), hooks());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Failed to execute ADB at " + plain.string() + ": "));
  EXPECT_TRUE(failed.error().cause());
  // The path stored by the first call must survive the refused one.
  EXPECT_NE(read_text(config_json()).find(adb.string()), std::string::npos);
  EXPECT_EQ(out_.str() + err_.str(), "");
}

TEST_F(ConfigCommandTest, ResetSavesDefaultsAndConfirms) {
  // Every field differs from its default, so a reset that touches the wrong field shows up in the
  // saved text.
  const std::string full = R"({"adb_path": "/gone", "default_device": "D", "output_format": "json", "color": false})";
  struct Case {
    ConfigKey key;
    std::string out;
    std::string stored;
  };
  const Case cases[] = {
      {ConfigKey::DefaultDevice, "default_device reset. No default device set.\n",
       "{\n  \"adb_path\": \"/gone\",\n  \"output_format\": \"json\",\n  \"color\": false\n}"},
      {ConfigKey::OutputFormat, "output_format reset to: table\n",
       "{\n  \"adb_path\": \"/gone\",\n  \"default_device\": \"D\",\n  \"output_format\": \"table\",\n  \"color\": false\n}"},
      {ConfigKey::Color, "color reset to: true\n",
       "{\n  \"adb_path\": \"/gone\",\n  \"default_device\": \"D\",\n  \"output_format\": \"json\",\n  \"color\": true\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // Written again for each case, because the previous reset has changed the file.
    write_config(full);
    clear_output();
    ASSERT_TRUE(reset_config(c.key, run(), hooks()));
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(read_text(config_json()), c.stored);
  }

  // adb-path: the cleared path stays saved even when nothing is found.
  write_config(full);
  clear_output();
  auto failed = reset_config(ConfigKey::AdbPath, run(), hooks());
  ASSERT_FALSE(failed);
  // With the stored path cleared and the variables unset, the system path is the one location left
  // to report.
  EXPECT_EQ(failed.error().message(), adb::adb_not_found_error({{"adb", "not found in system PATH"}}));
  EXPECT_EQ(read_text(config_json()),
            "{\n  \"default_device\": \"D\",\n  \"output_format\": \"json\",\n  \"color\": false\n}");
  EXPECT_EQ(out_.str(), "");

  const fs::path adb = fake_adb("adb", "v");
  // The newline imitates the output of a lookup command. The confirmation ends in a single
  // newline, so the answer must be trimmed before use.
  which_answer_ = adb.string() + "\n";
  ASSERT_TRUE(reset_config(ConfigKey::AdbPath, run(), hooks()));
  EXPECT_EQ(out_.str(), "adb_path reset. Auto-detected: " + adb.string() + "\n");
}

TEST_F(ConfigCommandTest, ListInTextAndJson) {
  const fs::path adb = fake_adb("adb", "v");
  which_answer_ = adb.string();
  write_config(R"({"default_device": "STORED", "output_format": "plain"})");
  // Differs from the stored device so that the two can be told apart: text lists the configured
  // STORED, while JSON gives both, with ENVDEV as the effective one.
  env_.set("QLIX_DEVICE", "ENVDEV");

  ASSERT_TRUE(list_config(run(OutputFormat::Table), hooks()));
  EXPECT_EQ(out_.str(), "Config file: " + config_json().string() +
                            "\n\n"
                            "adb_path:       (auto-detect)\n"
                            "default_device: STORED\n"
                            "output_format:  plain\n"
                            "color:          true\n");
  // The path found by the search is a note on the error stream, beneath the line that says
  // auto-detect; the output stream shows configured values only.
  EXPECT_EQ(err_.str(), "                \u2192 " + adb.string() + "\n");

  clear_output();
  ASSERT_TRUE(list_config(run(OutputFormat::Json), hooks()));
  // Object keys come out in alphabetical order, so color stands before default_device here, unlike
  // in the text list.
  EXPECT_EQ(out_.str(),
            "{\n"
            "  \"config_file\": \"" +
                config_json().string() +
                "\",\n"
                "  \"settings\": {\n"
                "    \"adb_path\": {\n"
                "      \"configured\": null,\n"
                "      \"effective\": \"" +
                adb.string() +
                "\",\n"
                "      \"source\": \"auto-detected\"\n"
                "    },\n"
                "    \"color\": true,\n"
                "    \"default_device\": {\n"
                "      \"configured\": \"STORED\",\n"
                "      \"effective\": \"ENVDEV\",\n"
                "      \"source\": \"QLIX_DEVICE env\"\n"
                "    },\n"
                "    \"output_format\": \"plain\"\n"
                "  }\n"
                "}\n");
  EXPECT_EQ(err_.str(), "");

  // QLIX_ADB_PATH without a configured path; nothing found makes the
  // effective path null without failing.
  env_.set("QLIX_ADB_PATH", (root_ / "missing").string());
  which_answer_.reset();
  clear_output();
  ASSERT_TRUE(list_config(run(OutputFormat::Json), hooks()));
  auto doc = utils::parse_json_strict(out_.str());
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["settings"]["adb_path"]["source"], "QLIX_ADB_PATH env");
  EXPECT_TRUE((*doc)["settings"]["adb_path"]["effective"].is_null());
  clear_output();
  ASSERT_TRUE(list_config(run(OutputFormat::Table), hooks()));
  // Without an effective path the arrow line is left out altogether.
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ConfigCommandTest, AliasesBehaveLikeTheirTargets) {
  const fs::path adb = fake_adb("adb", "v1");
  write_config("{\"adb_path\": \"" + adb.string() + "\"}");
  using A = ConfigCommand::Action;
  const std::pair<ConfigCommand, ConfigCommand> pairs[] = {
      {{A::Show, std::nullopt, std::nullopt}, {A::List, std::nullopt, std::nullopt}},
      {{A::GetAdbPath, ConfigKey::AdbPath, std::nullopt}, {A::Get, ConfigKey::AdbPath, std::nullopt}},
  };
  for (OutputFormat format : {OutputFormat::Table, OutputFormat::Json}) {
    for (const auto& [alias, target] : pairs) {
      clear_output();
      ASSERT_TRUE(handle_config_command(alias, run(format), hooks()));
      // Copied before the target runs, because both commands write to the same streams and
      // clear_output empties them.
      const std::string alias_out = out_.str(), alias_err = err_.str();
      clear_output();
      ASSERT_TRUE(handle_config_command(target, run(format), hooks()));
      EXPECT_EQ(alias_out, out_.str());
      EXPECT_EQ(alias_err, err_.str());
      // Two empty outputs would also compare equal, so the alias must have printed something.
      EXPECT_FALSE(alias_out.empty());
    }
  }
  which_answer_ = adb.string();
  clear_output();
  ASSERT_TRUE(
      handle_config_command({A::ResetAdbPath, ConfigKey::AdbPath, std::nullopt}, run(OutputFormat::Table), hooks()));
  EXPECT_EQ(out_.str(), "adb_path reset. Auto-detected: " + adb.string() + "\n");
  // Reset removes the path and saves the remaining defaults; the file itself stays.
  EXPECT_EQ(read_text(config_json()), "{\n  \"output_format\": \"table\",\n  \"color\": true\n}");
  ASSERT_TRUE(
      handle_config_command({A::SetAdbPath, ConfigKey::AdbPath, adb.string()}, run(OutputFormat::Table), hooks()));
  EXPECT_NE(read_text(config_json()).find(adb.string()), std::string::npos);
}

TEST_F(ConfigCommandTest, UnreadableSettingsFailEveryCommandBeforePrinting) {
  // Valid JSON with a value of the wrong type, so it is the reading of the field that fails.
  write_config(R"({"color": "yes"})");
  // Column 15 is the closing quote of the value: the brace is column 1, the key with its quotes
  // takes 2 to 8, and the value with its quotes takes 11 to 15.
  const std::string want = "Failed to parse config file " + config_json().string() +
                           ": invalid type: string \"yes\", expected a boolean at line 1 column 15";
  std::vector<Expected<void, Error>> results;
  results.push_back(get_config(ConfigKey::Color, run(OutputFormat::Table), hooks()));
  // Set and reset would overwrite the bad value, yet they must fail as well: they save the whole
  // record, so they need to read all of it first.
  results.push_back(set_config(ConfigKey::Color, "true", run(), hooks()));
  results.push_back(reset_config(ConfigKey::Color, run(), hooks()));
  results.push_back(list_config(run(OutputFormat::Json), hooks()));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
    ASSERT_TRUE(r.error().cause());
  }
  EXPECT_EQ(out_.str() + err_.str(), "");
  // The file is left exactly as it was, so the user can still correct it by hand.
  EXPECT_EQ(read_text(config_json()), R"({"color": "yes"})");
}

}  // namespace
}  // namespace qlix_lib::commands::config
