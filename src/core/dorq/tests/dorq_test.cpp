#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/dorq/dorq.h"
#include "core/dorq/inject_token.h"
#include "core/dorq/update.h"
#include "test_support/scoped_env.h"
#include "test_support/services_case.h"

namespace qlix_lib::core::dorq {
namespace {

namespace inject = inject_token;
using nlohmann::json;

TEST(DorqDeviceLines, FindsTheSimulatorInAdbOutput) {
  const std::string out =
      "List of devices attached\r\n"
      "1WMHH000000000  device usb:1-1 product:hollywood model:Quest_3 device:eureka transport_id:1\r\n"
      "\r\n"
      "   \n"
      "emulator-5554\tdevice product:sdk model:ORVEX_Simulator device:generic transport_id:2\n"
      "emulator-5556 offline";
  const auto lines = parse_device_lines(out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].serial, "1WMHH000000000");
  EXPECT_EQ(lines[1].serial, "emulator-5554");
  EXPECT_EQ(lines[2].serial, "emulator-5556");
  EXPECT_FALSE(is_simulator_line(lines[0]));
  EXPECT_TRUE(is_simulator_line(lines[1]));
  // Only what an emulator says of itself names the simulator: the serial of
  // a headset on the network is the host name the user typed.
  const struct {
    const char* line;
    bool simulator;
  } rows[] = {
      {"orvex-bench.lan:5555\tdevice product:hollywood model:Quest_3 device:eureka transport_id:3", false},
      {"orvex-bench.lan:5555 offline", false},
      {"192.168.1.9:5555 device product:orvex_sim model:ORVEX device:orvex transport_id:4", false},
      {"emulator-orvex device product:sdk model:ORVEX_Simulator", false},
      {"emulator-5554 device product:sdk model:Pixel_8 device:generic usb:orvex", false},
      {"emulator-5554 device product:sdk_orvex model:Pixel_8 device:generic", true},
      {"emulator-5554 device product:sdk model:Pixel_8 device:Orvex_x86", true},
  };
  for (const auto& row : rows) {
    const auto parsed = parse_device_lines(row.line);
    ASSERT_EQ(parsed.size(), 1u) << row.line;
    EXPECT_EQ(is_simulator_line(parsed[0]), row.simulator) << row.line;
    EXPECT_FALSE(is_unnamed_emulator_line(parsed[0])) << row.line;
  }
  // An emulator in another state than "device" is listed without the words
  // that would name it; a headset in any state is no emulator.
  EXPECT_EQ(device_line_state(lines[2]), "offline");
  EXPECT_TRUE(is_unnamed_emulator_line(lines[2]));
  EXPECT_FALSE(is_unnamed_emulator_line(lines[1]));
  EXPECT_FALSE(is_unnamed_emulator_line({"R3", "R3 offline"}));
  EXPECT_TRUE(is_unnamed_emulator_line({"emulator-5554", "emulator-5554\tunauthorized transport_id:1"}));
  EXPECT_FALSE(is_unnamed_emulator_line({"emulator-5556", "emulator-5556 device product:sdk model:Pixel_8"}));
}

class DorqLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "qlix-dorq-lookup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    env_.set("HOME", (dir_ / "home").string());
    env_.set("QLIX_CONFIG_DIR", (dir_ / "config").string());
    env_.set("PATH", (dir_ / "bin").string());
    for (const char* v : {"QLIX_ADB_PATH", "ANDROID_HOME", "ANDROID_SDK_ROOT", "QLIX_ORVEX_PATH"}) env_.unset(v);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path adb(const std::string& rel) {
    const auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    std::filesystem::permissions(p, std::filesystem::perms(0755));
    return p;
  }
  std::filesystem::path dir_;
  test_support::ScopedEnv env_;
};

TEST_F(DorqLookupTest, AdbComesFromTheSettingThenPathThenOneSdkFolder) {
  const config::Settings none;
  const auto studio = adb("home/Android/Sdk/platform-tools/adb");  // the default folder, last
  EXPECT_EQ(status::resolve_adb_path(none), studio);
  const auto sdk_root = adb("root/platform-tools/adb");
  env_.set("ANDROID_HOME", "");  // empty counts as unset
  env_.set("ANDROID_SDK_ROOT", (dir_ / "root").string());
  EXPECT_EQ(status::resolve_adb_path(none), sdk_root);
  std::filesystem::create_directories(dir_ / "home_sdk/platform-tools");
  env_.set("ANDROID_HOME", (dir_ / "home_sdk").string());  // chosen, and it has no adb
  EXPECT_EQ(status::resolve_adb_path(none), std::nullopt);
  const auto on_path = adb("bin/adb");
  EXPECT_EQ(status::resolve_adb_path(none), on_path);
  const auto configured = adb("tools/my-adb");
  env_.set("QLIX_ADB_PATH", configured.string());
  EXPECT_EQ(status::resolve_adb_path(none), configured);
  env_.set("QLIX_ADB_PATH", (dir_ / "missing").string());
  EXPECT_EQ(status::resolve_adb_path(none), on_path);
  // The run's `adb_path` setting comes after the variable and before PATH.
  config::Settings set;
  set.adb_path = adb("tools/set-adb");
  EXPECT_EQ(status::resolve_adb_path(set), on_path);  // the variable, though missing, is the one looked at
  env_.unset("QLIX_ADB_PATH");
  EXPECT_EQ(status::resolve_adb_path(set), *set.adb_path);
  set.adb_path = dir_ / "tools/gone";
  EXPECT_EQ(status::resolve_adb_path(set), on_path);
  env_.set("QLIX_ADB_PATH", configured.string());
  set.adb_path = dir_ / "tools/set-adb";
  EXPECT_EQ(status::resolve_adb_path(set), configured);
  // Regression: without any adb the simulator read as not running. Nothing
  // could be asked: the query and the status fail with adb missing.
  std::filesystem::remove(on_path);
  env_.unset("QLIX_ADB_PATH");
  auto running = status::is_dorq_running_with_serial(none);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message(),
            "adb not found. Install Android Studio or set the ANDROID_HOME environment variable.");
  auto shown = status::status(none);
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().report().find("adb not found"), std::string::npos) << shown.error().report();
}

TEST_F(DorqLookupTest, InstallFolderFromTheVariableThenTheManifest) {
  std::filesystem::create_directories(dir_ / "config/tools");
  std::filesystem::create_directories(dir_ / "installed");
  std::ofstream(dir_ / "config/tools/manifest.json")
      << R"({"tools":{"orvex":{"alias":"orvex","display_name":"O","version":"3.0","install_path":")"
      << (dir_ / "installed").string() << R"(","installed_at":"2026-01-01T00:00:00Z"}}})";
  env_.set("QLIX_ORVEX_PATH", (dir_ / "missing").string());
  EXPECT_EQ(resolve_dorq_install_dir(), dir_ / "installed");
  env_.set("QLIX_ORVEX_PATH", (dir_ / "home").string() + "/../installed");
  std::filesystem::create_directories(dir_ / "home");
  EXPECT_EQ(resolve_dorq_install_dir(), std::filesystem::path((dir_ / "home").string() + "/../installed"));
  EXPECT_EQ(read_installed_version(), "3.0");
  env_.unset("QLIX_ORVEX_PATH");
  std::filesystem::remove(dir_ / "installed");
  EXPECT_EQ(resolve_dorq_install_dir(), std::nullopt);  // a record whose folder is gone
  adb("bin/adb");  // answers an empty listing
  const auto s = status::status(config::Settings{});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->installed);
  EXPECT_EQ(s->installed_version, std::nullopt);
}

TEST(DorqPickEmulator, ChoosesOneSimulatorOrNamesTheProblem) {
  const std::string one = "List of devices attached\nemulator-5554 device model:Orvex\nR3 device model:Quest\n";
  const std::string two = one + "emulator-5556 device model:orvex\n";
  struct Case {
    std::string devices;
    std::optional<std::string> serial;
    std::string want;  // serial, or the error text
    bool ok;
  };
  const Case cases[] = {
      {one, std::nullopt, "emulator-5554", true},
      {two, std::nullopt,
       "Multiple Orvex emulators found: emulator-5554, emulator-5556.\nPlease specify one with --serial.", false},
      {"List of devices attached\n\n", std::nullopt,
       "No Orvex emulator found.\nStart one with `qlix dorq start`, then retry.", false},
      // An explicit serial may name any listed device.
      {one, "R3", "R3", true},
      {one, "emulator-55", "Device emulator-55 not found. Connected devices: emulator-5554, R3", false},
      {"List of devices attached\n", "x", "Device x not found. Connected devices: (none)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = inject::pick_emulator(c.devices, c.serial);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

TEST(DorqInjectCommands, ValuesAreSingleWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "'abc'"}, {"", "''"}, {"it's", "'it'\\''s'"}, {"'", "''\\'''"}, {"a b;$(x)`y`", "'a b;$(x)`y`'"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(inject::shell_escape(in), want) << in;
  EXPECT_EQ(inject::add_account_command("Ambrel User", "com.ambrel", "t'k", "u1", true),
            "content call --uri 'content://com.ambrel.sorvane.auth.test' --method add-account --extra name:s:'Ambrel "
            "User' --extra type:s:'com.ambrel' --extra root_token:s:'t'\\''k' --extra root_user_id:s:'u1' --extra "
            "claim_device:b:true");
  EXPECT_EQ(inject::sync_accounts_command(),
            "content call --uri 'content://com.ambrel.sorvane.auth.test' --method sync-accounts");
}

TEST(DorqInjectCommands, CallsAreJudgedByStatusAndTheWordError) {
  struct Case {
    int code;
    std::string out, err;
    bool success;
    std::string output;
  };
  const Case cases[] = {
      {0, "Result: Bundle[{ok}]\n", "", true, "Result: Bundle[{ok}]"},
      {0, "Result: Bundle[{Error=refused}]", "", false, "Result: Bundle[{Error=refused}]"},
      {0, "error and ERROR only\n", "", true, "error and ERROR only"},
      {1, "", "", false, ""},
      // Regression: status 0 with nothing said was a success.
      {0, "", "", false, ""},
      {0, " \n", "\n", false, ""},
      // stdout then stderr, each decoded on its own.
      {0, "  out\xff", "err\n", true,
       "out\xEF\xBF\xBD"
       "err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    utils::RunResult run;
    run.status.code = c.code;
    run.stdout_data = c.out;
    run.stderr_data = c.err;
    auto r = inject::judge_call("add-account", std::string("com.zelt"), run);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.output, c.output);
  }
  utils::RunResult killed;
  killed.status.signal = 9;
  EXPECT_FALSE(inject::judge_call("sync-accounts", std::nullopt, killed).success);
}

TEST(DorqInjectEmulator, OnlyAReadThatSucceededAnswers) {
  auto run = [](int status, std::string out, std::string err, bool cut = false) {
    adb::DeviceRun r;
    r.status = status;
    r.stdout_data = std::move(out);
    r.stderr_data = std::move(err);
    r.cut = cut;
    return adb::AdbResult<adb::DeviceRun>(std::move(r));
  };
  struct Case {
    adb::AdbResult<adb::DeviceRun> read;
    std::optional<bool> answer;  // none: the read fails
    std::string words;
  };
  const Case cases[] = {
      {run(0, "1\n", ""), true, ""},
      {run(0, "\n", ""), false, ""},
      {run(0, "0\n", ""), false, ""},
      {run(1, "", "getprop: refused\n"), std::nullopt, "getprop: refused"},
      {run(1, "", ""), std::nullopt, "the command exited with status 1 and printed nothing"},
      {run(255, "", "java.lang.SecurityException: Permission Denial\n"), std::nullopt,
       "java.lang.SecurityException: Permission Denial"},
      {run(127, "", "/system/bin/sh: getprop: inaccessible or not found\n"), std::nullopt,
       "/system/bin/sh: getprop: inaccessible or not found"},
      // A cut stream's fragment "1" is no answer either.
      {run(0, "1", "", true), std::nullopt, "the device output may be incomplete"},
      {adb::AdbResult<adb::DeviceRun>(tl::unexpected(adb::AdbError::command_failed("adb: device offline"))),
       std::nullopt, "adb: device offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    auto got = inject::emulator_answer("emulator-5554", c.read);
    ASSERT_EQ(got.has_value(), c.answer.has_value()) << (got ? std::string() : got.error().report());
    if (c.answer) {
      EXPECT_EQ(*got, *c.answer);
      continue;
    }
    const std::string text = got.error().report();
    EXPECT_NE(text.find("Could not tell whether emulator-5554 is an emulator"), std::string::npos) << text;
    EXPECT_NE(text.find(c.words), std::string::npos) << text;
  }
}

TEST(DorqInjectResult, MessagesNameTheFailedSteps) {
  std::vector<inject::ContentCallResult> d{{"add-account", "com.zelt", false, ""},
                                           {"add-account", "com.ambrel", false, ""},
                                           {"sync-accounts", std::nullopt, true, ""}};
  EXPECT_EQ(inject::inject_message("emulator-5554", d, false),
            "Token injection partially failed on emulator-5554. Failed steps: com.zelt, com.ambrel");
  d[0].success = d[1].success = true;
  d[2].success = false;
  EXPECT_EQ(inject::inject_message("e", d, false),
            "Token injection partially failed on e. Failed steps: sync-accounts");
  EXPECT_EQ(inject::inject_message("e", d, true), "Accounts added and synced on emulator e: com.zelt, com.ambrel");

  inject::InjectTokenResult r;
  r.serial = "e";
  r.details = d;
  r.message = "m";
  EXPECT_EQ(r.to_json().dump(),
            R"({"success":false,"serial":"e","account_types":["com.zelt","com.ambrel"],"details":[)"
            R"({"method":"add-account","account_type":"com.zelt","success":true,"output":""},)"
            R"({"method":"add-account","account_type":"com.ambrel","success":true,"output":""},)"
            R"({"method":"sync-accounts","account_type":null,"success":false,"output":""}],"message":"m"})");
  EXPECT_EQ(r.row(), (std::vector<std::string>{"no", "e", "com.zelt, com.ambrel", "m"}));
}

TEST(DorqStatusRecord, RendersEveryState) {
  DorqStatus s;
  EXPECT_EQ(s.plain_row(), "not_installed");
  EXPECT_EQ(s.to_json().dump(),
            R"({"installed":false,"installed_version":null,"install_path":null,"running":false,"adb_serial":null})");
  EXPECT_EQ(s.row(), (std::vector<std::string>{"no", "\xE2\x80\x94", "\xE2\x80\x94", "no", "\xE2\x80\x94"}));
  s.running = true;  // running without an install folder
  EXPECT_EQ(s.plain_row(), "not_installed");
  s.installed = true;
  EXPECT_EQ(s.plain_row(), "installed,running");
  s.running = false;
  EXPECT_EQ(s.plain_row(), "installed");
}

TEST(DorqUpdate, ComparesVersionCodesOnly) {
  struct Case {
    std::optional<std::string> version;
    std::optional<std::int64_t> installed;
    std::int64_t available;
    bool update;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 5, true},  // not installed
      {"1.0", std::nullopt, 0, false},
      {"1.0", std::nullopt, 1, true},
      {"1.0", 9, 8, false},  // never a downgrade
      {"1.0", 7, 7, false},  // equal codes, whatever the texts
  };
  for (const Case& c : cases) {
    auto info = update::compare(c.version, c.installed, {"https://x", "2.0", c.available});
    EXPECT_EQ(info.update_available, c.update) << c.available;
  }
  auto info = update::compare(std::nullopt, std::nullopt, {"u", "2.0", 5});
  EXPECT_EQ(info.row(), (std::vector<std::string>{"(not installed)", "2.0", "yes"}));
  EXPECT_EQ(
      info.to_json().dump(),
      R"({"installed_version":null,"installed_version_code":null,"available_version":"2.0","available_version_code":5,"update_available":true})");
}

TEST(DorqUpdate, PackageRecordNeedsAnAddress) {
  download::LatestBinary b;
  EXPECT_EQ(download::build_package_info(b).error().message(), "API error: latest_binary has no download URI");
  b.uri = "https://cdn/x.zip";
  auto info = download::build_package_info(b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "unknown");
  EXPECT_EQ(info->version_code, 0);
  EXPECT_FALSE(download::graphql_errors(json::parse(R"({"errors":[],"data":{}})")));
  EXPECT_EQ(*download::graphql_errors(json::parse(R"({"errors":[{"message":"a"},{"x":1},{"message":"b"}]})")),
            "GraphQL errors: a; b");
}

// The two graph requests against the services stand-in.
class DorqCheckUpdateTest : public test_support::ServicesCase<DorqCheckUpdateTest> {
 protected:
  void SetUp() override {
    ServicesCase::SetUp();
    env_.set("QLIX_TEST_DORQ_ACCOUNT_GRAPH_URL", services()->url() + "/graphql");
    env_.set("QLIX_TEST_DORQ_STORE_GRAPH_URL", services()->url() + "/graphql/");
    std::string t = (std::filesystem::temp_directory_path() / "qlix-dorq-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    env_.set("QLIX_CONFIG_DIR", dir_.string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void routes(const json& token_answer, const json& package_answer) {
    ASSERT_TRUE(services()->set_routes({{{"method", "POST"}, {"path", "/graphql"}, {"json", token_answer}},
                                        {{"method", "POST"}, {"path", "/graphql/"}, {"json", package_answer}}}));
  }
  std::filesystem::path dir_;
};

TEST_F(DorqCheckUpdateTest, ExchangesTheTokenAndReadsTheLatestBinary) {
  std::filesystem::create_directories(dir_ / "tools");
  std::ofstream(dir_ / "tools/manifest.json")
      << R"({"tools":{"orvex":{"alias":"orvex","display_name":"Orvex Simulator","version":"1.0","version_code":3,)"
         R"("install_path":"/gone","installed_at":"2026-01-01T00:00:00Z"}}})";
  routes({{"data",
           {{"xfr_create_profile_token", {{"profile_tokens", {{{"access_token", "PROFILE"}, {"profile_id", "p"}}}}}}}}},
         {{"data",
           {{"fetch_core_application",
             {{"id", "24091358077218302"},
              {"latest_binary", {{"uri", "https://cdn/o.zip"}, {"version", "2.0"}, {"version_code", 4}}}}}}}});
  auto info = update::check_update("ACCOUNT");
  ASSERT_TRUE(info) << info.error().report();
  EXPECT_EQ(info->installed_version, "1.0");  // the record is used as is, folder or not
  EXPECT_EQ(info->installed_version_code, 3);
  EXPECT_EQ(info->available_version, "2.0");
  EXPECT_TRUE(info->update_available);
  const json log = services()->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/graphql");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer ACCOUNT");
  EXPECT_EQ(log[0]["json"]["variables"], json::object());
  EXPECT_TRUE(log[0]["json"]["client_doc_id"].is_string());
  EXPECT_EQ(log[1]["path"], "/graphql/");
  EXPECT_EQ(log[1]["headers"]["authorization"], "Bearer PROFILE");
  EXPECT_EQ(log[1]["json"]["variables"], (json{{"id", "24091358077218302"}}));
}

TEST_F(DorqCheckUpdateTest, FailuresNameTheirStep) {
  const json token_ok = {{"data", {{"xfr_create_profile_token", {{"profile_tokens", {{{"access_token", "P"}}}}}}}}};
  struct Case {
    json token, package;
    std::string error;  // the report's text must contain it
  };
  const Case cases[] = {
      {{{"errors", {{{"message", "bad token"}}, {{"message", "expired"}}}}},
       json::object(),
       "Failed to obtain AMB token for package query\n\nCaused by:\n    API error: GraphQL errors: bad token; expired"},
      {{{"data", {{"xfr_create_profile_token", {{"profile_tokens", json::array()}}}}}},
       json::object(),
       "API error: API returned no profile token"},
      {{{"data", nullptr}}, json::object(), "API error: API returned no data"},
      {token_ok, {{"data", {{"fetch_core_application", nullptr}}}}, "Failed to parse package response"},
      {token_ok,
       {{"data", json::object()}},
       "Orvex package not found for this platform (expected package ID: 24091358077218302)"},
      {token_ok,
       {{"data", {{"fetch_core_application", {{"id", "x"}}}}}},
       "API error: Application has no latest_binary"},
      {token_ok, {{"errors", json::array()}}, "No data in Orvex package response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    routes(c.token, c.package);
    auto info = update::check_update("A");
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().report().find(c.error), std::string::npos) << info.error().report();
  }
  ASSERT_TRUE(services()->set_routes({{{"path", "/graphql"}, {"status", 503}, {"body", "down"}}}));
  auto info = update::check_update("A");
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().report().find("API error: HTTP 503 Service Unavailable: down"), std::string::npos);
  // Every status carries its reason phrase.
  ASSERT_TRUE(services()->set_routes({{{"path", "/graphql"}, {"status", 418}, {"body", "tea"}}}));
  info = update::check_update("A");
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().report().find("API error: HTTP 418 I'm a teapot: tea"), std::string::npos)
      << info.error().report();
}

// The graph addresses are fixed: the environment's overrides of the service
// addresses, which the other services follow, do not reach these two.
TEST_F(DorqCheckUpdateTest, TheGraphAddressesIgnoreTheEndpointOverrides) {
  env_.unset("QLIX_TEST_DORQ_ACCOUNT_GRAPH_URL");
  env_.unset("QLIX_TEST_DORQ_STORE_GRAPH_URL");
  point("QLIX_ENDPOINT_ZELT_XGH_GRAPHAPI_BASE", "QLIX_ENDPOINT_ZELT_API_BASE_URL");
  routes({{"data", {{"xfr_create_profile_token", {{"profile_tokens", {{{"access_token", "P"}}}}}}}}}, json::object());
  auto info = update::check_update("A");
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().report().find("Failed to send XGH token conversion request"), std::string::npos)
      << info.error().report();
  EXPECT_TRUE(services()->requests().empty());
}

}  // namespace
}  // namespace qlix_lib::core::dorq
