// The tool manager's core: version order, the feed scan, the registry rows,
// the manifest's strict read and locked atomic write, and the downloader
// against the HTTPS services stand-in with its download-host faults.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "core/tools/appcast.h"
#include "core/tools/download.h"
#include "core/tools/manifest.h"
#include "core/tools/progress.h"
#include "core/tools/registry.h"
#include "core/tools/version.h"
#include "test_support/scoped_env.h"
#include "test_support/services_fixture.h"
#include "utils/subprocess.h"

namespace qlix_lib::core::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScopedEnv;

// mkdtemp replaces the trailing X characters inside the string's own buffer, so the returned path
// is that of the directory it created. The check is an EXPECT because the ASSERT macros only work
// in functions that return void.
fs::path make_temp_dir() {
  std::string t = (fs::temp_directory_path() / "qlix-tools-XXXXXX").string();
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

// Owns one fresh directory for the length of a scope. Keep it as a local and do not copy it,
// because a copy would remove the same directory when it goes. The error_code form of remove_all
// keeps the destructor from throwing on a filesystem error.
struct TempDir {
  fs::path path = make_temp_dir();
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Lists the bare names of a directory's direct entries, without descending into subdirectories.
// They are sorted because directory iteration has no set order, so callers can compare against a
// fixed vector. A directory that is missing or can't be read gives an empty list, the same as an
// empty one.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ToolVersions, NumericOrderTable) {
  struct Case {
    const char* a;
    const char* b;
    // The rows pin some less obvious rules. A missing part is not a zero, so 1.0 sorts before
    // 1.0.0, while build text after a plus sign does not count. The last few agree with dropping
    // any part that is not a number that fits: 1.99999999999999999999999.2 then equals 1.2, and
    // abc equals the empty text.
    int expect;  // -1 less, 0 equal, 1 greater
  } cases[] = {
      {"1.10", "1.9", 1},
      {"1.0", "1.0.0", -1},
      {"1.2.0", "1.2.0", 0},
      // A pre-release comes before its release and after the one before.
      {"2.0.0-beta.3", "2.0.0", -1},
      {"1.0.0", "1.0.0-beta.3", 1},
      {"1.0.0-rc1", "1.0.0-beta.3", 1},
      {"1.0.0-beta.10", "1.0.0-beta.3", 1},
      {"1.0.0-rc10", "1.0.0-rc2", 1},
      {"1.0.0-rc.1", "1.0.0-rc", 1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0-beta", "1.0.0-beta", 0},
      {"1.0.1-alpha", "1.0.0", 1},
      {"2.0-rc1", "1.9.9", 1},
      {"1.0.0+build.7", "1.0.0", 0},
      {"v2.0", "1.0", -1},
      {"abc", "", 0},
      {"1.99999999999999999999999.2", "1.2", 0},
      {"10.0", "9.99", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto o = version::compare_versions(c.a, c.b);
    // Folds the ordering into -1, 0 or 1, so that it can be matched with the table and prints as a
    // plain number on failure.
    EXPECT_EQ(o < 0 ? -1 : o > 0 ? 1 : 0, c.expect);
  }
  EXPECT_TRUE(version::version_gte("1.2", "1.2"));
  // A longer version with the same leading parts is the newer one, so 1.2 does not satisfy 1.2.1.
  EXPECT_FALSE(version::version_gte("1.2", "1.2.1"));
}

TEST(ToolFeed, ScansTheFirstAttributes) {
  auto info = appcast::parse_appcast_xml(
      R"(<rss><item sparkle:version="3.1"><enclosure url="https://h/a?x=1&amp;y=2" length="42" sha256="ABCD"/></item>)"
      R"(<item sparkle:version="3.0"><enclosure url="https://h/b"/></item></rss>)");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->version, "3.1");
  // The address comes back as it is written in the feed, with its &amp; entity left undecoded.
  EXPECT_EQ(info->url, "https://h/a?x=1&amp;y=2");
  EXPECT_EQ(info->length, 42u);
  // The digest is folded to lower case, ABCD to abcd, so a later comparison with a computed
  // lower-case digest need not care how the feed spells it.
  EXPECT_EQ(info->sha256, "abcd");
  // The digest and size are the chosen download's own: another item's are
  // never checked against it.
  struct Case {
    const char* feed;
    // An empty optional here means that the parser must report nothing, even where a later item or
    // enclosure in the same feed does carry a size or digest.
    std::optional<std::uint64_t> length;
    std::optional<std::string> sha256;
  };
  const Case cases[] = {
      {R"(<rss><item sparkle:version="2.0"><enclosure url="https://h/new.tar"/></item>)"
       R"(<item sparkle:version="1.0"><enclosure url="https://h/old.tar" length="7" sha256="EE"/></item></rss>)",
       std::nullopt, std::nullopt},
      {R"(<rss><item sparkle:version="2.0"><enclosure url="https://h/new.tar" length="9"/></item>)"
       R"(<item sparkle:version="1.0"><enclosure url="https://h/old.tar" sha256="ee"/></item></rss>)",
       9u, std::nullopt},
      {R"(<item sparkle:version="2.0" sha256="AB"><enclosure url="https://h/new.tar" length="5"/></item>)", 5u, "ab"},
      {R"(<enclosure sparkle:version="2.0" url="https://h/new.tar" sha256="cd"/>)", std::nullopt, "cd"},
      // Any blank sets an attribute off, a tab or a line feed too.
      {"<item sparkle:version=\"2.0\"><enclosure url=\"https://h/new.tar\"\tlength=\"5\"\tsha256=\"AB\"/></item>", 5u,
       "ab"},
      {"<item sparkle:version=\"2.0\">\n<enclosure url=\"https://h/new.tar\"\nlength=\"6\"\r\nsha256=\"cd\"\n/></item>", 6u,
       "cd"},
      // Another enclosure of the same item is another download.
      {R"(<item sparkle:version="2.0"><enclosure url="https://h/new.tar"/>)"
       R"(<enclosure url="https://h/other.tar" length="3" sha256="EE"/></item>)",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feed);
    auto one = appcast::parse_appcast_xml(c.feed);
    ASSERT_TRUE(one) << one.error().message();
    // In each feed the first download is new.tar, so one address serves the whole table. A parser
    // that moved on to an older item or a second enclosure would fail here first.
    EXPECT_EQ(one->url, "https://h/new.tar");
    EXPECT_EQ(one->length, c.length);
    EXPECT_EQ(one->sha256, c.sha256);
  }
  // Single quotes are not accepted around attribute values, so this version counts as missing. The
  // feed has no url either, which shows that the version is checked first.
  EXPECT_EQ(appcast::parse_appcast_xml("<item sparkle:version='1'/>").error().message(),
            "Appcast XML missing sparkle:version attribute");
  EXPECT_EQ(appcast::parse_appcast_xml(R"(<item sparkle:version="1"/>)").error().message(),
            "Appcast XML missing url attribute in enclosure");
}

TEST(ToolRegistry, RowsAndLookups) {
  using registry::Platform;
  const auto rows = registry::get_registry();
  // Adding or removing a registry row means changing this count.
  ASSERT_EQ(rows.size(), 9u);
  // Lookup ignores case and accepts other names than the alias, but it does not trim: the trailing
  // blank in "orvex " makes it miss, and an empty name finds nothing.
  EXPECT_EQ(registry::find_tool("DORQ")->alias, "orvex");
  EXPECT_EQ(registry::find_tool("quor-vel")->alias, "quorvel");
  EXPECT_FALSE(registry::find_tool("orvex "));
  EXPECT_FALSE(registry::find_tool(""));
  const auto hub = *registry::find_tool("unity-hub");
  EXPECT_FALSE(hub.supports_platform(Platform::LinuxArm64));
  EXPECT_EQ(hub.pinned_version(), "latest");
  const auto perfetto = *registry::find_tool("perfetto");
  EXPECT_EQ(perfetto.pinned_version(), "48.1");
  EXPECT_EQ(perfetto.supported_platforms().size(), 5u);
  // The address is built from the pinned version and the platform: 48.1 becomes the v48.1 folder
  // and LinuxX64 becomes linux-amd64.
  EXPECT_TRUE(perfetto.direct_download_url(Platform::LinuxX64)
                  ->ends_with("/perfetto-luci-artifacts/v48.1/linux-amd64/trace_processor_shell"));
  const auto pu = *registry::find_tool("platform-utils");
  EXPECT_TRUE(pu.supports_platform(Platform::LinuxX64));
  EXPECT_FALSE(pu.supports_platform(Platform::MacosX64));
  // A tool may have no pinned version at all, which differs from the hub's, whose pinned version
  // is the word latest.
  EXPECT_FALSE(pu.pinned_version());
  const auto q = *registry::find_tool("quorvel");
  EXPECT_FALSE(q.kordel_source(Platform::LinuxX64));
  // The whole path is compared, so moving this row to another tree means editing the test as well.
  EXPECT_EQ(q.kordel_source(Platform::MacosArm64)->path, "tree/macosx-arm64/5e91266581f7c9da0be7520857846a692ac12b09");
}

// A bundle in the home folder's Applications is found; the system-wide one
// wins when both exist; `defaults` failing leaves the version absent.
TEST(ToolRegistry, SystemInstallOnMacos) {
  TempDir home;
  fs::create_directories(home.path / "Applications" / "Unity Hub.app");
  // Holds a fake `defaults` command, so the version query also works on hosts that are not macOS.
  // Platform and home folder are passed as arguments below for the same reason.
  TempDir bin;
  {
    // The inner scope closes the stream, so the script is complete on disk before anything runs
    // it.
    std::ofstream f(bin.path / "defaults");
    // The script answers only when its second argument names the Unity Hub bundle and exits with 1
    // for anything else. The blanks around 3.7.0 are there to show that the version is trimmed.
    f << "#!/bin/sh\ncase \"$2\" in *\"Unity Hub.app\"*) echo ' 3.7.0 ';; *) exit 1;; esac\n";
  }
  fs::permissions(bin.path / "defaults", static_cast<fs::perms>(0755));
  ScopedEnv env;
  // The fake's folder goes in front so that it is found first, and the old PATH stays behind it
  // because the script still needs the system's own commands to be reachable.
  env.set("PATH", bin.path.string() + ":" + std::getenv("PATH"));
  const auto hub = *registry::find_tool("unity-hub");
  auto found = hub.find_system_install(utils::platform::HostPlatform::MacOS, home.path);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, home.path / "Applications" / "Unity Hub.app");
  EXPECT_EQ(found->version, "3.7.0");
  fs::create_directories(home.path / "Applications" / "Zelt Spanlow.app");
  auto spanlow = registry::find_tool("spanlow")->find_system_install(utils::platform::HostPlatform::MacOS, home.path);
  ASSERT_TRUE(spanlow);
  // The bundle exists but the script exits with 1 for it. The install must still be reported, only
  // without a version.
  EXPECT_FALSE(spanlow->version);
  EXPECT_FALSE(registry::find_tool("perfetto")->find_system_install(utils::platform::HostPlatform::MacOS, home.path));
}

// ---- manifest ----

TEST(ToolManifestFile, RoundTripStrictReadAndAtomicSave) {
  TempDir dir;
  // The tools folder does not exist yet, so save_to has to create the parent directory itself.
  const fs::path path = dir.path / "tools" / "manifest.json";
  manifest::ToolManifest m;
  m.record_install(manifest::InstalledTool::create("perfetto", "Perfetto Trace Processor", "48.1", std::nullopt,
                                                   dir.path / "tools" / "perfetto", std::nullopt, std::nullopt));
  ASSERT_TRUE(m.save_to(path));
  const std::string text = [&] {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  // Optional fields without a value are left out of the JSON, not written as null.
  EXPECT_EQ(text.find("version_code"), std::string::npos);
  EXPECT_EQ(text.find("checksum"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = manifest::ToolManifest::load_from(path);
  ASSERT_TRUE(back) << back.error().report();
  EXPECT_EQ(back->tools, m.tools);
  // Manifest lookup is by exact key: "Perfetto" misses the record stored as "perfetto", unlike
  // registry::find_tool, which ignores case.
  EXPECT_EQ(back->get("Perfetto"), nullptr);
  EXPECT_TRUE(back->tools.at("perfetto").installed_at.ends_with("Z"));
  // No temporary file stays beside it.
  EXPECT_EQ(names_in(path.parent_path()), (std::vector<std::string>{"manifest.json"}));

  // Truncated or wrong files are errors, never an empty manifest.
  for (const char* bad : {"{}", "{\"tools\": {\"a\": {\"alias\": \"a\"", "",
                          "{\"tools\": {\"a\": {\"alias\": \"a\", \"alias\": \"b\"}}}"}) {
    // The four texts are an object without tools, JSON cut off in the middle, an empty file, and a
    // record that names the same key twice.
    SCOPED_TRACE(bad);
    // The temporary stream truncates the file, writes the text and closes at the end of this
    // statement, so load_from reads the finished content.
    std::ofstream(path) << bad;
    auto r = manifest::ToolManifest::load_from(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to parse manifest at " + path.string());
  }
}

// Two writers that each add a record under the lock keep both records.
TEST(ToolManifestFile, LockSerialisesLoadModifySave) {
  TempDir dir;
  const fs::path path = dir.path / "manifest.json";
  // Puts a valid empty manifest in place, so that whichever writer comes first has a file to load.
  ASSERT_TRUE(manifest::ToolManifest{}.save_to(path));
  auto writer = [&](int id) {
    for (int i = 0; i < 20; ++i) {
      // The lock lives until the end of the iteration and so spans the load, the change and the
      // save. Were it taken only around the save, both writers could load the same state and the
      // later save would drop the other's record. The writers are threads of one process, so a
      // lock owned by the process as a whole, as fcntl record locks are, would not keep them
      // apart.
      auto lock = manifest::ManifestLock::acquire(path);
      ASSERT_TRUE(lock);
      auto m = manifest::ToolManifest::load_from(path);
      ASSERT_TRUE(m);
      // The writer id and the counter make each alias unique, t1-0 to t2-19, so no record replaces
      // another and the final count shows any lost update.
      m->record_install(manifest::InstalledTool::create("t" + std::to_string(id) + "-" + std::to_string(i), "T", "1",
                                                        std::nullopt, dir.path, std::nullopt, std::nullopt));
      ASSERT_TRUE(m->save_to(path));
    }
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  // Two writers with 20 records each make 40. An ASSERT that fails in a writer ends only that
  // writer, and would show here as a smaller count too.
  EXPECT_EQ(manifest::ToolManifest::load_from(path)->tools.size(), 40u);
}

TEST(ToolManifestFile, PruneStaleRemovesMissingPaths) {
  TempDir dir;
  manifest::ToolManifest m;
  m.record_install(
      manifest::InstalledTool::create("here", "H", "1", std::nullopt, dir.path, std::nullopt, std::nullopt));
  m.record_install(
      manifest::InstalledTool::create("gone", "G", "1", std::nullopt, dir.path / "nope", std::nullopt, std::nullopt));
  // A record is stale when its install path no longer exists. The aliases removed are returned,
  // and the change is made to the manifest in memory; nothing is saved here.
  EXPECT_EQ(m.prune_stale(), (std::vector<std::string>{"gone"}));
  EXPECT_EQ(m.tools.size(), 1u);
}

// ---- progress ----

TEST(ToolProgress, FormatBytesAndLines) {
  EXPECT_EQ(download::format_bytes(0), "0 B");
  EXPECT_EQ(download::format_bytes(1023), "1023 B");
  EXPECT_EQ(download::format_bytes(1024), "1.0 KiB");
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB,
  // and 1023.999 rounds up to 1024.0. KiB values carry one decimal, MiB and GiB values two.
  EXPECT_EQ(download::format_bytes(1048575), "1024.0 KiB");
  EXPECT_EQ(download::format_bytes(1048576), "1.00 MiB");
  EXPECT_EQ(download::format_bytes(1073741824), "1.00 GiB");
  std::ostringstream out;
  {
    // An interval of zero makes each inc print its line at once, so the test does not have to
    // wait.
    download::LineProgress p("download", std::string("tool.zip"), 1000, out, std::chrono::milliseconds(0));
    p.inc(0);  // rate 0: no time suffix
    p.inc(500);
    p.finish_msg("Downloaded tool.zip");
  }
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("[download] Starting tool.zip (1000 B)\n[download] 0% 0 B/1000 B (0 B/s)\n")) << text;
  // 500 of 1000 bytes is 50%. The rate and the time left depend on how fast the test runs, so the
  // check stops at the opening bracket and the suffix is looked for separately.
  EXPECT_NE(text.find("[download] 50% 500 B/1000 B ("), std::string::npos) << text;
  EXPECT_NE(text.find("s remaining)\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("[download] Downloaded tool.zip\n"));
  std::ostringstream quiet;
  // Without a name and a total, the starting line leaves both out.
  download::LineProgress slow("merge", std::nullopt, std::nullopt, quiet);
  slow.inc(10);  // inside the first 5 seconds: nothing
  EXPECT_EQ(quiet.str(), "[merge] Starting\n");
}

// ---- downloader ----

TEST(ToolDownload, RangesAndNames) {
  using download::ByteRange;
  // Both ends of a range are inclusive and the last range takes the remainder: 10 / 3 gives 3
  // bytes each, and the last one runs from 6 to 9 with 4 bytes.
  EXPECT_EQ(download::compute_byte_ranges(10, 3), (std::vector<ByteRange>{{0, 2}, {3, 5}, {6, 9}}));
  // With fewer bytes than connections the share would be zero, so the whole file becomes a single
  // range.
  EXPECT_EQ(download::compute_byte_ranges(10, 16), (std::vector<ByteRange>{{0, 9}}));
  // 100000003 / 4 gives 25000000 bytes each, so the fourth range starts at 75000000 and also takes
  // the 3 bytes left over.
  EXPECT_EQ(download::compute_byte_ranges(100000003, 4).back(), (ByteRange{75000000, 100000002}));
  EXPECT_EQ(download::filename_from_url("https://h/a/tool.zip?x=1"), "tool.zip");
  // A last path part without an extension does not count as a file name, and the query is not
  // searched for one.
  EXPECT_FALSE(download::filename_from_url("https://h/a/latest?x=1"));
  EXPECT_FALSE(download::filename_from_url("https://h/a/"));
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(download::filename_from_response(H{{"Content-Disposition", "attachment; filename=\"t.zip\"; size=3"}}),
            "t.zip");
  EXPECT_EQ(download::filename_from_response(H{{"content-disposition", "attachment; filename='t.zip'"}}), "t.zip");
  // Only the last part of the path is kept, so a name sent by the server can't place the file
  // outside the destination folder. A bare `..` has no usable last part and is refused below.
  EXPECT_EQ(download::filename_from_response(H{{"content-disposition", "attachment; filename=../../etc/x.sh"}}),
            "x.sh");
  EXPECT_FALSE(download::filename_from_response(H{{"content-disposition", "attachment; filename=.."}}));
  EXPECT_FALSE(download::filename_from_response(H{{"content-disposition", "inline"}}));
  // Plain http is accepted for the loopback hosts only; any other host needs https.
  for (const char* ok : {"https://x/a", "http://127.0.0.1:8/a", "http://[::1]/a", "http://localhost/a"}) {
    EXPECT_TRUE(download::secure_url(ok)) << ok;
  }
  for (const char* bad :
       {"http://example.com/a", "http://127.0.0.1@evil.example/a", "ftp://x/a", "http://127.0.0.10/"}) {
    EXPECT_FALSE(download::secure_url(bad)) << bad;
  }
}

// One HTTPS server and one random file are shared by the suite, because they are set up once for
// all its tests. The environment and the request log are prepared anew for each test, and the
// routes are set by the tests themselves.
class DownloadHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    services() = std::make_unique<test_support::Services>(true);
    data_dir() = make_temp_dir();
    // The fixed seed gives the same file in each run. Random content also means that segments
    // joined in the wrong order would change the digest.
    std::mt19937_64 rng(7);
    std::ofstream f(data_dir() / "blob.bin", std::ios::binary);
    // Writes 7 bytes of each 8-byte value: 393219 rounds make 2752533 bytes. That is not a
    // multiple of 4 or 16, so the split downloads have a remainder to deal with.
    for (size_t i = 0; i < (3u << 20) / 8 + 3; ++i) {
      const std::uint64_t v = rng();
      f.write(reinterpret_cast<const char*>(&v), 7);
    }
  }
  static void TearDownTestSuite() {
    // The server goes first, so that it is not left serving a file whose folder is being removed.
    services().reset();
    std::error_code ec;
    fs::remove_all(data_dir(), ec);
  }
  void SetUp() override {
    // Server start-up can fail in SetUpTestSuite, where the result is not checked, so each test
    // stops here with the reason before it uses the server.
    ASSERT_FALSE(services()->error()) << *services()->error();
    // A proxy set on the developer's machine would otherwise catch the requests meant for the
    // local server.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      env_.unset(v);
    // Lets the client accept the test server's certificate, which is signed by the fixture's own
    // authority.
    env_.set("SSL_CERT_FILE", services()->ca_cert());
    ASSERT_TRUE(services()->clear_log());
  }
  // A function-local static returned by reference gives the static set-up and tear-down functions
  // shared state without a definition outside the class.
  static std::unique_ptr<test_support::Services>& services() {
    static std::unique_ptr<test_support::Services> s;
    return s;
  }
  static fs::path& data_dir() {
    static fs::path p;
    return p;
  }
  static fs::path blob() { return data_dir() / "blob.bin"; }
  // Asks the system's md5sum, so the expected digest does not come from the code under test. The
  // first 32 characters of its output are the digest; if the command can't be run the result is
  // empty.
  static std::string md5sum(const fs::path& p) {
    auto r = utils::Subprocess::run({"md5sum", p.string()});
    return r ? r->stdout_data.substr(0, 32) : std::string();
  }
  // Publishes the blob under /dl/blob.bin with the behaviour given in file_spec, then downloads it
  // into dest. The routes are set before the request, and the caller's spec is copied so that the
  // path can be added to it.
  Expected<download::DownloadResult> fetch(const json& file_spec, std::uint8_t connections, bool force,
                                           const fs::path& dest, download::ExpectedContent expected = {}) {
    json spec = file_spec;
    spec["path"] = blob().string();
    EXPECT_TRUE(services()->set_routes(json::array({{{"path", "/dl/blob.bin"}, {"file", spec}}})));
    download::DownloadOptions o;
    o.url = services()->url() + "/dl/blob.bin";
    o.destination = dest;
    o.connections = connections;
    o.force_parallel = force;
    o.expected = std::move(expected);
    o.interactive = false;
    return download::download_file_impl(o);
  }
  ScopedEnv env_;
};

// Every way the download host can serve the file, and what the client sends.
TEST_F(DownloadHost, SuccessfulPathsMatchMd5sum) {
  struct Case {
    const char* name;
    json spec;
    std::uint8_t connections;
    bool force;
    // Counts requests that carry a Range header, so 0 stands for one plain download of the whole
    // file. The fallback rows must still succeed, since a host without usable ranges is not an
    // error.
    size_t ranged_gets;
    bool head;
  } cases[] = {
      {"single connection, no HEAD", json::object(), 1, false, 0, false},
      {"forced split into 4", json::object(), 4, true, 4, true},
      {"16 connections", json::object(), 16, true, 16, true},
      {"below the threshold without force", json::object(), 4, false, 0, true},
      {"HEAD 405 falls back", {{"head_status", 405}}, 4, true, 0, true},
      {"no Accept-Ranges falls back", {{"ranges", false}}, 4, true, 0, true},
      {"Accept-Ranges none falls back", {{"accept_ranges", "none"}}, 4, true, 0, true},
      {"capital Bytes falls back", {{"accept_ranges", "Bytes"}}, 4, true, 0, true},
  };
  const std::string want = md5sum(blob());
  // Without this check a missing md5sum would give an empty text on both sides, and the comparison
  // of the saved file would pass without testing anything.
  ASSERT_EQ(want.size(), 32u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    // SetUp clears the log only once per test, so each row clears it again to count its own
    // requests.
    ASSERT_TRUE(services()->clear_log());
    auto r = fetch(c.spec, c.connections, c.force, dest.path);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->md5, want);
    // The digest reported by the downloader and the digest of the file on disk are checked
    // separately, since a correct stream could still be written wrongly.
    EXPECT_EQ(md5sum(r->path), want);
    EXPECT_EQ(r->bytes, fs::file_size(blob()));
    // The finished file must be alone in the folder, with no segment or temporary file left beside
    // it.
    EXPECT_EQ(names_in(dest.path), (std::vector<std::string>{"blob.bin"}));
    size_t heads = 0, ranged = 0;
    for (const auto& req : services()->requests()) {
      if (req["method"] == "HEAD") ++heads;
      if (req["headers"].contains("range")) ++ranged;
    }
    EXPECT_EQ(heads, c.head ? 1u : 0u);
    EXPECT_EQ(ranged, c.ranged_gets);
  }
}

// Faults fail the download and leave neither temporary nor segment files.
TEST_F(DownloadHost, FaultsFailAndLeaveNothing) {
  struct Case {
    const char* name;
    json route_answer;  // merged into the file spec
    std::uint8_t connections;
    // Holds the expected SHA-256 and then the expected size. An empty optional leaves that check
    // out.
    download::ExpectedContent expected;
    const char* error;
  } cases[] = {
      {"200 for a range request",
       {{"ignore_range", true}},
       4,
       {},
       "server returned 200 OK instead of 206 Partial Content"},
      {"short segment", {{"short_by", 1000}}, 4, {}, "bytes of its range"},
      {"wrong Content-Range", {{"wrong_range", true}}, 4, {}, "server answered with Content-Range"},
      {"wrong SHA-256", json::object(), 4, {std::string(64, '0'), std::nullopt}, "Checksum mismatch for blob.bin"},
      {"wrong size", json::object(), 1, {std::nullopt, 5}, "Size mismatch for blob.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    // Splitting is forced because the blob is below the normal threshold; without it the rows with
    // 4 connections would send no range requests and never meet the range faults.
    auto r = fetch(c.route_answer, c.connections, true, dest.path, c.expected);
    ASSERT_FALSE(r);
    const std::string report = r.error().report();
    EXPECT_NE(report.find(c.error), std::string::npos) << report;
    // This also covers the digest and size rows, where the transfer itself succeeds and the
    // complete file still has to be removed.
    EXPECT_TRUE(names_in(dest.path).empty()) << names_in(dest.path).size();
  }
}

TEST_F(DownloadHost, StatusesRedirectsAndRefusedAddresses) {
  TempDir dest;
  ASSERT_TRUE(services()->set_routes(json::array({
      {{"path", "/auth"}, {"status", 401}, {"body", "no"}},
      {{"path", "/gone"}, {"status", 404}, {"body", "missing thing"}},
      {{"path", "/to-http"}, {"status", 302}, {"headers", {{"Location", "http://example.invalid/x.bin"}}}},
      {{"path", "/hop"}, {"status", 302}, {"headers", {{"Location", services()->url() + "/final.bin"}}}},
      {{"path", "/final.bin"}, {"body", "payload"}},
  })));
  // One connection by default means no HEAD request, so the statuses below are those of the GET
  // itself.
  auto get = [&](const std::string& path, std::uint8_t conn = 1) {
    return download::download_file_public(std::nullopt, services()->url() + path, dest.path, conn, false);
  };
  // A 401 gets advice on logging in instead of the server's text, whereas the 404 below repeats
  // the response body in its message.
  EXPECT_EQ(get("/auth").error().message(),
            "Download authentication failed (HTTP 401). Run `qlix auth login` to refresh credentials.");
  EXPECT_EQ(get("/gone").error().message(), "Download failed with HTTP 404 Not Found: missing thing");
  // A redirect from https to plain http on another host must not be followed, and the download
  // fails before any file is named.
  EXPECT_EQ(get("/to-http").error().message(), "Failed to start download");
  auto hop = get("/hop");
  ASSERT_TRUE(hop) << hop.error().report();
  EXPECT_EQ(hop->path, dest.path / "download");  // named after the address asked for, which has no file name
  // The address is plain http and not loopback, so it is refused with a message that names the
  // rule.
  auto refused = download::download_file_public(std::nullopt, "http://192.0.2.1/x.bin", dest.path, 1, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("only https"), std::string::npos);
  // With 4 connections the HEAD request comes first, so an address where nothing listens fails at
  // that step and not at the download.
  auto no_head = download::download_file_public(std::nullopt, "https://127.0.0.1:1/x.bin", dest.path, 4, false);
  EXPECT_EQ(no_head.error().message(), "Failed to send HEAD request");
}

}  // namespace
}  // namespace qlix_lib::core::tools
