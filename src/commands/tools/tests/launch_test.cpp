// Launching on a macOS host, with a stand-in `open` on PATH, and the
// manifest's record keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "commands/tools/tools.h"
#include "testing/scoped_env.h"

namespace qlix_lib::commands::tools {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Each test works below its own temporary root. The root's `bin` holds an `open` script that logs
// its arguments, so launch_tool can be called for the macOS platform and what it handed to the
// opener read back with open_log().
class MacLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "qlix-launch-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and root_ may
    // be set only after it succeeds.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    fs::create_directories(root_ / "bin");
    {
      std::ofstream f(root_ / "bin" / "open");
      // `$*` joins the arguments with spaces, so each launch adds one line. OPEN_EXIT is expanded
      // when the script runs, not here, which lets a test change the exit status between two
      // launches.
      f << "#!/bin/sh\necho \"$*\" >> \"" << (root_ / "open.log").string() << "\"\nexit ${OPEN_EXIT:-0}\n";
    }
    fs::permissions(root_ / "bin" / "open", static_cast<fs::perms>(0755));
    // The temporary `bin` goes in front of the old PATH, so its `open` is found before a system
    // one.
    env_.set("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"))
        .set("QLIX_CONFIG_DIR", (root_ / "config").string())
        .unset("OPEN_EXIT");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void record(const std::string& key, const fs::path& install_path) {
    ASSERT_TRUE(update_manifest([&](manifest::ToolManifest& m) {
      auto tool = manifest::InstalledTool::create(key, "x", "1.2.0", std::nullopt, install_path, std::nullopt, std::nullopt);
      m.tools[key] = tool;
    }));
  }
  std::string open_log() {
    std::ifstream f(root_ / "open.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  ToolsContext ctx() { return ToolsContext{out_, registry::Platform::MacosArm64, root_ / "home", false}; }

  fs::path root_;
  ScopedEnv env_;
  std::ostringstream out_;
};

TEST_F(MacLaunch, BundleThroughTheOpenerWithArguments) {
  const fs::path dir = root_ / "config" / "tools" / "renderdoc";
  fs::create_directories(dir / "RenderDoc Zelt Fork.app");
  record("renderdoc", dir);
  ASSERT_EQ(*launch_tool("renderdoc", {}, ctx()), 0);
  ASSERT_EQ(*launch_tool("renderdoc", {"-a", "b"}, ctx()), 0);
  // The first launch logs the bundle path alone. The second has arguments, so `--args` stands
  // between the path and `-a b`.
  EXPECT_EQ(open_log(), (dir / "RenderDoc Zelt Fork.app").string() + "\n" + (dir / "RenderDoc Zelt Fork.app").string() +
                            " --args -a b\n");
  EXPECT_NE(out_.str().find("Launching RenderDoc...\nRenderDoc launched successfully.\n"), std::string::npos);
  env_.set("OPEN_EXIT", "4");
  EXPECT_EQ(launch_tool("renderdoc", {}, ctx()).error().message(), "Failed to launch RenderDoc (exit code: 4)");
}

TEST_F(MacLaunch, AutoPrefersABundleAndRefusesNonExecutables) {
  const fs::path dir = root_ / "config" / "tools" / "kestrane";
  fs::create_directories(dir / "ZeltKestrane.app");
  {
    std::ofstream(dir / "run") << "#!/bin/sh\n";
  }
  // The script is executable too, so the log line naming only the bundle shows that the bundle
  // wins.
  fs::permissions(dir / "run", static_cast<fs::perms>(0755));
  record("kestrane", dir);
  ASSERT_EQ(*launch_tool("kestrane", {}, ctx()), 0);
  EXPECT_EQ(open_log(), (dir / "ZeltKestrane.app").string() + "\n");
  fs::remove_all(dir / "ZeltKestrane.app");
  // The folder and record remain but nothing in the folder has an execute bit, which gives a
  // different error from a missing install.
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
TEST_F(MacLaunch, RecordsUnderOlderKeysAreStillRead) {
  const fs::path dir = root_ / "config" / "tools" / "quorvel";
  fs::create_directories(dir / "Quorvel.app");
  record("Quor-Vel", dir);
  auto m = manifest::ToolManifest::load();
  ASSERT_TRUE(m);
  const auto row = *registry::find_tool("quorvel");
  EXPECT_EQ(record_key(*m, row), "Quor-Vel");
  ASSERT_EQ(*launch_tool("quorvel", {}, ctx()), 0);
  // The new record carries the alias `quor-vel`, yet key and alias both end as `quorvel`. A size
  // of 1 shows that the `Quor-Vel` entry was replaced, not kept beside it.
  record_for_row(*m, row, manifest::InstalledTool::create("quor-vel", "Quorvel", "2", std::nullopt, dir, {}, {}));
  EXPECT_EQ(m->tools.size(), 1u);
  EXPECT_EQ(m->tools.begin()->first, "quorvel");
  EXPECT_EQ(m->tools.begin()->second.alias, "quorvel");
  // An empty value after `=` still counts as given, a trailing `--name` without a value gives
  // nullopt, and the first of two names wins.
  EXPECT_EQ(parse_dorq_name_arg({"--name", "Pixel"}), "Pixel");
  EXPECT_EQ(parse_dorq_name_arg({"--name="}), "");
  EXPECT_EQ(parse_dorq_name_arg({"x", "--name"}), std::nullopt);
  EXPECT_EQ(parse_dorq_name_arg({"--name=a", "--name", "b"}), "a");
}

}  // namespace
}  // namespace qlix_lib::commands::tools
