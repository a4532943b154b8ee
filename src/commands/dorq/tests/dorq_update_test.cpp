// `dorq update` through the tool manager against the services stand-in: the
// store's version code is kept with the installed record, so the next check
// does not offer the same update again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/dorq/dorq.h"
#include "core/dorq/update.h"
#include "test_support/services_case.h"
#include "utils/subprocess.h"

namespace qlix_lib::commands::dorq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DorqUpdateCommandTest : public test_support::ServicesCase<DorqUpdateCommandTest> {
 protected:
  void SetUp() override {
    ServicesCase::SetUp();
    std::string t = (fs::temp_directory_path() / "qlix-dorq-update-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    point("QLIX_ENDPOINT_TOOLS_FEED");
    env_.set("QLIX_TEST_DORQ_ACCOUNT_GRAPH_URL", services()->url() + "/graphql");
    env_.set("QLIX_TEST_DORQ_STORE_GRAPH_URL", services()->url() + "/graphql/");
    env_.set("QLIX_CONFIG_DIR", (root_ / "config").string());
    env_.set("QLIX_TOKEN", "acct");
    env_.set("QLIX_NO_KEYRING", "1");
    env_.unset("QLIX_DOWNLOAD_CONNECTIONS");
    // No simulator is running: the adb stand-in lists nothing.
    env_.set("QLIX_ADB_PATH", std::string(QLIX_SOURCE_DIR) + "/tests/standin/orvex/adb");
    env_.set("ORVEX_STANDIN_STATE", (root_ / "adb.json").string());
  }
  void TearDown() override { fs::remove_all(root_); }

  // The store offers version 35.0 (code 42) as a tarball holding the launcher.
  void publish() {
    fs::create_directories(root_ / "pkg/Orvex");
    std::ofstream(root_ / "pkg/Orvex/run_emulator.py") << "print('new')\n";
    const fs::path tarball = root_ / "orvex-35.0.tar.gz";
    ASSERT_TRUE(utils::Subprocess::run({"tar", "-czf", tarball.string(), "-C", (root_ / "pkg").string(), "Orvex"}));
    auto sum = utils::Subprocess::run({"sha256sum", tarball.string()});
    ASSERT_TRUE(sum);
    const std::string url = services()->url() + "/dl/orvex-35.0.tar.gz";
    const std::string feed = "<rss><channel><item sparkle:version=\"35.0\"><enclosure url=\"" + url + "\" length=\"" +
                             std::to_string(fs::file_size(tarball)) + "\" sha256=\"" + sum->stdout_data.substr(0, 64) +
                             "\"/></item></channel></rss>";
    ASSERT_TRUE(services()->set_routes(
        {{{"method", "POST"},
          {"path", "/graphql"},
          {"json", {{"data", {{"xfr_create_profile_token", {{"profile_tokens", {{{"access_token", "prof"}}}}}}}}}}},
         {{"method", "POST"},
          {"path", "/graphql/"},
          {"json",
           {{"data",
             {{"fetch_core_application",
               {{"latest_binary", {{"uri", url}, {"version", "35.0"}, {"version_code", 42}}}}}}}}}},
         {{"path", "/sparkle-updates/24091358077218302/"}, {"body", feed}},
         {{"path", "/dl/orvex-35.0.tar.gz"}, {"file", {{"path", tarball.string()}}}}}));
  }
  json manifest() {
    std::ifstream in(root_ / "config/tools/manifest.json");
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
  }

  fs::path root_;
};

TEST_F(DorqUpdateCommandTest, TheStoreVersionCodeIsRecorded) {
  publish();
  fs::create_directories(root_ / "config/tools/orvex");
  std::ofstream(root_ / "config/tools/manifest.json")
      << R"({"tools":{"orvex":{"alias":"orvex","display_name":"Orvex Simulator","version":"34.0","install_path":")"
      << (root_ / "config/tools/orvex").string() << R"(","installed_at":"2026-01-01T00:00:00Z"}}})";
  std::ostringstream out;
  std::istringstream in;
  const fs::path home = root_ / "home";
  core::Context::Options options;
  options.out = &out;
  core::Context run(options);
  Context ctx{run, in, false, [&] {
                return tools::ToolsContext{out, tools::registry::Platform::MacosArm64, home, false};
              }};
  auto done = cmd_update(true, ctx);
  ASSERT_TRUE(done) << done.error().report() << out.str();
  EXPECT_NE(out.str().find("Update available: 34.0 \xE2\x86\x92 35.0\n"), std::string::npos) << out.str();
  const json record = manifest()["tools"]["orvex"];
  EXPECT_EQ(record["version"], "35.0");
  EXPECT_EQ(record["version_code"], 42);
  EXPECT_TRUE(fs::exists(root_ / "config/tools/orvex/run_emulator.py") ||
              fs::exists(root_ / "config/tools/orvex/Orvex/run_emulator.py"));

  std::ostringstream again_out;
  options.out = &again_out;
  core::Context run_again(options);
  Context again{run_again, in, false, ctx.tools};
  ASSERT_TRUE(cmd_update(true, again));
  EXPECT_EQ(again_out.str(), "Checking for updates...\nOrvex 35.0 is already up to date.\n");
}

}  // namespace
}  // namespace qlix_lib::commands::dorq
