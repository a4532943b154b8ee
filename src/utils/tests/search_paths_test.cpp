/*
 * Checks which adb locations are listed for each platform and which paths count as executable. The
 * listing tests set or unset environment variables first and then compare the returned paths, so
 * no adb has to be installed. The executable test builds real files, links and a directory inside
 * a temporary folder that is removed when the test ends.
 */
#include "utils/search_paths.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/scoped_env.h"

namespace qlix_lib::utils::platform {
namespace {

namespace fs = std::filesystem;
using qlix_lib::test_support::ScopedEnv;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qlix-search-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so the pattern must be a writable
    // string; path_ keeps its own copy of the result.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // With the error_code overload a failed removal is not thrown out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(SearchPathsTest, ListsTheWellKnownLocationsOfEachPlatform) {
  ScopedEnv env;
  env.set("HOME", "/home/tester");
  env.set("LOCALAPPDATA", "C:\\Users\\t\\AppData\\Local");
  env.set("PROGRAMFILES", "C:\\Program Files");

  // Vectors compare element by element, so the order of the locations is checked as well as their
  // presence.
  EXPECT_EQ(adb_search_paths(Platform::Linux), (std::vector<fs::path>{"/usr/bin/adb", "/usr/local/bin/adb",
                                                                      "/home/tester/Android/Sdk/platform-tools/adb"}));
  EXPECT_EQ(adb_search_paths(Platform::MacOS),
            (std::vector<fs::path>{"/usr/local/bin/adb", "/home/tester/Library/Android/sdk/platform-tools/adb",
                                   "/opt/homebrew/bin/adb"}));
  // Values are used as they are, the suffix brings its own backslash.
  EXPECT_EQ(adb_search_paths(Platform::Windows),
            (std::vector<fs::path>{"C:\\Users\\t\\AppData\\Local\\Android\\Sdk\\platform-tools\\adb.exe",
                                   "C:\\Program Files\\Android\\android-sdk\\platform-tools\\adb.exe"}));
}

TEST(SearchPathsTest, WindowsListHasOneEntryPerSetVariable) {
  struct Case {
    std::optional<std::string> local, programs;
    size_t want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0},
      {"L", std::nullopt, 1},
      {std::nullopt, "P", 1},
      {"", "", 2},  // empty values still count as set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.local) + " " + ::testing::PrintToString(c.programs));
    ScopedEnv env;
    // A variable that a case leaves out is unset explicitly, otherwise a value inherited from the
    // caller's environment would add an entry.
    c.local ? env.set("LOCALAPPDATA", *c.local) : env.unset("LOCALAPPDATA");
    c.programs ? env.set("PROGRAMFILES", *c.programs) : env.unset("PROGRAMFILES");
    std::vector<fs::path> got = adb_search_paths(Platform::Windows);
    EXPECT_EQ(got.size(), c.want);
    // The LOCALAPPDATA entry comes first when both are set; "L" gives
    // "L\Android\Sdk\platform-tools\adb.exe". A failed size check does not end the test, hence the
    // guard before got[0].
    if (c.local && !got.empty()) {
      EXPECT_EQ(got[0], *c.local + "\\Android\\Sdk\\platform-tools\\adb.exe");
    }
  }
}

TEST(SearchPathsTest, IsExecutableLooksAtTheExecuteBitsOfTheTarget) {
  TempDir dir;
  auto make = [&](const char* name, mode_t mode) {
    fs::path p = dir.path() / name;
    // The temporary stream is closed at the end of this statement; the chmod then sets the exact
    // mode, whatever the umask.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  };
  const fs::path plain = make("plain", 0644);
  // Each of these modes grants execute to one class only: 0645 to others, 0654 to group, 0744 to
  // the owner. Any single bit is enough.
  const fs::path others = make("others", 0645);
  const fs::path group = make("group", 0654);
  const fs::path owner = make("owner", 0744);
  fs::create_symlink(owner, dir.path() / "link-to-exec");
  fs::create_symlink(plain, dir.path() / "link-to-plain");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  fs::create_directory(dir.path() / "subdir");
  ::chmod((dir.path() / "subdir").c_str(), 0755);

  struct Case {
    fs::path path;
    bool want;
  };
  const Case cases[] = {
      {plain, false},
      {others, true},
      {group, true},
      {owner, true},
      {dir.path() / "link-to-exec", true},
      {dir.path() / "link-to-plain", false},
      {dir.path() / "dangling", false},
      {dir.path() / "missing", false},
      {dir.path() / "subdir", true},  // the file type is not examined here
      {fs::path(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_executable(c.path), c.want);
  }
}

}  // namespace
}  // namespace qlix_lib::utils::platform
