/*
 * Checks the Unity integration from the outside: which strings count as editor versions, how
 * project and editor files are looked up, how a hub run reports failure, and how process listings
 * become project paths. The tests that need files build them in a fresh temporary folder and point
 * environment variables at it, so lookups land there instead of in the user's home. Shell scripts
 * stand in for the hub. Several tests change the same folder step by step, so the order of their
 * statements matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/unity/unity.h"
#include "test_support/scoped_env.h"

namespace qlix_lib::core::unity {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qlix-unity-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, hence the mutable buffer; path_ is taken
    // from it only on success.
    if (::mkdtemp(t.data()) != nullptr) path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    // With the error_code overload a failed removal is reported in ec, not thrown; an exception
    // leaving a destructor would end the test program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates missing parent folders, replaces a file that already exists and returns the full path.
  // Callers pass 0755 for files that must be executable.
  fs::path write(const std::string& rel, const std::string& text, fs::perms mode = fs::perms(0644)) const {
    const fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. That
    // matters for the scripts, as Linux refuses to execute a file still open for writing.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
    return p;
  }

 private:
  fs::path path_;
};

TEST(UnityVersions, OnlyTheEditorVersionShapeQualifies) {
  const std::pair<std::string, bool> cases[] = {
      {"2022.3.10f1", true},
      {"6000.0.23f1", true},
      {"2021.3.1b12", true},
      {"2022.3", false},
      {"2022.3.10", false},
      {"Editor", false},
      {"20223f1", false},
      {"2022.3.10f1c1", false},
      {"..", false},
      {"../../bin", false},
      {"2022.3.10ff1", false},
      {"f2022.3.10f1", false},
      {"1.2f3", false},                         // five bytes
      {std::string(26, '1') + ".1f11", false},  // 31 bytes
      {std::string(25, '1') + ".1f11", true},   // 30 bytes
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_editor_version(text), ok) << text;
  EXPECT_EQ(extract_version_from_exe_path("/Applications/Unity/Hub/Editor/2022.3.10f1/Unity.app/Contents/MacOS/Unity"),
            "2022.3.10f1");
  // Both folders have the version shape; the one nearer the root wins.
  EXPECT_EQ(extract_version_from_exe_path("/opt/6000.0.1f1/2022.3.1f1/Unity"), "6000.0.1f1");
  EXPECT_EQ(extract_version_from_exe_path("/usr/bin/Unity"), std::nullopt);
}

TEST(UnityProjectVersion, TheFirstKeyLineWithAValueCounts) {
  // The colon belongs to the key, so m_EditorVersionWithRevision does not match. A key with a
  // blank value is passed over for the next one, and surrounding blanks and the carriage return
  // are trimmed.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"m_EditorVersion: 2022.3.10f1\r\nm_EditorVersionWithRevision: 2022.3.10f1 (ff3792e53c62)\r\n", "2022.3.10f1"},
      {"m_EditorVersion:   \nm_EditorVersion: 6000.0.1f1\n", "6000.0.1f1"},
      {"m_EditorVersionWithRevision: 2022.3.10f1 (x)\n", std::nullopt},
      {"  m_EditorVersion:2021.1.1f1  ", "2021.1.1f1"},
      {"M_EditorVersion: 1\nm_Editor Version: 2\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_project_version_text(text), want) << text;
}

TEST(UnityProjectVersion, FileErrorsAreTheirOwnKinds) {
  TempDir t;
  EXPECT_EQ(read_project_version(t.path()).error().kind(), UnityError::Kind::ProjectVersionNotFound);
  // The byte 0xff cannot occur in UTF-8, so the file exists but counts as unreadable text: Io, not
  // ProjectVersionNotFound.
  t.write("ProjectSettings/ProjectVersion.txt", "m_EditorVersion: \xff\n");
  EXPECT_EQ(read_project_version(t.path()).error().kind(), UnityError::Kind::Io);
  t.write("ProjectSettings/ProjectVersion.txt", "nothing here\n");
  auto e = read_project_version(t.path()).error();
  EXPECT_EQ(e.message(), "Could not parse editor version from " + t.path().string() +
                             "/ProjectSettings/ProjectVersion.txt\nExpected a line matching `m_EditorVersion: "
                             "<version>` but none was found.");
  // The name exists but is a regular file, which must not pass for the project's folder.
  t.write("Assets", "a file, not a folder");
  EXPECT_EQ(validate_project(t.path()).error().kind(), UnityError::Kind::NotAUnityProject);
}

TEST(UnityEditors, EditorsJsonLocationsAreTriedInOrder) {
  TempDir t;
  test_support::ScopedEnv env;
  // Both the default editor folder and .config/UnityHub/editors.json are found through HOME.
  env.set("HOME", t.path().string());
  const fs::path second = t.path() / "second";
  t.write("second/Editor/Unity", "", fs::perms(0755));
  // A location may be a list or a plain string. For 2022.3.1f1, "first" holds no editor and 7 is
  // not a string, so both are skipped and "second" is used. An empty list leaves nothing to try.
  t.write(".config/UnityHub/editors.json", R"({"2022.3.1f1":{"location":[")" + (t.path() / "first").string() +
                                               R"(",7,")" + second.string() + R"("]},"2022.3.2f1":{"location":")" +
                                               second.string() + R"("},"2022.3.3f1":{"location":[]}})");
  auto hit = resolve_editor_path("2022.3.1f1", HostPlatform::Linux);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, second / "Editor/Unity");
  EXPECT_TRUE(resolve_editor_path("2022.3.2f1", HostPlatform::Linux));
  auto missing = resolve_editor_path("2022.3.3f1", HostPlatform::Linux);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Unity editor version 2022.3.3f1 is not installed.\nExpected path: " +
                (t.path() / "Unity/Hub/Editor/2022.3.3f1/Editor/Unity").string() +
                "\nInstall it via Unity Hub or run `qlix unity editors install 2022.3.3f1`.");
  // A version that would climb out of the editors' folder is never looked up.
  t.write("Unity/Hub/x/Editor/Unity", "", fs::perms(0755));
  EXPECT_EQ(resolve_editor_path("../x", HostPlatform::Linux).error().kind(), UnityError::Kind::EditorNotInstalled);
  // The top level is now an array instead of an object. The version that resolved above must fail
  // without an exception, and no earlier answer may be reused.
  t.write(".config/UnityHub/editors.json", R"([{"2022.3.1f1":{}}])");
  EXPECT_FALSE(resolve_editor_path("2022.3.1f1", HostPlatform::Linux));
}

TEST(UnityHub, SearchOrderAndHeadlessFailures) {
  TempDir t;
  test_support::ScopedEnv env;
  env.set("QLIX_CONFIG_DIR", (t.path() / "config").string());
  env.set("UNITY_HUB_PATH", t.path().string());  // a folder exists, so it is taken
  EXPECT_EQ(*find_hub_binary(HostPlatform::Linux), t.path());
  env.set("UNITY_HUB_PATH", (t.path() / "missing").string());
  // The system location is tried before the manifest, so this and the manifest check below need a
  // machine with no hub at /opt/unityhub/unityhub.
  EXPECT_EQ(find_hub_binary(HostPlatform::Linux).error().kind(), UnityError::Kind::HubNotFound);
  const fs::path hub = t.write("hub/Unity Hub", "#!/bin/sh\necho \"$@\"\necho listed-on-stdout\nexit 3\n",
                               fs::perms(0755));
  // The manifest names the folder, and the result is the "Unity Hub" executable inside it.
  // UNITY_HUB_PATH still points to a missing file, so the search moves past it.
  t.write("config/tools/manifest.json",
          R"({"tools":{"unity-hub":{"alias":"unity-hub","display_name":"Unity Hub","version":"3","install_path":")" +
              (t.path() / "hub").string() + R"(","installed_at":"2026-01-01T00:00:00Z"}}})");
  ASSERT_EQ(*find_hub_binary(HostPlatform::Linux), hub);

  // The script writes nothing to stderr, so the message falls back to stdout, whose first line
  // shows the arguments the hub received.
  auto failed = UnityOperations(hub).run_headless({"editors", "--installed"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Unity Hub command failed (exit code 3): -- --headless editors --installed\nlisted-on-stdout\n");
  // The shell kills itself with SIGKILL, so there is no exit code to report; as stderr has text,
  // that is what the message carries.
  const fs::path killed = t.write("killed", "#!/bin/sh\necho oops >&2\nkill -9 $$\n", fs::perms(0755));
  EXPECT_EQ(UnityOperations(killed).run_headless({}).error().message(),
            "Unity Hub command failed (exit code unknown): oops\n");
  EXPECT_EQ(UnityOperations(t.path() / "nope").run_headless({}).error().kind(), UnityError::Kind::Spawn);
}

TEST(UnityProcesses, PsLinesBecomeArguments) {
  // ps prints arguments without quoting, so "/home/me/My Game" has to survive as one argument up
  // to the next dash. Lines with a bad id or no command are dropped, leaving 101, 102 and 106.
  const auto table = parse_ps_output(
      "  101 /opt/Unity/2022.3.1f1/Editor/Unity -projectPath /home/me/My Game -logFile\n"
      "+102 Unity -projectpath \"/p\" -batchMode\n"
      "x103 bad id\n"
      "104\n"
      "105    \n"
      "106 Unity -projectPath /a -b c\n"
      "106 Unity again\n");
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at(101), (std::vector<std::string>{"/opt/Unity/2022.3.1f1/Editor/Unity", "-projectPath",
                                                     "/home/me/My Game", "-logFile"}));
  // Case and quotes are kept at this stage; project_path_from_args deals with both.
  EXPECT_EQ(table.at(102), (std::vector<std::string>{"Unity", "-projectpath", "\"/p\"", "-batchMode"}));
  EXPECT_EQ(table.at(106), (std::vector<std::string>{"Unity again"}));  // a later line replaces an earlier one
}

TEST(UnityProcesses, ProjectArgumentInAnyCaseJoinedAndUnquoted) {
  using Args = std::vector<std::string>;
  // Pieces after the flag are joined with single spaces until the next argument starting with a
  // dash, and empty pieces are dropped: "/my, an empty string and game" give /my game once
  // unquoted. The flag must match as a whole, so -projectPathX does not count.
  const std::pair<Args, std::optional<fs::path>> cases[] = {
      {{"Unity", "-projectPath", "/p"}, fs::path("/p")},
      {{"Unity", "-PROJECTPATH", "\"/my", "", "game\"", "-logFile", "x"}, fs::path("/my game")},
      {{"Unity", "-projectPath", "-logFile"}, std::nullopt},
      {{"Unity", "-projectPathX", "/p"}, std::nullopt},
      {{"Unity"}, std::nullopt},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(project_path_from_args(args), want) << args.size();
}

}  // namespace
}  // namespace qlix_lib::core::unity
