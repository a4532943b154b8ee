// `qlix tools` end to end: the program against the HTTPS services stand-in
// serving the update feed and the download host, with a temporary
// configuration folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/services_fixture.h"
#include "utils/subprocess.h"

namespace qlix_lib::commands::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The Linux x64 store ids of the two store rows this host supports.
constexpr const char* kPlatformUtilsId = "5159709737372459";
constexpr const char* kSpanlowId = "32550577514586560";

// value() throws on JSON that is not an object, so the type is checked first and any other reply
// counts as a failure.
bool ok_reply(const json& reply) { return reply.is_object() && reply.value("ok", false); }

// A file that cannot be opened reads as an empty string, not as an error. The loop that polls the
// hub's log relies on this while the log does not exist yet.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The HTTPS service is shared by the whole suite, while the folder tree and the route list belong
// to one test. A test writes files under `served`, announces them with publish() or serve_at(),
// runs the real program with qlix(), and then checks its output, the tools folder and
// manifest.json.
class ToolsCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { services() = std::make_unique<test_support::Services>(true); }
  static void TearDownTestSuite() { services().reset(); }
  static std::unique_ptr<test_support::Services>& services() {
    static std::unique_ptr<test_support::Services> s;
    return s;
  }
  void SetUp() override {
    // The service was started once for the suite, so a failed start is reported here by each test
    // before it touches any files.
    ASSERT_FALSE(services()->error()) << *services()->error();
    std::string t = (fs::temp_directory_path() / "qlix-toolscmd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    files_ = root_ / "served";
    fs::create_directories(files_);
    routes_ = json::array();
  }
  void TearDown() override {
    // The overload taking an error_code is used so that a folder that cannot be removed does not
    // throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path tools_dir() const { return root_ / "config" / "tools"; }

  static std::string digest(const char* tool, const fs::path& p) {
    auto r = utils::Subprocess::run({tool, p.string()});
    // The checksum programs print the digest, a space and then the path, so the text up to the
    // first space is the digest. If the program cannot be run the result is empty.
    return r ? r->stdout_data.substr(0, r->stdout_data.find(' ')) : std::string();
  }
  // Serves `file` at /dl/NAME and announces it in the feed of `id` as
  // `version` (with its size and SHA-256 unless `sha256` overrides it).
  void publish(const std::string& id, const std::string& version, const std::string& name, const fs::path& file,
               std::optional<std::string> sha256 = std::nullopt) {
    // The version is part of the path, so the same file name can be published under two versions:
    // 1.2.0 and 1.10.0 of platform-util.sh get separate download routes.
    const std::string url = services()->url() + "/dl/" + version + "/" + name;
    const std::string feed = "<rss><channel><item sparkle:version=\"" + version + "\"><enclosure url=\"" + url +
                             "\" length=\"" + std::to_string(fs::file_size(file)) + "\" sha256=\"" +
                             sha256.value_or(digest("sha256sum", file)) + "\"/></item></channel></rss>";
    // The earlier feed route of this id is dropped, so its feed path appears once in the list and
    // carries the newest version. Download routes of earlier versions stay.
    json kept = json::array();
    for (const auto& r : routes_) {
      if (r["path"] != "/sparkle-updates/" + id + "/") kept.push_back(r);
    }
    routes_ = kept;
    routes_.push_back({{"path", "/sparkle-updates/" + id + "/"}, {"body", feed}});
    routes_.push_back({{"path", "/dl/" + version + "/" + name}, {"file", {{"path", file.string()}}}});
    // The full list is sent, not only the new entries. A failed ASSERT leaves just this helper,
    // and the calling test goes on.
    ASSERT_TRUE(services()->set_routes(routes_));
  }
  using Env = std::map<std::string, std::optional<std::string>>;
  // Builds the settings that tie a run to this test: its own configuration and home folders, the
  // local feed and the certificate that makes the local HTTPS server acceptable. The proxy
  // variables are entered without a value, because a proxy would stand between the program and the
  // local server.
  Env qlix_env(const Env& extra_env) const {
    Env env;
    env["QLIX_CONFIG_DIR"] = (root_ / "config").string();
    env["QLIX_ENDPOINT_TOOLS_FEED"] = services()->url();
    env["SSL_CERT_FILE"] = services()->ca_cert();
    env["HOME"] = (root_ / "home").string();
    env["QLIX_TELEMETRY"] = "0";
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                          "QLIX_DOWNLOAD_CONNECTIONS"}) {
      env[v] = std::nullopt;
    }
    // The caller's entries are applied last, so a test can replace any default set above as well
    // as add new variables.
    for (const auto& [name, value] : extra_env) env[name] = value;
    return env;
  }
  utils::RunResult qlix(const std::vector<std::string>& args, const Env& extra_env = {},
                        std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::vector<std::string> argv{QLIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::RunOptions o;
    o.env = qlix_env(extra_env);
    o.timeout = timeout;
    auto r = utils::Subprocess::run(argv, o);
    // The message is built only when the check fails, so error() is not called on a good result.
    // After a failed start the caller gets a default RunResult and continues.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : utils::RunResult{};
  }
  fs::path write(const std::string& name, const std::string& text, int mode = 0644) {
    const fs::path p = files_ / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes at the end of this statement. The content is therefore
    // complete, and the file no longer open for writing, before its mode is set and a caller uses
    // it.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, static_cast<fs::perms>(mode));
    return p;
  }
  // Packs one program below a wrapper folder, as in `spanlow-1.0/bin/spanlow`. The source tree is
  // named after the archive, so two archives with the same wrapper name do not mix their files.
  fs::path tarball(const std::string& name, const std::string& wrapper, const std::string& content) {
    write("src-" + name + "/" + wrapper + "/bin/spanlow", content, 0755);
    const fs::path out = files_ / name;
    // With `-C` the names in the archive start at the wrapper folder and not at the temporary
    // path.
    auto r = utils::Subprocess::run({"tar", "-czf", out.string(), "-C", (files_ / ("src-" + name)).string(), wrapper});
    EXPECT_TRUE(r && r->status.success());
    return out;
  }
  json manifest_json() { return json::parse(read_file(tools_dir() / "manifest.json")); }

  fs::path root_, files_;
  json routes_;
};

TEST_F(ToolsCommand, InstallListInfoLaunchUninstall) {
  // Once launched, the program notes its pid and keeps running with its
  // output closed, so only a launch that waits for it would hang.
  const fs::path script = write("platform-util.sh",
                                "#!/bin/sh\necho \"hello $*\"\nexec >/dev/null 2>&1\necho $$ > \"$0.pid.tmp\"\n"
                                "mv \"$0.pid.tmp\" \"$0.pid\"\nsleep 60\nexit 3\n",
                                0755);
  publish(kPlatformUtilsId, "1.2.0", "platform-util.sh", script);

  auto first = qlix({"tools", "install", "platform-utils"});
  ASSERT_EQ(first.status.code, 0) << first.stdout_data << first.stderr_data;
  EXPECT_NE(first.stdout_data.find("Latest version: 1.2.0 (Platform Utils CLI)"), std::string::npos);
  EXPECT_NE(first.stdout_data.find("[download] Starting platform-util.sh"), std::string::npos) << first.stdout_data;
  EXPECT_NE(first.stdout_data.find("\nSuccessfully installed Platform Utils CLI v1.2.0 to " +
                                   (tools_dir() / "platform-utils").string()),
            std::string::npos)
      << first.stdout_data;
  const json record = manifest_json()["tools"]["platform-utils"];
  EXPECT_EQ(record["version"], "1.2.0");
  // The feed announces a SHA-256, but the `checksum` field of the record holds the MD5 of the same
  // file.
  EXPECT_EQ(record["checksum"], digest("md5sum", script));
  EXPECT_TRUE(fs::is_regular_file(tools_dir() / "platform-utils" / "platform-util.sh"));
  EXPECT_TRUE(fs::is_empty(tools_dir() / "downloads"));

  auto again = qlix({"tools", "install", "platform-utils"});
  EXPECT_EQ(again.status.code, 0);
  EXPECT_NE(again.stdout_data.find("Platform Utils CLI v1.2.0 is already installed at"), std::string::npos);
  EXPECT_EQ(again.stdout_data.find("A newer version"), std::string::npos);

  // Only the feed moves on and nothing is installed here. The steps below therefore see 1.2.0 as
  // installed and 1.10.0 as latest, and the uninstall at the end still names v1.2.0.
  publish(kPlatformUtilsId, "1.10.0", "platform-util.sh", script);
  auto list = qlix({"tools", "list", "--json"});
  ASSERT_EQ(list.status.code, 0) << list.stderr_data;
  // Parsing the whole of standard output also proves that nothing but JSON was printed there,
  // because any extra text would throw.
  const json rows = json::parse(list.stdout_data);
  ASSERT_TRUE(rows.is_array());
  const auto pu = std::find_if(rows.begin(), rows.end(), [](const json& r) { return r["alias"] == "platform-utils"; });
  ASSERT_NE(pu, rows.end());
  EXPECT_EQ((*pu)["installed"], true);
  EXPECT_EQ((*pu)["installed_version"], "1.2.0");
  EXPECT_EQ((*pu)["latest_version"], "1.10.0");
  EXPECT_EQ((*pu)["update_available"], true);  // numeric: 1.10.0 is newer than 1.2.0
  std::vector<std::string> keys;
  for (const auto& [k, v] : pu->items()) keys.push_back(k);
  // A parsed json object is walked in sorted key order, so this list is alphabetical. It pins the
  // exact set of keys, not the order in which the program printed them.
  EXPECT_EQ(keys, (std::vector<std::string>{"alias", "description", "display_name", "installed", "installed_version",
                                            "latest_version", "platforms", "system_install", "update_available"}));
  auto table = qlix({"tools", "list"});
  EXPECT_NE(table.stdout_data.find("platform-utils  1.10.0   1.2.0 \u2191"), std::string::npos) << table.stdout_data;

  auto info = qlix({"tools", "info", "platform-utils"});
  EXPECT_NE(info.stdout_data.find("Installed:      Yes (1.2.0)\nInstall Path:   " +
                                  (tools_dir() / "platform-utils").string() + "\nInstalled At:   "),
            std::string::npos)
      << info.stdout_data;
  auto info_json = json::parse(qlix({"tools", "info", "platform-utils", "--json"}).stdout_data);
  EXPECT_EQ(info_json["latest_version"], "1.10.0");
  EXPECT_TRUE(info_json["installed_at"].get<std::string>().ends_with(" UTC"));

  // A program found in the install folder is started and left running: the
  // command reports the launch and does not wait for its status.
  auto launch = qlix({"tools", "launch", "platform-utils", "--", "-a", "--name", "b"});
  EXPECT_EQ(launch.status.code, 0) << launch.stderr_data;
  EXPECT_TRUE(launch.stdout_data.starts_with("Launching Platform Utils CLI...\n")) << launch.stdout_data;
  EXPECT_NE(launch.stdout_data.find("Platform Utils CLI launched successfully.\n"), std::string::npos)
      << launch.stdout_data;
  // Everything behind `--` reaches the program unchanged, including `--name`, which looks like an
  // option. The line is printed before the script redirects its output, so it shows up in the
  // command's own output.
  EXPECT_NE(launch.stdout_data.find("hello -a --name b\n"), std::string::npos) << launch.stdout_data;
  const fs::path pid_file = tools_dir() / "platform-utils" / "platform-util.sh.pid";
  // The command does not wait for the program, so the pid file may appear after it has returned.
  // The loop allows 400 steps of 50 ms, about 20 seconds.
  for (int i = 0; i < 400 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t launched = static_cast<pid_t>(std::stol(read_file(pid_file)));
  // Signal 0 delivers nothing and only reports whether the process exists.
  EXPECT_EQ(::kill(launched, 0), 0) << "the launched program outlives the command";
  ::kill(launched, SIGKILL);
  // The file must go before the refused launches below, or the later check that no pid file exists
  // would find this one.
  fs::remove(pid_file);
  // Extra arguments come only from behind "--".
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"tools", "launch", "platform-utils", "a"}, {"tools", "launch", "platform-utils", "a", "--", "b"}}) {
    auto refused = qlix(args);
    // Status 2 marks a usage error, as opposed to status 1 for a command that was understood but
    // failed.
    EXPECT_EQ(refused.status.code, 2) << refused.stdout_data << refused.stderr_data;
    EXPECT_EQ(refused.stdout_data, "");
  }
  EXPECT_FALSE(fs::exists(pid_file)) << "nothing was launched";

  auto removed = qlix({"tools", "uninstall", "platform-utils"});
  EXPECT_EQ(removed.status.code, 0) << removed.stderr_data;
  EXPECT_NE(removed.stdout_data.find("Removed install directory.\nSuccessfully uninstalled Platform Utils CLI v1.2.0."),
            std::string::npos)
      << removed.stdout_data;
  EXPECT_FALSE(fs::exists(tools_dir() / "platform-utils"));
  // The manifest file itself stays after the last uninstall, with an empty `tools` object.
  EXPECT_TRUE(manifest_json()["tools"].empty());
  auto twice = qlix({"tools", "uninstall", "platform-utils"});
  EXPECT_EQ(twice.status.code, 1);
  EXPECT_NE(twice.stderr_data.find("'Platform Utils CLI' is not installed. Nothing to uninstall."), std::string::npos);
}

TEST_F(ToolsCommand, FailedUpdateKeepsTheOldVersion) {
  publish(kSpanlowId, "1.0", "spanlow-1.0.tar.gz", tarball("spanlow-1.0.tar.gz", "spanlow-1.0", "old"));
  auto install = qlix({"tools", "install", "spanlow"});
  ASSERT_EQ(install.status.code, 0) << install.stdout_data << install.stderr_data;
  // The folder is named `zelt-spanlow` while the manifest key and the command argument are
  // `spanlow`, so the checks below use both names.
  const fs::path dir = tools_dir() / "zelt-spanlow";
  EXPECT_EQ(read_file(dir / "bin" / "spanlow"), "old");  // wrapper folder flattened

  // publish() computes the digest from this very file, so the download matches what the feed
  // announced. The failure then comes from the unpacking and not from the checksum.
  publish(kSpanlowId, "2.0", "spanlow-2.0.tar.gz", write("spanlow-2.0.tar.gz", "this is not a tar archive"));
  auto update = qlix({"tools", "update", "spanlow"});
  EXPECT_EQ(update.status.code, 1);
  EXPECT_NE(update.stdout_data.find("Update available: v1.0 -> v2.0"), std::string::npos) << update.stdout_data;
  EXPECT_NE(update.stdout_data.find("Installation failed, restoring previous version..."), std::string::npos);
  EXPECT_NE(update.stderr_data.find("Failed to update Zelt Spanlow. Previous version (v1.0) has been restored."),
            std::string::npos)
      << update.stderr_data;
  EXPECT_EQ(read_file(dir / "bin" / "spanlow"), "old");
  // The manifest's lock file goes with its last holder.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tools_dir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // The exact list matters: it rules out a leftover backup folder and a half-unpacked new version
  // as well as the lock file.
  EXPECT_EQ(left, (std::vector<std::string>{"downloads", "manifest.json", "zelt-spanlow"}));
  EXPECT_EQ(manifest_json()["tools"]["spanlow"]["version"], "1.0");

  // This is version 2.0 again under another file name. The feed now points to the good archive,
  // while the route of the broken one remains in the list unused.
  publish(kSpanlowId, "2.0", "spanlow-2.0b.tar.gz", tarball("spanlow-2.0b.tar.gz", "spanlow-2.0", "new"));
  auto good = qlix({"tools", "update", "spanlow"});
  ASSERT_EQ(good.status.code, 0) << good.stdout_data << good.stderr_data;
  EXPECT_NE(good.stdout_data.find("Successfully updated Zelt Spanlow from v1.0 to v2.0."), std::string::npos);
  EXPECT_EQ(read_file(dir / "bin" / "spanlow"), "new");
  EXPECT_FALSE(fs::exists(tools_dir() / "zelt-spanlow.bak"));
  auto current = qlix({"tools", "update", "spanlow"});
  EXPECT_NE(current.stdout_data.find("Zelt Spanlow is already at the latest version (v2.0)."), std::string::npos);
}

TEST_F(ToolsCommand, AnUpdateThatWaitedForAnotherNamesWhatIsInstalled) {
  // Regression: the second of two updates waited for the first, then
  // installed the same version again and said it updated from the old one.
  publish(kSpanlowId, "1.0", "spanlow-1.0.tar.gz", tarball("spanlow-1.0.tar.gz", "spanlow-1.0", "old"));
  auto install = qlix({"tools", "install", "spanlow"});
  ASSERT_EQ(install.status.code, 0) << install.stdout_data << install.stderr_data;
  // Large enough to pass the gate's first 64 KiB, and not compressible.
  std::string program(size_t{256} << 10, '\0');
  // The fixed seed gives the same bytes on every run. As they hardly compress, the archive stays
  // near 256 KiB, four times the 64 KiB named above.
  std::mt19937 bits(75);
  for (char& c : program) c = static_cast<char>(bits());
  publish(kSpanlowId, "2.0", "spanlow-2.0.tar.gz", tarball("spanlow-2.0.tar.gz", "spanlow-2.0", program));
  const std::string gate = "update-2.0";
  // publish() writes routes without a gate, so it is added to the archive's route afterwards.
  // routes_ is only the test's own copy, and the server learns of the change through the
  // set_routes() call that follows.
  for (auto& r : routes_) {
    if (r["path"] == "/dl/2.0/spanlow-2.0.tar.gz") r["file"]["gate"] = gate;
  }
  ASSERT_TRUE(services()->set_routes(routes_));
  Env patient;
  // This is 30 minutes, longer than the 600 seconds each run is given, so a run that hangs is
  // ended by its own limit and not by the lock wait.
  patient["QLIX_TEST_FILE_LOCK_WAIT_MS"] = "1800000";
  // Each thread writes one of these results, and they are read only after both joins.
  utils::RunResult first;
  utils::RunResult second;
  std::thread first_run([&] { first = qlix({"tools", "update", "spanlow"}, patient, std::chrono::seconds(600)); });
  // The first update must be inside its download before the second starts. Otherwise the second
  // could take the lock first and the roles would be swapped.
  EXPECT_TRUE(ok_reply(services()->control({{"op", "wait_gate"}, {"gate", gate}, {"count", 1}, {"timeout", 60}})));
  std::thread second_run([&] { second = qlix({"tools", "update", "spanlow"}, patient, std::chrono::seconds(600)); });
  // The second reads v1.0 and waits for the lock (this wait runs out).
  (void)services()->control({{"op", "wait_gate"}, {"gate", gate}, {"count", 2}, {"timeout", 10}});
  ASSERT_TRUE(services()->control({{"op", "open_gate"}, {"gate", gate}}).value("ok", false));
  first_run.join();
  second_run.join();
  ASSERT_EQ(first.status.code, 0) << first.stdout_data << first.stderr_data;
  EXPECT_NE(first.stdout_data.find("Successfully updated Zelt Spanlow from v1.0 to v2.0."), std::string::npos)
      << first.stdout_data;
  // By the time the second run gets the lock, 2.0 is installed. It must succeed while reporting
  // that version, with no mention of the v1.0 it saw before waiting.
  ASSERT_EQ(second.status.code, 0) << second.stdout_data << second.stderr_data;
  EXPECT_EQ(second.stdout_data.find("from v1.0"), std::string::npos) << second.stdout_data;
  EXPECT_NE(second.stdout_data.find("Zelt Spanlow is already at the latest version (v2.0)."), std::string::npos)
      << second.stdout_data;
  // The comparison is made inside EXPECT_TRUE so that a failure does not print 256 KiB of binary
  // data.
  EXPECT_TRUE(read_file(tools_dir() / "zelt-spanlow" / "bin" / "spanlow") == program);
  EXPECT_EQ(manifest_json()["tools"]["spanlow"]["version"], "2.0");
}

TEST_F(ToolsCommand, MismatchedDownloadAndDamagedManifest) {
  const fs::path script = write("platform-util.sh", "#!/bin/sh\n", 0755);
  // Sixty-four characters are the length of a SHA-256 in hex, so the digest is well formed and
  // simply does not match the file.
  publish(kPlatformUtilsId, "1.2.0", "platform-util.sh", script, std::string(64, 'a'));
  auto bad = qlix({"tools", "install", "platform-utils"});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_NE(bad.stderr_data.find("Checksum mismatch for platform-util.sh"), std::string::npos) << bad.stderr_data;
  EXPECT_FALSE(fs::exists(tools_dir() / "platform-utils"));
  EXPECT_TRUE(!fs::exists(tools_dir() / "downloads") || fs::is_empty(tools_dir() / "downloads"));

  fs::create_directories(tools_dir());
  // The text breaks off in the middle of a value, so it cannot be parsed as JSON.
  std::ofstream(tools_dir() / "manifest.json") << "{\"tools\": {\"perfetto\": {\"alias\": ";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"tools", "list"}, {"tools", "install", "platform-utils"}, {"tools", "uninstall", "perfetto"}}) {
    auto r = qlix(args);
    EXPECT_EQ(r.status.code, 1) << args[1];
    EXPECT_NE(r.stderr_data.find("Failed to parse manifest at"), std::string::npos) << r.stderr_data;
  }
  // The damaged text must survive byte for byte. The commands that would change the manifest have
  // to stop instead of writing a new one over it.
  EXPECT_EQ(read_file(tools_dir() / "manifest.json"), "{\"tools\": {\"perfetto\": {\"alias\": ");

  // The manifest is still damaged here, yet the status is 2 and not 1, so the connection count is
  // rejected before the manifest gets a chance to fail the command.
  auto usage = qlix({"tools", "install", "perfetto", "--connections", "256"});
  EXPECT_EQ(usage.status.code, 2);
  auto unknown = qlix({"tools", "info", "nope"});
  EXPECT_NE(unknown.stderr_data.find("Unknown tool: 'nope'. Run `qlix tools list` to see available tools."),
            std::string::npos);
}

// Serves `file` at `route` beside the routes published so far.
void serve_at(test_support::Services& services, json& routes, const std::string& route, const fs::path& file) {
  // The list is taken by reference, so the new route is kept and sent again with any route added
  // later in the same test.
  routes.push_back({{"path", route}, {"file", {{"path", file.string()}}}});
  ASSERT_TRUE(services.set_routes(routes));
}

// A direct download that this build pins no digest for installs over HTTPS:
// a warning gives the SHA-256 seen and the setting that would pin it, and
// the manifest records it.
TEST_F(ToolsCommand, UnpinnedDirectDownloadInstallsAndRecordsItsDigest) {
  const fs::path program = write("trace_processor_shell", "#!/bin/sh\necho trace-processor\n", 0755);
  serve_at(*services(), routes_, "/perfetto-luci-artifacts/v48.1/linux-amd64/trace_processor_shell", program);
  const std::string sha256 = digest("sha256sum", program);
  // This tool is not looked up in the feed: its download host has an endpoint setting of its own,
  // and the route above holds the full path below that host.
  auto r = qlix({"tools", "install", "perfetto"}, {{"QLIX_ENDPOINT_TOOLS_PERFETTO", services()->url()}});
  ASSERT_EQ(r.status.code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_NE(r.stdout_data.find("\nSuccessfully installed Perfetto Trace Processor 48.1 to " +
                               (tools_dir() / "perfetto").string()),
            std::string::npos)
      << r.stdout_data;
  EXPECT_NE(r.stderr_data.find("accepted over HTTPS with SHA-256 " + sha256 +
                               ". Pin it with the build setting QLIX_TOOLS_PERFETTO_SHA256"),
            std::string::npos)
      << r.stderr_data;
  const json record = manifest_json()["tools"]["perfetto"];
  // Both digests are recorded: `sha256` is the value the warning shows, and `checksum` is the MD5.
  EXPECT_EQ(record["sha256"], sha256);
  EXPECT_EQ(record["checksum"], digest("md5sum", program));
  EXPECT_EQ(read_file(tools_dir() / "perfetto" / "trace_processor_shell"), read_file(program));
}

// Random bytes: a file with a hole of zeros or a lost segment cannot match.
fs::path random_file(const fs::path& p, size_t size) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, static_cast<fs::perms>(0755));
  return p;
}

constexpr const char* kPerfettoRoute = "/perfetto-luci-artifacts/v48.1/linux-amd64/trace_processor_shell";

// Two installs of one tool at once, on both download paths: while the
// first's download is held at the server, a second starts and is killed or
// interrupted. The first then places exactly the bytes served and records
// their digest; the second leaves nothing behind.
TEST_F(ToolsCommand, ASecondInstallKilledOrInterruptedLeavesTheFirstIntact) {
  const fs::path program = random_file(files_ / "trace_processor_shell", size_t{4} << 20);
  const std::string sha256 = digest("sha256sum", program);
  const Env endpoint{{"QLIX_ENDPOINT_TOOLS_PERFETTO", services()->url()}};
  struct Case {
    const char* connections;
    int signal;
    int held;  // answers of the first install held at the gate
  };
  // The number of held answers follows the connection count: one connection makes one request,
  // four connections make four. Each path is tried with SIGKILL, which the program cannot catch,
  // and with SIGINT, which it can.
  const Case cases[] = {{"1", SIGKILL, 1}, {"1", SIGINT, 1}, {"4", SIGKILL, 4}, {"4", SIGINT, 4}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("--connections ") + c.connections + ", signal " + std::to_string(c.signal));
    std::error_code ec;
    // Each round needs a tool that is not installed yet. With the previous round's manifest in
    // place the install would have nothing to download, and no answer would be held at the gate.
    fs::remove_all(root_ / "config", ec);
    // The gates are named install-1 to install-4, because the gate of an earlier round has already
    // been opened.
    const std::string gate = "install-" + std::to_string(++round);
    json routes = json::array({{{"path", kPerfettoRoute}, {"file", {{"path", program.string()}, {"gate", gate}}}}});
    ASSERT_TRUE(services()->set_routes(routes));
    const std::vector<std::string> args{"tools", "install", "perfetto", "--connections", c.connections};
    utils::RunResult first;
    // (held at the gate for ten seconds or more: a generous limit)
    std::thread first_run([&] { first = qlix(args, endpoint, std::chrono::seconds(600)); });
    const bool first_held = ok_reply(services()->control({{"op", "wait_gate"}, {"gate", gate}, {"count", c.held},
                                                          {"timeout", 60}}));
    EXPECT_TRUE(first_held);
    std::vector<std::string> argv{QLIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // The second install is spawned and not run to its end, since the test needs a handle to
    // signal it while it is still working.
    utils::SpawnOptions so;
    so.output_file = "/dev/null";
    so.env = qlix_env(endpoint);
    auto second = utils::Subprocess::spawn(argv, so);
    ASSERT_TRUE(second) << second.error().message();
    // Before the fix the second reaches the server too; now it waits for
    // the first, and this wait runs out.
    (void)services()->control({{"op", "wait_gate"}, {"gate", gate}, {"count", c.held + 1}, {"timeout", 10}});
    // The first install is still held at this point, so whatever the second does while ending
    // happens before the first has finished its download.
    second->signal(c.signal);
    auto ended = second->wait({}, std::chrono::seconds(60));
    ASSERT_TRUE(ended);
    // Ending by the signal and ending with a failure status both count here, so one check covers
    // both signals.
    EXPECT_FALSE(ended->success());
    ASSERT_TRUE(services()->control({{"op", "open_gate"}, {"gate", gate}}).value("ok", false));
    first_run.join();
    ASSERT_EQ(first.status.code, 0) << first.stdout_data << first.stderr_data;
    EXPECT_NE(first.stdout_data.find("Successfully installed Perfetto Trace Processor"), std::string::npos);
    EXPECT_TRUE(read_file(tools_dir() / "perfetto" / "trace_processor_shell") == read_file(program));
    EXPECT_EQ(manifest_json()["tools"]["perfetto"]["sha256"], sha256);
    // The folder is shared by both installs, so this covers partial files of the one that was
    // stopped as well as those of the one that finished.
    EXPECT_TRUE(fs::is_empty(tools_dir() / "downloads"));
  }

  // Eight at once, without a gate: one after the other, each places the
  // whole file. The last waits for the seven before it, so the lock wait
  // and each run's limit are made long enough for a loaded machine.
  fs::remove_all(root_ / "config");
  // The rounds above used a local list and left routes_ empty, so this sends a single route
  // without a gate.
  serve_at(*services(), routes_, kPerfettoRoute, program);
  Env patient = endpoint;
  patient["QLIX_TEST_FILE_LOCK_WAIT_MS"] = "1800000";
  // The vector has its full size before any thread starts. Each thread writes only its own
  // element, so no lock is needed and no element moves.
  std::vector<utils::RunResult> results(8);
  {
    // A jthread joins when it is destroyed, so the closing brace of this block waits for all eight
    // runs before the results are read.
    std::vector<std::jthread> runs;
    for (size_t i = 0; i < results.size(); ++i) {
      runs.emplace_back([&, i] {
        // Even indexes use one connection and odd ones four, so four runs of each kind compete.
        results[i] = qlix({"tools", "install", "perfetto", "--connections", i % 2 ? "4" : "1"}, patient,
                          std::chrono::seconds(1800));
      });
    }
  }
  for (const auto& r : results) EXPECT_EQ(r.status.code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_TRUE(read_file(tools_dir() / "perfetto" / "trace_processor_shell") == read_file(program));
  EXPECT_EQ(manifest_json()["tools"]["perfetto"]["sha256"], sha256);
  EXPECT_TRUE(fs::is_empty(tools_dir() / "downloads"));
}

// On Linux the hub the tool manager installs (its AppImage) is the hub the
// engine commands find and the one `tools launch` starts.
TEST_F(ToolsCommand, HubInstalledOnLinuxIsTheHubInUse) {
  if (fs::exists("/opt/unityhub/unityhub")) GTEST_SKIP() << "a system hub is installed here";
  // `$0.log` puts the log beside the copy that was started, so a line in the log of the install
  // folder proves that this copy ran. Appending keeps the lines of both commands below.
  const fs::path hub = write("UnityHub.AppImage", "#!/bin/sh\necho \"hub $*\" >> \"$0.log\"\n", 0755);
  serve_at(*services(), routes_, "/hub/prod/UnityHub.AppImage", hub);
  // The hub path variable is entered without a value, so a path set by whoever runs the tests does
  // not decide which hub is used.
  const std::map<std::string, std::optional<std::string>> env{{"QLIX_ENDPOINT_TOOLS_UNITY_HUB", services()->url()},
                                                               {"UNITY_HUB_PATH", std::nullopt}};
  auto installed = qlix({"tools", "install", "unity-hub"}, env);
  ASSERT_EQ(installed.status.code, 0) << installed.stdout_data << installed.stderr_data;
  const fs::path dir = tools_dir() / "unity-hub";
  ASSERT_TRUE(fs::exists(dir / "UnityHub.AppImage"));
  const fs::path log = dir / "UnityHub.AppImage.log";

  auto listed = qlix({"unity", "editors", "list"}, env);
  EXPECT_EQ(listed.status.code, 0) << listed.stdout_data << listed.stderr_data;
  EXPECT_EQ(listed.stderr_data.find("Unity Hub is not installed"), std::string::npos) << listed.stderr_data;
  // The script answers nothing on standard output, so the log is the evidence that the editors
  // command called the installed hub, and with which arguments.
  EXPECT_NE(read_file(log).find("hub -- --headless editors"), std::string::npos) << read_file(log);

  auto launched = qlix({"tools", "launch", "unity-hub", "--", "--x"}, env);
  EXPECT_EQ(launched.status.code, 0) << launched.stdout_data << launched.stderr_data;
  EXPECT_NE(launched.stdout_data.find("Unity Hub launched successfully.\n"), std::string::npos) << launched.stdout_data;
  // The launch returns without waiting for the hub, so its log line may come later, and up to 20
  // seconds are allowed. The newline in the searched text makes sure that the line is complete.
  for (int i = 0; i < 400 && read_file(log).find("hub --x\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(read_file(log).find("hub --x\n"), std::string::npos) << read_file(log);
}

// On a terminal (tmux) the download is drawn as bars, never as "[download]"
// lines; the split download's segment bars are cleared at the end.
TEST_F(ToolsCommand, ProgressBarsOnATerminal) {
  if (!utils::Subprocess::find_program("tmux")) GTEST_SKIP() << "tmux is not installed";
  std::string blob(3 << 20, '\0');
  // A multiplication spreads the index over the bytes, so the 3 MiB are varied but the same on
  // every run: index 0 gives 0 and index 1 gives 187.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
  const fs::path file = write("platform-util.sh", "#!/bin/sh\n" + blob, 0755);
  publish(kPlatformUtilsId, "1.2.0", "platform-util.sh", file);
  // A socket name with the process id gives the test a tmux server of its own, so kill-server
  // below ends neither a user's sessions nor those of another test process.
  const std::string socket = "qlix-tools-test-" + std::to_string(::getpid());
  // The settings are written into the command line because the program is started by tmux and not
  // through qlix(). The final `sleep` keeps the pane open after the exit status is printed; the
  // session would otherwise end with the command and leave nothing to capture.
  const std::string command = "env QLIX_CONFIG_DIR='" + (root_ / "config").string() + "' QLIX_ENDPOINT_TOOLS_FEED='" +
                              services()->url() + "' SSL_CERT_FILE='" + services()->ca_cert() +
                              "' HTTPS_PROXY= https_proxy= ALL_PROXY= all_proxy= '" + QLIX_BINARY +
                              "' tools install platform-utils --connections 4; echo EXIT=$?; sleep 60";
  auto started = utils::Subprocess::run({"tmux", "-L", socket, "new-session", "-d", "-x", "150", "-y", "50", command});
  ASSERT_TRUE(started && started->status.success()) << (started ? started->stderr_data : started.error().message());
  std::string pane;
  // The pane is read every 100 ms for 200 steps, and `-S -100` includes up to 100 lines that have
  // scrolled off. A failed capture keeps the previous text, so the checks below have the last good
  // one.
  for (int i = 0; i < 200 && pane.find("EXIT=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto cap = utils::Subprocess::run({"tmux", "-L", socket, "capture-pane", "-p", "-S", "-100"});
    if (cap) pane = cap->stdout_data;
  }
  (void)utils::Subprocess::run({"tmux", "-L", socket, "kill-server"});
  EXPECT_NE(pane.find("EXIT=0"), std::string::npos) << pane;
  EXPECT_NE(pane.find("Downloaded platform-util.sh in "), std::string::npos) << pane;
  // This line shows that the download really was split. Without it, the absence of `segment 0`
  // below could also mean that no segment bars were ever drawn.
  EXPECT_NE(pane.find("Merged segments in "), std::string::npos) << pane;
  EXPECT_NE(pane.find("Installing Platform Utils CLI to "), std::string::npos) << pane;
  EXPECT_EQ(pane.find("[download]"), std::string::npos) << pane;
  EXPECT_EQ(pane.find("segment 0"), std::string::npos) << pane;
}

}  // namespace
}  // namespace qlix_lib::commands::tools
