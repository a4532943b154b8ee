// The flows on a macOS host with stand-in tools on PATH (`open`, `kordel`):
// launching, the manifest's record keys, the already-installed check,
// connection choice, the blob-store client and what uninstall may delete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "commands/tools/tools.h"
#include "test_support/scoped_env.h"

namespace qlix_lib::commands::tools {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// Each test gets its own temporary root holding the config folder, the home folder and a bin
// folder put first on PATH, so the user's own manifest is not touched. The context claims a macOS
// host, which sends the launch code to the fake `open` on any system the tests run on.
class MacHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "qlix-launch-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // buffer, and `t` is read only afterwards.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    fs::create_directories(root_ / "bin");
    {
      // The inner scope closes the stream, so the script is complete on disk before anything runs
      // it.
      std::ofstream f(root_ / "bin" / "open");
      // Each call appends one line with its arguments joined by spaces, then exits with OPEN_EXIT,
      // or 0 when that is unset. A test can thus check both the command line and the handling of a
      // failure.
      f << "#!/bin/sh\necho \"$*\" >> \"" << (root_ / "open.log").string() << "\"\nexit ${OPEN_EXIT:-0}\n";
    }
    fs::permissions(root_ / "bin" / "open", static_cast<fs::perms>(0755));
    // The fake folder goes in front, so its `open` is found before a real one, while the rest of
    // PATH stays usable.
    env_.set("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"))
        .set("QLIX_CONFIG_DIR", (root_ / "config").string())
        .unset("OPEN_EXIT");
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Writes straight to m.tools[key] and not through record_for_row, which would rename the key;
  // tests need that to plant records under older spellings.
  void record(const std::string& key, const fs::path& install_path) {
    ASSERT_TRUE(update_manifest([&](manifest::ToolManifest& m) {
      auto tool = manifest::InstalledTool::create(key, "x", "1.2.0", std::nullopt, install_path, std::nullopt,
                                                  std::nullopt);
      m.tools[key] = tool;
    }));
  }
  // Gives an empty string when `open` was never called, as the file then doesn't exist.
  std::string open_log() {
    std::ifstream f(root_ / "open.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Every context writes to the same out_, so output adds up over the calls of a test until it is
  // cleared. There is no core context, so launches run with an empty stop token.
  ToolsContext ctx() { return ToolsContext{out_, registry::Platform::MacosArm64, root_ / "home", false}; }

  fs::path root_;
  ScopedEnv env_;
  std::ostringstream out_;
};

TEST_F(MacHost, BundleThroughTheOpenerWithArguments) {
  const fs::path dir = root_ / "config" / "tools" / "renderdoc";
  // The bundle has to carry the name the registry row gives, because launch_tool appends that name
  // to the install path.
  fs::create_directories(dir / "RenderDoc Zelt Fork.app");
  record("renderdoc", dir);
  ASSERT_EQ(*launch_tool("renderdoc", {}, ctx()), 0);
  ASSERT_EQ(*launch_tool("renderdoc", {"-a", "b"}, ctx()), 0);
  // The log holds both calls: the first has no "--args" at all, the second has it in front of the
  // user's arguments.
  EXPECT_EQ(open_log(), (dir / "RenderDoc Zelt Fork.app").string() + "\n" + (dir / "RenderDoc Zelt Fork.app").string() +
                            " --args -a b\n");
  EXPECT_NE(out_.str().find("Launching RenderDoc...\nRenderDoc launched successfully.\n"), std::string::npos);
  // The child inherits the variable, so the fake opener now exits with 4, and that has to come
  // back as an Error and not as the tool's status.
  env_.set("OPEN_EXIT", "4");
  EXPECT_EQ(launch_tool("renderdoc", {}, ctx()).error().message(), "Failed to launch RenderDoc (exit code: 4)");
}

TEST_F(MacHost, AutoPrefersABundleAndRefusesNonExecutables) {
  const fs::path dir = root_ / "config" / "tools" / "kestrane";
  fs::create_directories(dir / "ZeltKestrane.app");
  { std::ofstream(dir / "run") << "#!/bin/sh\n"; }
  fs::permissions(dir / "run", static_cast<fs::perms>(0755));
  record("kestrane", dir);
  // An executable `run` lies beside the bundle, yet only the bundle may be opened.
  ASSERT_EQ(*launch_tool("kestrane", {}, ctx()), 0);
  EXPECT_EQ(open_log(), (dir / "ZeltKestrane.app").string() + "\n");
  fs::remove_all(dir / "ZeltKestrane.app");
  // With the bundle gone and 0644 on `run`, no execute bit is left, so the final search finds
  // nothing.
  fs::permissions(dir / "run", static_cast<fs::perms>(0644));
  EXPECT_EQ(launch_tool("kestrane", {}, ctx()).error().message(),
            "No launchable binary found in " + dir.string() + ". Try reinstalling with `qlix tools install kestrane`.");
  fs::remove_all(dir);
  // The pruned load drops the record whose folder is gone.
  EXPECT_EQ(launch_tool("kestrane", {}, ctx()).error().message(),
            "'Kestrane' is not installed. Run `qlix tools install kestrane` first.");
}

// A record kept under an older key of the row (another alias, other letter
// case) is still found, and a new install replaces it under the primary alias.
TEST_F(MacHost, RecordsUnderOlderKeysAreStillRead) {
  const fs::path dir = root_ / "config" / "tools" / "quorvel";
  fs::create_directories(dir / "Quorvel.app");
  // This key differs from the primary alias in case and by a hyphen, so the direct lookup misses
  // and the record is found only by resolving the key.
  record("Quor-Vel", dir);
  auto m = manifest::ToolManifest::load();
  ASSERT_TRUE(m);
  const auto row = *registry::find_tool("quorvel");
  EXPECT_EQ(record_key(*m, row), "Quor-Vel");
  ASSERT_EQ(*launch_tool("quorvel", {}, ctx()), 0);
  // The new record arrives with the older alias too; the size of 1 proves the old entry was
  // replaced, not joined by a second.
  record_for_row(*m, row, manifest::InstalledTool::create("quor-vel", "Quorvel", "2", std::nullopt, dir, {}, {}));
  EXPECT_EQ(m->tools.size(), 1u);
  EXPECT_EQ(m->tools.begin()->first, "quorvel");
  EXPECT_EQ(m->tools.begin()->second.alias, "quorvel");
  // Both the separate and the "=" form count. An empty value is kept as an empty string, a last
  // "--name" without a value gives nullopt, and the first occurrence wins over later ones.
  EXPECT_EQ(parse_dorq_name_arg({"--name", "Pixel"}), "Pixel");
  EXPECT_EQ(parse_dorq_name_arg({"--name="}), "");
  EXPECT_EQ(parse_dorq_name_arg({"x", "--name"}), std::nullopt);
  EXPECT_EQ(parse_dorq_name_arg({"--name=a", "--name", "b"}), "a");
}

TEST_F(MacHost, ConnectionChoice) {
  // Cleared so that a value in the developer's own environment can't change the default expected
  // below.
  env_.unset("QLIX_DOWNLOAD_CONNECTIONS");
  // Requests are clamped to 1 through 16. The flag is true when the number came from the argument
  // or the environment, and false for the default of 4.
  EXPECT_EQ(resolve_connections(0, ctx()), std::make_pair(std::uint8_t{1}, true));
  EXPECT_EQ(resolve_connections(200, ctx()), std::make_pair(std::uint8_t{16}, true));
  EXPECT_EQ(resolve_connections(std::nullopt, ctx()), std::make_pair(std::uint8_t{4}, false));
  env_.set("QLIX_DOWNLOAD_CONNECTIONS", "+8");
  EXPECT_EQ(resolve_connections(std::nullopt, ctx()), std::make_pair(std::uint8_t{8}, true));
}

TEST_F(MacHost, AlreadyInstalledMessages) {
  const auto row = *registry::find_tool("spanlow");
  manifest::ToolManifest m;
  // 1.2.0 against 1.10.0 is chosen on purpose: as text 1.10.0 would sort first, so the upgrade
  // line appears only if the parts are compared as numbers.
  m.record_install(manifest::InstalledTool::create("spanlow", "Zelt Spanlow", "1.2.0", std::nullopt, root_, {}, {}));
  EXPECT_TRUE(check_already_installed(row, "spanlow", m, "1.10.0", false, ctx()));
  EXPECT_EQ(out_.str(), "Zelt Spanlow v1.2.0 is already installed at " + root_.string() +
                            ".\nA newer version (v1.10.0) is available. Run `qlix tools update spanlow` to upgrade.\n");
  EXPECT_FALSE(check_already_installed(row, "spanlow", m, "1.10.0", true, ctx()));
  // A bundle in ~/Applications without a readable version (no `defaults`).
  out_.str("");
  fs::create_directories(root_ / "home" / "Applications" / "Zelt Spanlow.app");
  // PATH now holds only the fake folder, so `defaults` can't be found and the bundle's version
  // stays unknown. Even with 9.0 as the latest, no upgrade line may follow.
  env_.set("PATH", (root_ / "bin").string());
  EXPECT_TRUE(check_already_installed(row, "spanlow", manifest::ToolManifest{}, "9.0", false, ctx()));
  EXPECT_EQ(out_.str(), "Zelt Spanlow (unknown version) is already installed at " +
                            (root_ / "home" / "Applications" / "Zelt Spanlow.app").string() + " (system path).\n");
}

TEST_F(MacHost, BlobStoreClientStatus) {
  {
    std::ofstream f(root_ / "bin" / "kordel");
    // The fake client records its arguments and always fails with 3, so the test sees the exact
    // command line without a download.
    f << "#!/bin/sh\necho \"$*\" > \"" << (root_ / "kordel.log").string() << "\"\nexit 3\n";
  }
  fs::permissions(root_ / "bin" / "kordel", static_cast<fs::perms>(0755));
  // The 6 must come out again as "--threads 6" in the logged arguments, and the client's status in
  // the error text.
  auto r = install_tool_by_alias("quorvel", 6, false, ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "kordel get failed for quor-vel/tree/macosx-arm64/5e91266581f7c9da0be7520857846a692ac12b09 with exit code 3");
  std::ifstream f(root_ / "kordel.log");
  const std::string args(std::istreambuf_iterator<char>(f), {});
  EXPECT_EQ(args, "get quor-vel/tree/macosx-arm64/5e91266581f7c9da0be7520857846a692ac12b09 " +
                      (root_ / "config" / "tools" / "downloads" / "quor-vel.tar.gz").string() +
                      " --threads 6 --overwrite_local_path\n");
}

// A record whose path lies outside the tools folder is not deleted, and is
// kept, with the failure reported.
TEST_F(MacHost, UninstallDeletesOnlyWhatItOwns) {
  // This folder lies in the temporary root but not below config/tools, so uninstall has to refuse
  // it and leave both the folder and the record.
  const fs::path outside = root_ / "precious";
  fs::create_directories(outside);
  record("perfetto", outside);
  auto r = uninstall_tool("perfetto", ctx());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().report().find("outside the tools folder"), std::string::npos) << r.error().report();
  EXPECT_TRUE(fs::exists(outside));
  // The loaded manifest is a temporary that lasts to the end of this statement, so the pointer is
  // only compared and not kept.
  EXPECT_NE(manifest::ToolManifest::load()->get("perfetto"), nullptr);
  const fs::path inside = root_ / "config" / "tools" / "perfetto";
  fs::create_directories(inside / "bin");
  // Overwrites the record under the same key, now with a path below the tools folder. The nested
  // "bin" makes the removal prove that it is recursive.
  record("perfetto", inside);
  ASSERT_TRUE(uninstall_tool("perfetto", ctx()));
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(manifest::ToolManifest::load()->get("perfetto"), nullptr);
}

}  // namespace
}  // namespace qlix_lib::commands::tools
