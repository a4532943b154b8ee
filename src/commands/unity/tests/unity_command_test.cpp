/*
 * Checks the `unity` command's helpers: reading editor lines printed by the Hub, merging the Hub's
 * project files, scanning folders, ordering projects and matching them to running editors. Tests
 * that touch the disk build a temporary tree, and the registry tests point HOME at it so that the
 * fixed Hub paths resolve inside it. Version files written into the tree supply the versions that
 * the Hub files leave out.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/unity/unity.h"
#include "test_support/scoped_env.h"

namespace qlix_lib::commands::unity {
namespace {

namespace fs = std::filesystem;

class Tree {
 public:
  Tree() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string rather than a
    // literal.
    std::string t = (fs::temp_directory_path() / "qlix-unity-cmd-XXXXXX").string();
    if (::mkdtemp(t.data()) != nullptr) root = t;
  }
  ~Tree() {
    // Taking an error_code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Creates missing parent folders and replaces earlier content, which lets one test put several
  // texts in the same file.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  // A project folder with its version file.
  std::string project(const std::string& rel, const std::string& version = "2022.3.1f1") const {
    fs::create_directories(root / rel / "Assets");
    write(rel + "/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: " + version + "\n");
    return (root / rel).string();
  }
  fs::path root;
};

std::vector<std::string> paths(const std::vector<ProjectListInfo>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.path);
  return out;
}

// An absent `version` marks a line that must yield no record. An absent location and an empty one
// are different results.
TEST(UnityEditorLines, RecordsFromHubOutput) {
  struct Case {
    const char* line;
    std::optional<std::string> version, location;
  };
  // `2022.3.2f1, installed at` has the phrase but no path, so its location is "". `, x64` has
  // nothing before the comma and does not start with a digit, so it is no record.
  const Case cases[] = {
      {"2022.3.20f1 , installed at /x/y", "2022.3.20f1", "/x/y"},
      {"  2022.3.20f1  ", "2022.3.20f1", std::nullopt},
      {"2022.3.20f1, x64", "2022.3.20f1", std::nullopt},
      {"6000.0.1f1 installed at /z", "6000.0.1f1", "/z"},
      {"2022.3.2f1, installed at", "2022.3.2f1", ""},
      {"Installed editors:", std::nullopt, std::nullopt},
      {", x64", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = parse_editor_output(c.line);
    ASSERT_EQ(e.has_value(), c.version.has_value());
    if (!e) continue;
    EXPECT_EQ(e->version, *c.version);
    EXPECT_EQ(e->location, c.location);
  }
  EditorInfo bare;
  bare.version = "1";
  EXPECT_EQ(bare.to_json().dump(), R"({"version":"1"})");
  EXPECT_EQ(bare.row()[1], "\xE2\x80\x94");
}

TEST(UnityHubRegistry, MergesBothFilesOfBothPlaces) {
  Tree t;
  test_support::ScopedEnv env;
  env.set("HOME", t.root.string());
  const std::string a = t.project("work/a", "6000.0.1f1");
  // The null version sends the lookup to the project's own file, giving 6000.0.1f1. `/gone` has
  // neither a version nor a folder and becomes `unknown`.
  t.write(
      "Library/Application Support/UnityHub/projects-v1.json",
      R"({"data":{")" + a +
          R"(":{"version":null},"/gone":{},"/same":{"version":"1"},"/same":{"version":"2"},"/empty":{"version":""}}})");
  t.write(".config/UnityHub/projects-v1.json", R"({"data":{")" + a + R"(":{"version":"2022.1.1f1"}}})");
  t.write("Library/Application Support/UnityHub/secondaryConfig.json",
          R"({"recentlyUsedProjects":[")" + a + R"(",")" + a + R"(/","/recent","/recent"]})");
  t.write(".config/UnityHub/secondaryConfig.json", R"({"recentlyUsedProjects":["/recent","/other"]})");
  const auto got = read_hub_registry();
  std::map<std::string, std::vector<std::string>> versions;
  // Collects every version seen for a path, so duplicates show up as longer lists instead of
  // overwriting each other.
  for (const auto& p : got) versions[p.path].push_back(p.editor_version);
  EXPECT_EQ(versions[a], (std::vector<std::string>{"6000.0.1f1", "2022.1.1f1"}));  // listed twice
  EXPECT_EQ(versions["/gone"], (std::vector<std::string>{"unknown"}));
  EXPECT_EQ(versions["/same"], (std::vector<std::string>{"2"}));  // the later member wins
  EXPECT_EQ(versions["/empty"], (std::vector<std::string>{""}));
  EXPECT_EQ(versions[a + "/"], (std::vector<std::string>{"6000.0.1f1"}));  // not byte-equal: kept
  EXPECT_EQ(versions["/recent"].size(), 2u);  // repeated inside one array, dropped in the second file
  EXPECT_EQ(versions["/other"].size(), 1u);
  // Four from the first file, one from the second, three from the third (the path with the slash
  // and `/recent` twice) and one from the fourth.
  EXPECT_EQ(got.size(), 9u);
}

TEST(UnityHubRegistry, ABadFileIsSkippedAlone) {
  Tree t;
  test_support::ScopedEnv env;
  env.set("HOME", t.root.string());
  // In turn: `data` is not a map, `data` is repeated, the top level is not an object, a version is
  // a number, and the JSON is cut short.
  const std::string cases[] = {R"({"data":"x"})", R"({"data":{},"data":{}})", R"("just text")",
                               R"({"data":{"/p":{"version":3}}})", "{"};
  t.write(".config/UnityHub/secondaryConfig.json", R"({"recentlyUsedProjects":["/ok"]})");
  for (const std::string& bad : cases) {
    SCOPED_TRACE(bad);
    t.write("Library/Application Support/UnityHub/projects-v1.json", bad);
    EXPECT_EQ(paths(read_hub_registry()), (std::vector<std::string>{"/ok"}));
  }
  // An object without `data` is valid and merely adds no projects.
  t.write("Library/Application Support/UnityHub/projects-v1.json", R"({"other":1})");
  EXPECT_EQ(paths(read_hub_registry()), (std::vector<std::string>{"/ok"}));
  t.write(".config/UnityHub/secondaryConfig.json", R"({"recentlyUsedProjects":"/ok"})");
  EXPECT_TRUE(read_hub_registry().empty());
}

TEST(UnityScan, WalksToTheDepthAndSkipsTheUsualFolders) {
  Tree t;
  t.project("one/two/three");         // depth 3
  t.project("one/two/three/four/x");  // inside a project: never searched
  t.project("a/b/c/d");               // depth 4
  t.project(".git/p");
  t.project("Library/p");
  t.project("node_modules/p");
  t.project("library/p");
  t.project("Node_Modules/p");
  fs::create_directories(t.root / "half/Assets");  // no version file: searched further
  t.project("half/inner");
  std::vector<ProjectListInfo> found;
  scan_recursive(t.root, 3, 0, found);
  sort_projects(found);
  const std::string r = t.root.string();
  // Byte order puts `N` before `h`, `l` and `o`.
  EXPECT_EQ(paths(found), (std::vector<std::string>{r + "/Node_Modules/p", r + "/half/inner", r + "/library/p",
                                                    r + "/one/two/three"}));
  found.clear();
  // The starting folder is itself tested, so a project given as the root is found even at depth 0.
  scan_recursive(t.root / "one/two/three", 0, 0, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].editor_version, "2022.3.1f1");
  found.clear();
  // A folder that cannot be opened adds nothing and raises no error.
  scan_recursive(t.root / "missing", 3, 0, found);
  EXPECT_TRUE(found.empty());
}

TEST(UnityProjectOrder, RunningFirstThenBytes) {
  std::vector<ProjectListInfo> v(5);
  const std::pair<const char*, bool> items[] = {
      {"/b", true}, {"/a", false}, {"/c", true}, {"/a/b", false}, {"/a/B", false}};
  for (size_t i = 0; i < v.size(); ++i) {
    v[i].path = items[i].first;
    v[i].running = items[i].second;
  }
  sort_projects(v);
  // Both running projects lead although `/a` is smaller. `/a` then precedes the longer paths that
  // begin with it.
  EXPECT_EQ(paths(v), (std::vector<std::string>{"/b", "/c", "/a", "/a/B", "/a/b"}));
  EXPECT_EQ(v[0].row()[2], "\xE2\x9C\x93");
  EXPECT_EQ(v[2].plain_row(), "/a\tunknown\tfalse");
}

TEST(UnityProjectOrder, RunningMatchesThroughLinks) {
  Tree t;
  const std::string real = t.project("real");
  fs::create_symlink(real, t.root / "link");
  // The list holds resolved paths, as is_project_running expects. The temporary folder may itself
  // be reached through a link, so the plain path would not do.
  const std::vector<fs::path> running{fs::canonical(real)};
  EXPECT_TRUE(is_project_running((t.root / "link").string(), running));
  EXPECT_TRUE(is_project_running(real + "//./", running));
  EXPECT_FALSE(is_project_running("/elsewhere", running));
  EXPECT_FALSE(is_project_running(real, {}));
}

}  // namespace
}  // namespace qlix_lib::commands::unity
