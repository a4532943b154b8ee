// App operations: the readers of package-manager and activity-manager text,
// the error conversions, and the operations against the headset stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adb/cli_backend.h"
#include "adb/tests/adb_test_support.h"
#include "core/app.h"
#include "core/tests/operations_support.h"
#include "core/tool_errors.h"

namespace qlix_lib::core::app {
namespace {

using testsupport::StandinSuite;
using Names = std::vector<std::string>;

// Keeps the order of the listing, so comparing the result with an expected list checks the sorting
// as well as the contents.
Names names(const std::vector<AppInfo>& apps) {
  Names out;
  for (const AppInfo& a : apps) out.push_back(a.package);
  return out;
}

// ---- readers ----------------------------------------------------------------

TEST(AppOpsParse, PackageListing) {
  // `name` is printed as the trace of a failing row, and a `filter` of none means that no package
  // is dropped.
  struct Case {
    const char* name;
    const char* output;
    std::optional<std::string> filter;
    Names want;
  };
  // Only lines that start with "package:" in their first column count, which is why the indented
  // one is lost. The carriage return of a CRLF ending goes, but a blank before the line feed
  // belongs to the name: "package:com.a \n" gives "com.a ". The sort compares bytes, so
  // "com.Example.Upper" comes before "com.example.game" as 'E' is less than 'e'.
  const Case cases[] = {
      {"CRLF lines, sorted bytewise (upper case first)",
       "package:com.example.game\r\npackage:com.Example.Upper\r\npackage:android\r\n",
       std::nullopt,
       {"android", "com.Example.Upper", "com.example.game"}},
      {"a trailing blank stays, a bare prefix is an empty name",
       "package:com.a \npackage:\n",
       std::nullopt,
       {"", "com.a "}},
      {"other lines are skipped",
       "WARNING: linker: unused DT entry\n  package:indented\npackage:com.b\n",
       std::nullopt,
       {"com.b"}},
      {"the filter is a case-sensitive substring",
       "package:com.ambrel.home\npackage:com.Ambrel.x\npackage:android\n",
       std::string("ambrel"),
       {"com.ambrel.home"}},
      {"a last line without a line feed", "package:com.z\npackage:com.y", std::nullopt, {"com.y", "com.z"}},
      {"empty", "", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto apps = parse_package_list(c.output, true, c.filter);
    // The second argument is the caller's word on whether this is a system listing. The text
    // itself does not say it, so the reader copies the flag into each entry.
    EXPECT_EQ(names(apps), c.want);
    for (const AppInfo& a : apps) {
      EXPECT_TRUE(a.is_system);
      // A listing carries names alone, so the other details must stay unset and not turn into
      // empty strings.
      EXPECT_FALSE(a.version_name || a.version_code || a.install_path);
    }
  }
  EXPECT_FALSE(parse_package_list("package:x\n", false, std::nullopt).front().is_system);
}

// Fields end in different places. versionCode stops at the first blank, so "231 minSdk=29" gives
// "231", while versionName runs to the end of the line and keeps "2.3.1 beta". Of the two codePath
// lines the later one wins. The CRLF endings must not leave a carriage return on any value.
TEST(AppOpsParse, PackageDump) {
  constexpr const char* kDump =
      "Packages:\r\n"
      "  Package [com.example.game] (a1b2c3d):\r\n"
      "    userId=10123\r\n"
      "    codePath=/data/app/~~old/com.example.game-1\r\n"
      "    codePath=/data/app/~~x1/com.example.game-2\r\n"
      "    dataDir=/data/user/0/com.example.game\r\n"
      "    versionCode=231 minSdk=29 targetSdk=32\r\n"
      "    versionName=2.3.1 beta\r\n"
      "    pkgFlags=[ SYSTEM HAS_CODE ALLOW_CLEAR_USER_DATA ]\r\n"
      "    firstInstallTime=2024-03-01 09:15:00\r\n"
      "    lastUpdateTime=2024-04-02 10:20:30\r\n";
  AppDetails d = parse_app_details("com.example.game", kDump);
  EXPECT_EQ(d.package, "com.example.game");
  EXPECT_EQ(d.uid, "10123");
  EXPECT_EQ(d.install_path, "/data/app/~~x1/com.example.game-2");
  EXPECT_EQ(d.data_dir, "/data/user/0/com.example.game");
  EXPECT_EQ(d.version_code, "231");
  EXPECT_EQ(d.version_name, "2.3.1 beta");
  EXPECT_TRUE(d.is_system);
  EXPECT_EQ(d.first_install_time, "2024-03-01 09:15:00");
  EXPECT_EQ(d.last_update_time, "2024-04-02 10:20:30");

  // Small dumps for the edges of single fields. Only the version code and the system flag vary, so
  // only those two are held in a row.
  struct Case {
    const char* name;
    const char* dump;
    std::optional<std::string> version_code;
    bool is_system;
  };
  // An empty "versionCode=" is a value that is present and empty, which differs from a dump
  // without the field. SYSTEM counts only in the pkgFlags line, not in one that begins with
  // "flags=". A dump cut after "minSdk=2" still yields the code "12", as the blank that ends it
  // has arrived.
  const Case cases[] = {
      {"no fields at all", "Packages:\n", std::nullopt, false},
      {"an empty version code", "versionCode=\n", "", false},
      {"flags without SYSTEM", "pkgFlags=[ HAS_CODE ]\n", std::nullopt, false},
      {"SYSTEM outside the flags line", "flags=[ SYSTEM ]\n", std::nullopt, false},
      {"truncated dump", "    versionCode=12 minSdk=2", "12", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppDetails got = parse_app_details("p", c.dump);
    EXPECT_EQ(got.version_code, c.version_code);
    EXPECT_EQ(got.is_system, c.is_system);
    // None of these dumps holds a codePath line, so an install path here would have been made up.
    EXPECT_FALSE(got.install_path.has_value());
  }
}

// An updated system app is listed twice: the installed copy under
// "Packages:" and the factory copy after it under "Hidden system packages:".
// Only the installed entry is read; within it a later line still wins.
TEST(AppOpsParse, PackageDumpOfAnUpdatedSystemApp) {
  // Each field of the hidden entry differs from the installed one (uid 10124 against 10123,
  // version 100 against 231), so a value taken from the wrong section shows. The versionName under
  // "Queries:" does the same for a reader that runs on past the package sections, and the two
  // versionName lines of the installed entry check that the later one wins inside it.
  constexpr const char* kDump =
      "Activity Resolver Table:\n"
      "  Non-Data Actions:\n"
      "      1a2b com.example.game/.Main filter 3c4d\n"
      "\n"
      "Packages:\n"
      "  Package [com.example.game] (a1b2c3d):\n"
      "    userId=10123\n"
      "    codePath=/data/app/~~x==/com.example.game-y==\n"
      "    dataDir=/data/user/0/com.example.game\n"
      "    versionCode=231 minSdk=29 targetSdk=32\n"
      "    versionName=2.3.0\n"
      "    versionName=2.3.1\n"
      "    pkgFlags=[ SYSTEM HAS_CODE UPDATED_SYSTEM_APP ]\n"
      "    firstInstallTime=2024-03-01 09:15:00\n"
      "    lastUpdateTime=2024-04-02 10:20:30\n"
      "    User 0: ceDataInode=1 installed=true\n"
      "\n"
      "Hidden system packages:\n"
      "  Package [com.example.game] (e4f5a6b):\n"
      "    userId=10124\n"
      "    codePath=/system/app/Game\n"
      "    dataDir=/data/user/0/com.example.game.factory\n"
      "    versionCode=100 minSdk=29 targetSdk=32\n"
      "    versionName=1.0.0\n"
      "    pkgFlags=[ SYSTEM HAS_CODE ]\n"
      "    firstInstallTime=2008-12-31 16:00:00\n"
      "    lastUpdateTime=2008-12-31 16:00:00\n"
      "\n"
      "Queries:\n"
      "  versionName=9.9.9\n";
  AppDetails d = parse_app_details("com.example.game", kDump);
  EXPECT_EQ(d.uid, "10123");
  EXPECT_EQ(d.install_path, "/data/app/~~x==/com.example.game-y==");
  EXPECT_EQ(d.data_dir, "/data/user/0/com.example.game");
  EXPECT_EQ(d.version_code, "231");
  EXPECT_EQ(d.version_name, "2.3.1");
  EXPECT_TRUE(d.is_system);
  EXPECT_EQ(d.first_install_time, "2024-03-01 09:15:00");
  EXPECT_EQ(d.last_update_time, "2024-04-02 10:20:30");

  // A package listed only among the hidden ones (its update removed from
  // the list) is read from there.
  AppDetails hidden = parse_app_details("com.example.game",
                                        "Hidden system packages:\n"
                                        "  Package [com.example.game] (e4f5a6b):\n"
                                        "    versionName=1.0.0\n");
  EXPECT_EQ(hidden.version_name, "1.0.0");
}

TEST(AppOpsParse, PackagePaths) {
  // A split app has several files, and the paths come back in the order the device printed them,
  // without prefix or carriage return.
  EXPECT_EQ(parse_app_paths("package:/data/app/a/base.apk\r\npackage:/data/app/a/split_config.arm64_v8a.apk\r\n"),
            (Names{"/data/app/a/base.apk", "/data/app/a/split_config.arm64_v8a.apk"}));
  EXPECT_TRUE(parse_app_paths("Error: something\n").empty());
}

// The text is read word by word, and the first word with exactly one slash and no braces names the
// activity. In "ActivityRecord{7c8d9e u0 com.example.game/.UnityPlayerActivity t12}" that is the
// third word of the record. An activity that begins with a dot is completed with its package.
TEST(AppOpsParse, ResumedActivity) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // "a.b/c/d" has three parts and is passed over, so "com.y/.Z" after it is the answer. The search
  // also goes on over line ends: "mFocusedApp=null" yields nothing and the next line is tried.
  const Case cases[] = {
      {"record marker, user, dotted activity, task",
       "  mResumedActivity: ActivityRecord{7c8d9e u0 com.example.game/.UnityPlayerActivity t12}\r\n",
       std::pair{"com.example.game", "com.example.game.UnityPlayerActivity"}},
      {"a full activity name stays",
       "ResumedActivity: ActivityRecord{1 u0 com.ambrel.home/com.ambrel.home.HomeActivity t3}",
       std::pair{"com.ambrel.home", "com.ambrel.home.HomeActivity"}},
      {"a word in braces is never taken", "{com.x/.Main} u0", std::nullopt},
      {"three parts are skipped for the next word", "a.b/c/d com.y/.Z", std::pair{"com.y", "com.y.Z"}},
      {"a later line", "mFocusedApp=null\n  mFocusedActivity: ActivityRecord{2 u0 com.t/.A t1}\n",
       std::pair{"com.t", "com.t.A"}},
      {"no slash", "mResumedActivity: null", std::nullopt},
      {"blank", " \r\n\t", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_resumed_activity(c.text);
    // Where nothing is expected the row ends here, since the checks below read through both
    // optionals.
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->package, c.want->first);
    EXPECT_EQ(got->activity, c.want->second);
    // The message is built from the completed activity name, not from the short form the device
    // printed.
    EXPECT_EQ(got->message, "Foreground: " + c.want->first + "/" + c.want->second);
  }
}

// Here the component is what follows the last blank of the mCurrentFocus line, with the closing
// braces taken off. Unlike parse_resumed_activity, this reader leaves a dotted activity as it is:
// "com.x/.Main}}" gives ".Main" and not "com.x.Main".
TEST(AppOpsParse, WindowFocus) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Without a blank, as in "mCurrentFocus=null", there is no last word to take. "StatusBar}" is a
  // last word but has no slash, since a system window need not belong to an activity, and that is
  // no answer either.
  const Case cases[] = {
      {"focus line with a closing brace",
       "  mCurrentFocus=Window{1f2e3d4 u0 com.ambrel.home/com.ambrel.home.HomeActivity}\r\n",
       std::pair{"com.ambrel.home", "com.ambrel.home.HomeActivity"}},
      {"a dotted activity is not prefixed", "mCurrentFocus=Window{1 u0 com.x/.Main}}", std::pair{"com.x", ".Main"}},
      {"no blank in the line", "mCurrentFocus=null", std::nullopt},
      {"no slash after the last blank", "mCurrentFocus=Window{1 u0 StatusBar}", std::nullopt},
      {"blank", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_window_focus(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->package, c.want->first);
    EXPECT_EQ(got->activity, c.want->second);
  }
}

// The strings are compared whole, so they fix the order of the members too. AppInfo and AppDetails
// leave out a field that is not known, whereas ForegroundAppResult writes it as null, so that a
// reader of that report finds both members in it.
TEST(AppOpsParse, JsonShapes) {
  AppInfo info{"com.a", std::nullopt, "7", std::nullopt, false};
  EXPECT_EQ(info.to_json().dump(), R"({"package":"com.a","version_code":"7","is_system":false})");
  AppDetails d;
  d.package = "com.a";
  d.version_name = "1.0";
  d.is_system = true;
  d.uid = "10001";
  EXPECT_EQ(d.to_json().dump(), R"({"package":"com.a","version_name":"1.0","is_system":true,"uid":"10001"})");
  ForegroundAppResult none{std::nullopt, std::nullopt, std::string(kForegroundUnknown)};
  EXPECT_EQ(none.to_json().dump(),
            R"({"package":null,"activity":null,"message":"Could not determine foreground app"})");
}

TEST(AppOpsErrors, MessagesAndToolErrors) {
  using K = qlix_tool_runtime::ToolError::Kind;
  // `message` is the AppError's own text and `tool_message` the text after conversion. A null
  // `message` skips the first check, as in the rows that wrap an AdbError.
  struct Case {
    AppError error;
    const char* message;
    K tool_kind;
    const char* tool_message;
  };
  // Only the two "not found" errors become NotFound. A failed install, uninstall, launch, clear or
  // stop becomes AdbError with its text behind "ADB error: ". A wrapped AdbError takes the kind of
  // the error inside it, so no_devices arrives as DeviceNotFound and not as a general adb failure.
  const Case cases[] = {
      {AppError::apk_not_found("x.apk"), "APK file not found: x.apk", K::NotFound,
       "Not found: APK file not found: x.apk"},
      {AppError::package_not_found("com.nope"), "Package not found: com.nope", K::NotFound,
       "Not found: Package not found: com.nope"},
      {AppError::install_failed("INSTALL_FAILED_X"), "Installation failed: INSTALL_FAILED_X", K::AdbError,
       "ADB error: Installation failed: INSTALL_FAILED_X"},
      {AppError::uninstall_failed("d"), "Uninstall failed: d", K::AdbError, "ADB error: Uninstall failed: d"},
      {AppError::launch_failed("d"), "Launch failed: d", K::AdbError, "ADB error: Launch failed: d"},
      {AppError::clear_failed("d"), "Clear data failed: d", K::AdbError, "ADB error: Clear data failed: d"},
      {AppError::stop_failed("d"), "Stop failed: d", K::AdbError, "ADB error: Stop failed: d"},
      {AppError::adb(adb::AdbError::no_devices()), nullptr, K::DeviceNotFound,
       "Device not found: No devices connected"},
      {AppError::adb(adb::AdbError::multiple_devices()), nullptr, K::InvalidArgument,
       "Invalid argument: Multiple devices connected. Please specify a device with --device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    if (c.message) {
      EXPECT_EQ(c.error.message(), c.message);
    }
    auto tool = from_app_error(c.error);
    EXPECT_EQ(tool.kind(), c.tool_kind);
    EXPECT_EQ(tool.message(), c.tool_message);
  }
  // Wrapping keeps both prefixes in the message and the inner error as cause. An error that starts
  // here, such as package_not_found, has no cause.
  const AppError adb_error = AppError::adb(adb::AdbError::command_failed("boom"));
  EXPECT_EQ(adb_error.message(), "ADB error: ADB command failed: boom");
  ASSERT_TRUE(adb_error.cause().has_value());
  EXPECT_FALSE(AppError::package_not_found("p").cause().has_value());
  // A settings failure is neither the device's fault nor the caller's argument, so it is Internal.
  // The expected text is built from the wrapped error, which leaves the wording of SettingsError
  // to its own tests.
  const AppError settings = AppError::settings(config::SettingsError::serialize_failed("x"));
  auto tool = from_app_error(settings);
  EXPECT_EQ(tool.kind(), K::Internal);
  EXPECT_EQ(tool.message(), "Settings error: " + settings.settings_error()->message());
}

// ---- adb arguments, seen by a recording adb -----------------------------------

TEST(AppOpsArgs, InstallAndUninstallVectors) {
  // The recording adb stands in for the program itself, so this test sees the argument vectors
  // exactly as they would reach adb, before any device reads them.
  adb::testsupport::FakeAdb fake;
  AppOperations o(adb::AdbClient{fake.path(), std::make_shared<adb::CliBackend>(fake.path())}, std::nullopt);
  testsupport::TempDir dir;
  // The file name begins with "-" on purpose: in the remote path and in the quoted install line it
  // must stay a file and not become an option.
  testsupport::write_file(dir.path() / "-odd.apk", "apk");
  // The package is copied to the device, installed by the package manager's
  // own line and the copy removed.
  fake.set_copies_succeed();
  fake.set_stdout("Performing Streamed Install\nSuccess\n");
  // The options ask for two flags and leave out the middle one, which is why the install line
  // below holds '-g' and '-d' but no '-r'.
  auto installed = o.install_app(std::string("S1"), (dir.path() / "-odd.apk").string(), {true, false, true});
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  // The device's answer is returned with its last line feed trimmed and its inner lines kept.
  EXPECT_EQ(*installed, "Performing Streamed Install\nSuccess");
  const auto runs = fake.runs();
  // One install is four runs of adb: make the folder, push the file, install it, remove the
  // folder. The sizes are asserted first because the next lines index into the vectors.
  ASSERT_EQ(runs.size(), 4u);
  ASSERT_EQ(runs[0].size(), 4u);
  // The folder name changes from run to run, so it is read back from the mkdir line. It is 53
  // characters long: 21 for "/data/local/tmp/qlix-" and 32 that vary. If that length changes, both
  // places that cut it out must follow, or the comparison of the whole vectors fails.
  const std::string folder = runs[0][3].substr(std::string("mkdir '").size(), 53);
  EXPECT_TRUE(folder.starts_with("/data/local/tmp/qlix-")) << runs[0][3];
  // The serial must be on each of the four runs. If it were missing from one, the copy and the
  // install could go to different headsets or fail when several are attached.
  EXPECT_EQ(runs, (std::vector<Names>{{"-s", "S1", "shell", "mkdir '" + folder + "'"},
                                      {"-s", "S1", "push", (dir.path() / "-odd.apk").string(), folder + "/-odd.apk"},
                                      {"-s", "S1", "shell", "pm install '-g' '-d' '" + folder + "/-odd.apk'"},
                                      {"-s", "S1", "shell", "rm -rf '" + folder + "'"}}));

  // A relative path that begins with "-" is written so that adb cannot take
  // it for an option.
  testsupport::TempDir cwd;
  testsupport::write_file(cwd.path() / "-r", "apk");
  std::error_code ec;
  // The current directory belongs to the whole process. It is put back before the first ASSERT
  // below, because a failing ASSERT leaves the test at once, and later tests would then run inside
  // a temporary directory that is gone.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  auto relative = o.install_app(std::nullopt, "-r", {});
  std::filesystem::current_path(old_cwd, ec);
  ASSERT_TRUE(relative.has_value());
  const auto again = fake.runs();
  // The record goes on from the first install, whose runs hold the places 0 to 3. The second one's
  // mkdir is therefore at 4 and its push at 5.
  ASSERT_GE(again.size(), 6u);
  // Two words, "shell" and the line: without a serial no "-s" is passed.
  ASSERT_EQ(again[4].size(), 2u);
  const std::string second = again[4][1].substr(std::string("mkdir '").size(), 53);
  EXPECT_NE(second, folder);  // a folder for each install
  // The local path is written "./-r". The remote one needs no such care, as it begins with the
  // folder.
  EXPECT_EQ(again[5], (Names{"push", "./-r", second + "/-r"}));

  // Only the package manager's own "Success" line, with status 0, is an
  // install: a failure's words may hold the file's path or name, and
  // "Success" in them proves nothing.
  struct Outcome {
    // No `failure` means that the install must succeed. Otherwise it is the whole message
    // expected, put together from what `output` and `error` deliver on the two streams and the
    // exit `status`.
    const char* output;
    std::optional<std::string> failure;
    const char* error = "";
    int status = 0;
  };
  // A "Failure" line beats a "Success" line before it, and it alone becomes the reason, without
  // the lines around it. When there is no such line, the trimmed output is the reason, and both
  // streams are joined if both speak: "Success" with "killed" and status 137 gives
  // "Success\nkilled". With nothing printed at all, the message falls back to the exit status.
  const Outcome outcomes[] = {
      {"Performing Streamed Install\r\n  Success  \r\n", std::nullopt},
      {"Success\nFailure [INSTALL_FAILED_X]\n", "Installation failed: Failure [INSTALL_FAILED_X]"},
      {"Performing\r\nFailure [INSTALL_FAILED_VERSION_DOWNGRADE: older]\r\nmore INSTALL_FAILED\r\n",
       "Installation failed: Failure [INSTALL_FAILED_VERSION_DOWNGRADE: older]"},
      {"  something else  \n", "Installation failed: something else"},
      // The adb program's sentence names the local path.
      {"Performing Streamed Install\n",
       "Installation failed: adb: failed to install /w/Success/game.apk: Failure "
       "[INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected]",
       "adb: failed to install /w/Success/game.apk: Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected]\n",
       1},
      {"", "Installation failed: Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse MissionSuccess.apk]",
       "Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse MissionSuccess.apk]\n", 1},
      {"Failed to parse /w/MissionSuccess.apk\n", "Installation failed: Failed to parse /w/MissionSuccess.apk"},
      {"Failed to parse /w/MissionSuccess.apk\n", "Installation failed: Failed to parse /w/MissionSuccess.apk", "",
       1},
      {"Success\n", "Installation failed: Success\nkilled", "killed\n", 137},
      {"", "Installation failed: the command exited with status 1 and printed nothing", "", 1},
  };
  for (const Outcome& c : outcomes) {
    SCOPED_TRACE(c.output + std::string(c.error));
    // All three answers are set anew for each row, so nothing of the row before it carries over.
    fake.set_stdout(c.output);
    fake.set_stderr(c.error);
    fake.set_exit(c.status);
    auto r = o.install_app(std::nullopt, (dir.path() / "-odd.apk").string(), {});
    if (c.failure) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.failure);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
  }
  // The last row left status 1 behind. It is cleared so that the cut is the only thing wrong in
  // the next install.
  fake.set_stderr("");
  fake.set_exit(0);
  // A package manager answer cut before its end is no answer: the install
  // names the early end, not what the cut left ("12") as the reason.
  fake.set_cut();
  fake.set_stdout("12");
  auto cut = o.install_app(std::nullopt, (dir.path() / "-odd.apk").string(), {});
  ASSERT_FALSE(cut.has_value());
  // Only a part of the sentence is compared: what matters is that the early end is named.
  EXPECT_NE(cut.error().message().find("may be incomplete"), std::string::npos) << cut.error().message();
  // Takes the fake out of its cut state, which would otherwise spoil the uninstall answers that
  // follow.
  fake.reset();

  fake.set_stdout("Success\n");
  // The last argument asks to keep the app's data and becomes "-k". The package alone is quoted,
  // as it is the caller's text.
  ASSERT_TRUE(o.uninstall_app(std::nullopt, "com.a", true).has_value());
  EXPECT_EQ(fake.args(), (Names{"shell", "pm uninstall -k 'com.a'"}));
  // "Unknown package" counts even behind a "Success" line. Taking the first line for the answer
  // would report the removal of an app that was never there.
  fake.set_stdout("Success\nUnknown package: com.a\n");
  auto unknown = o.uninstall_app(std::nullopt, "com.a", false);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), AppError::Kind::PackageNotFound);
  // A refusal that does not speak of an unknown package stays an uninstall failure and carries the
  // device's line.
  fake.set_stdout("Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
  auto refused = o.uninstall_app(std::nullopt, "com.a", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Uninstall failed: Failure [DELETE_FAILED_INTERNAL_ERROR]");
  // Uninstalled only when the status agrees with the "Success" line.
  fake.set_stdout("Success\n");
  // Status and words disagree, and the message says so, since "Success" as the reason of a failure
  // would tell the user nothing.
  fake.set_exit(1);
  auto contradicted = o.uninstall_app(std::nullopt, "com.a", false);
  ASSERT_FALSE(contradicted.has_value());
  EXPECT_EQ(contradicted.error().message(),
            "Uninstall failed: the package manager printed \"Success\" but ended with status 1");
  fake.set_exit(0);
}

// ---- against the stand-in ---------------------------------------------------

class AppOpsStandin : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({"app.json"}); }
  static void TearDownTestSuite() { stop(); }

  // Goes through AppOperations::make, so the tests also cover finding adb and loading the
  // settings. EXPECT is used because the fatal ASSERT macros return without a value and do not
  // compile in a function that returns one.
  static AppOperations ops() {
    qlix_lib::core::Context fresh_context;
    auto made = AppOperations::make(fresh_context);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    return std::move(*made);
  }
  static std::string last_line() { return device().commands().back(); }
  static void answer(const std::string& command, const std::string& stdout_text, int exit_code = 0,
                     const std::string& stderr_text = "") {
    // A control reply without an "ok" member counts as a failure too, so a reply that was not
    // accepted does not go unnoticed.
    ASSERT_TRUE(device()
                    .control({{"op", "command"},
                              {"command", command},
                              {"stdout", stdout_text},
                              {"stderr", stderr_text},
                              {"exit_code", exit_code}})
                    .value("ok", false));
  }
};

TEST_F(AppOpsStandin, ListsByTypeAndFilter) {
  AppOperations o = ops();  // no stored default: the backend picks the only headset
  auto third = o.list_apps(std::nullopt, AppType::ThirdParty, std::nullopt);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(last_line(), "pm list packages -3");
  EXPECT_EQ(names(*third),
            (Names{"com.Example.Upper", "com.example.game", "com.example.headless", "com.example.tool"}));

  // The filter works on this side: the command sent is still the plain "-s" listing, and the names
  // are sorted out after the answer arrives.
  auto system = o.list_apps(serial(), AppType::System, std::string("ambrel"));
  ASSERT_TRUE(system.has_value()) << system.error().message();
  EXPECT_EQ(last_line(), "pm list packages -s");
  EXPECT_EQ(names(*system), (Names{"com.ambrel.home", "com.ambrel.vrpowermanager", "com.ambrel.zeltcam"}));
  for (const AppInfo& a : *system) EXPECT_TRUE(a.is_system);

  // A full listing does not say which packages belong to the system, so a second command asks for
  // those, and the two answers are put together.
  auto all = o.list_apps(serial(), AppType::All, std::nullopt);
  ASSERT_TRUE(all.has_value());
  const auto lines = device().commands();
  // Guards the index below, which reaches back two commands.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "pm list packages");
  EXPECT_EQ(lines.back(), "pm list packages -s");
  EXPECT_EQ(all->size(), 10u);
  // Regression: the full list marked every package "user"; the system ones
  // are marked from the system list.
  for (const AppInfo& a : *all) {
    SCOPED_TRACE(a.package);
    EXPECT_EQ(a.is_system, a.package == "android" || a.package.rfind("com.ambrel.", 0) == 0 ||
                               a.package.rfind("com.android.", 0) == 0);
  }
}

TEST_F(AppOpsStandin, DetailsAndPaths) {
  AppOperations o = ops();
  auto game = o.get_app_info(serial(), "com.example.game");
  ASSERT_TRUE(game.has_value()) << game.error().message();
  EXPECT_EQ(last_line(), "dumpsys package 'com.example.game'");
  EXPECT_EQ(game->version_name, "2.3.1");
  EXPECT_EQ(game->version_code, "231");
  EXPECT_EQ(game->install_path, "/data/app/com.example.game-1");
  EXPECT_EQ(game->first_install_time, "2024-03-01 09:15:00");
  EXPECT_FALSE(game->is_system);
  auto home = o.get_app_info(serial(), "com.ambrel.home");
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(home->is_system);

  auto missing = o.get_app_info(serial(), "com.nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Package not found: com.nope");

  auto paths = o.get_app_path(serial(), "com.example.game");
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_EQ(*paths, (Names{"/data/app/com.example.game-1/base.apk"}));
  // Status 1 with nothing printed is how `pm path` reports an unknown package. Both halves matter:
  // the next test checks that silence with status 0, or a failing status with words, is not read
  // as "not found".
  answer("pm path 'com.gone'", "", 1);
  auto gone = o.get_app_path(serial(), "com.gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), AppError::Kind::PackageNotFound);
}

// A package manager or activity manager that answers status 0 with its
// refusal is no reading and no success: the device's words, never an empty
// list, default details or "launched".
TEST_F(AppOpsStandin, RefusalsWithStatusZeroAreFailures) {
  AppOperations o = ops();
  // One refusal serves several commands below, so each of them is seen to pass on the same words.
  const std::string down = "Error: Could not access the Package Manager.  Is the system running?";
  // On either stream: the package manager writes it on standard error, and
  // nothing listed with words there was read as an empty list.
  for (bool on_stderr : {false, true}) {
    // Together with the outer loop this makes four cases, two listings on two streams.
    for (const char* line : {"pm list packages -3", "pm list packages -s"}) {
      SCOPED_TRACE(std::string(line) + (on_stderr ? " (standard error)" : ""));
      answer(line, on_stderr ? "" : down + "\n", 0, on_stderr ? down + "\n" : "");
      // The last character of the command picks the type: '3' for third-party apps, 's' for system
      // ones.
      auto listed = o.list_apps(serial(), std::string(line).back() == '3' ? AppType::ThirdParty : AppType::System,
                                std::nullopt);
      ASSERT_FALSE(listed.has_value());
      EXPECT_NE(listed.error().message().find("not a package listing: " + down), std::string::npos)
          << listed.error().message();
    }
  }
  // A package manager that answers nothing to an uninstall says so.
  answer("pm uninstall 'com.example.game'", "");
  // The prepared answer is empty with status 0. An uninstall needs a "Success" line, so silence is
  // a failure here, while the empty listing just below is a valid result.
  auto removed = o.uninstall_app(serial(), "com.example.game", false);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(),
            "Uninstall failed: the package manager gave no answer (pm uninstall printed nothing)");
  // An empty listing stays an empty list.
  answer("pm list packages -3", "");
  auto none = o.list_apps(serial(), AppType::ThirdParty, std::nullopt);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());

  // First the refusal, then nothing at all. Either one read as a dump would give details with no
  // field set, which looks like an installed app about which little is known.
  for (const std::string& said : {down + "\n", std::string()}) {
    SCOPED_TRACE(said);
    answer("dumpsys package 'com.ambrel.home'", said);
    auto info = o.get_app_info(serial(), "com.ambrel.home");
    ASSERT_FALSE(info.has_value());
    EXPECT_NE(info.error().message().find(said.empty() ? "printed nothing" : down), std::string::npos)
        << info.error().message();
  }

  // A path answer with no path: the device's words (either stream), or that
  // it said nothing; never an empty success nor a guessed "not found".
  for (const auto& [out, err] : {std::pair{down + "\n", std::string()}, std::pair{std::string(), down + "\n"},
                                 std::pair{std::string(), std::string()}}) {
    // In the third case both streams are empty and so is this trace; the first two differ only in
    // the stream that carries the words.
    SCOPED_TRACE(out + err);
    answer("pm path 'com.example.game'", out, 0, err);
    auto paths = o.get_app_path(serial(), "com.example.game");
    ASSERT_FALSE(paths.has_value());
    // The status is 0 in all three cases, so the device has not said that the package is missing.
    EXPECT_NE(paths.error().kind(), AppError::Kind::PackageNotFound);
    EXPECT_NE(paths.error().message().find(out.empty() && err.empty() ? "answered nothing" : down),
              std::string::npos)
        << paths.error().message();
  }

  // Without the shell protocol the shell's own words for a pm it cannot
  // run arrive on standard output: they say nothing about the package.
  answer("pm path 'com.example.game'", "/system/bin/sh: pm: inaccessible or not found\n", 127);
  // Status 127 is the shell's own for a command it could not find. Like the status 1 of an unknown
  // package it is not zero, so the words have to decide between the two.
  auto unrun = o.get_app_path(serial(), "com.example.game");
  ASSERT_FALSE(unrun.has_value());
  EXPECT_NE(unrun.error().kind(), AppError::Kind::PackageNotFound);
  EXPECT_NE(unrun.error().message().find("inaccessible or not found"), std::string::npos) << unrun.error().message();

  answer("am start -n 'com.example.tool/.Nope'", "Starting: Intent { cmp=com.example.tool/.Nope }\n", 0,
         "Error type 3\nError: Activity class {com.example.tool/com.example.tool.Nope} does not exist.\n");
  // The status is 0 and standard output looks like a normal start. Only standard error tells that
  // nothing was launched, so both streams have to be read.
  auto launched = o.launch_app(serial(), "com.example.tool", std::string(".Nope"));
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().kind(), AppError::Kind::LaunchFailed);
  EXPECT_NE(launched.error().text().find("does not exist"), std::string::npos) << launched.error().text();
}

TEST_F(AppOpsStandin, EveryCallerValueIsOneQuotedShellWord) {
  AppOperations o = ops();
  // A package text with shell syntax reaches the device as one word: the
  // device's package manager sees the whole text and finds no package.
  auto info = o.get_app_info(serial(), "x'; touch /sdcard/pwned; echo '");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().kind(), AppError::Kind::PackageNotFound);
  // Each single quote of the input becomes '\'' : the quoted word is closed, a literal quote is
  // added and the word is opened again. "x'; touch" is therefore sent as 'x'\''; touch, and the
  // quote that ends the input is followed by the one that closes the word.
  EXPECT_EQ(last_line(), "dumpsys package 'x'\\''; touch /sdcard/pwned; echo '\\'''");
  (void)o.stop_app(serial(), "$(touch /sdcard/pwned2)");
  // Between single quotes the shell expands nothing, so the command substitution stays plain text.
  // The result of the call does not matter here, only the line that was sent.
  EXPECT_EQ(last_line(), "am force-stop '$(touch /sdcard/pwned2)'");
  (void)o.clear_app_data(serial(), "a;b");
  EXPECT_EQ(last_line(), "pm clear 'a;b'");
  EXPECT_FALSE(std::filesystem::exists(device().root() / "sdcard/pwned"));
  EXPECT_FALSE(std::filesystem::exists(device().root() / "sdcard/pwned2"));
}

TEST_F(AppOpsStandin, LaunchStopClear) {
  AppOperations o = ops();
  // The dotted activity is sent as given, and completing it with the package is left to the
  // device.
  ASSERT_TRUE(o.launch_app(serial(), "com.example.game", std::string(".UnityPlayerActivity")).has_value());
  EXPECT_EQ(last_line(), "am start -n 'com.example.game/.UnityPlayerActivity'");
  EXPECT_EQ(device().state({"activities"}).back().value("component", ""), "com.example.game/.UnityPlayerActivity");

  // The intent it echoes holds the caller's names: "Error" in one is no
  // error line.
  ASSERT_TRUE(o.launch_app(serial(), "com.example.game", std::string(".ErrorReportActivity")).has_value());

  // Without an activity there is no component to start. `monkey` limited to the package and the
  // launcher category opens whatever the package offers there, and the final 1 is the number of
  // events it sends.
  ASSERT_TRUE(o.launch_app(serial(), "com.example.tool", std::nullopt).has_value());
  EXPECT_EQ(last_line(), "monkey -p 'com.example.tool' -c android.intent.category.LAUNCHER 1");

  answer("am start -n 'com.example.tool/.Missing'",
         "Starting: Intent { cmp=com.example.tool/.Missing }\nError type 3\nError: Activity class does not exist.\n");
  auto bad = o.launch_app(serial(), "com.example.tool", std::string(".Missing"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), AppError::Kind::LaunchFailed);
  // The text begins with the component that was asked for, then holds the device's own output.
  // text() comes without the "Launch failed: " prefix that message() adds.
  EXPECT_EQ(bad.error().text().rfind("com.example.tool/.Missing: Starting: Intent", 0), 0u) << bad.error().text();

  // Here too the status is 0 and only the words show that nothing was started. They are replaced
  // by a sentence that names the package, as the output of `monkey` would not help the user.
  answer("monkey -p 'com.example.quiet' -c android.intent.category.LAUNCHER 1",
         "  bash arg: -p\n** No activities found to run, monkey aborted.\n");
  auto none = o.launch_app(serial(), "com.example.quiet", std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Launch failed: No launchable activity found for com.example.quiet");

  ASSERT_TRUE(o.stop_app(serial(), "com.example.game").has_value());
  EXPECT_EQ(device().state({"activities"}).back().value("package", ""), "com.example.game");

  ASSERT_TRUE(o.clear_app_data(serial(), "com.example.game").has_value());
  // Only its own "Success" line clears: a refusal that names the package
  // is no success, whatever the name holds.
  answer("pm clear 'com.example.MissionSuccess'",
         "Exception occurred while executing 'clear':\n"
         "java.lang.IllegalArgumentException: Unknown package: com.example.MissionSuccess\n");
  EXPECT_FALSE(o.clear_app_data(serial(), "com.example.MissionSuccess").has_value());
  // The blanks and the CRLF ending are trimmed, so the reason is just "Failed".
  answer("pm clear 'com.example.locked'", "  Failed\r\n");
  auto refused = o.clear_app_data(serial(), "com.example.locked");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Clear data failed: Failed");
  // Cleared only when the status agrees with the "Success" line.
  answer("pm clear 'com.example.odd'", "Success\n", 1);
  // The same rule as for uninstalling: the "Success" line and a status of 0 are needed together.
  auto contradicted = o.clear_app_data(serial(), "com.example.odd");
  ASSERT_FALSE(contradicted.has_value());
  EXPECT_EQ(contradicted.error().message(),
            "Clear data failed: the package manager printed \"Success\" but ended with status 1");
}

TEST_F(AppOpsStandin, InstallAndUninstall) {
  AppOperations o = ops();
  testsupport::TempDir dir;
  const std::string missing = (dir.path() / "missing.apk").string();
  const size_t before = device().state({"history"}).size();
  auto not_there = o.install_app(serial(), missing, {});
  ASSERT_FALSE(not_there.has_value());
  EXPECT_EQ(not_there.error().message(), "APK file not found: " + missing);
  EXPECT_EQ(device().state({"history"}).size(), before);  // nothing was sent

  const std::string apk = (dir.path() / "game.apk").string();
  auto made = utils::Subprocess::run(
      {"python3", "-c",
       "import sys; sys.path.insert(0, sys.argv[1]); from harness import make_dummy_apk; "
       "make_dummy_apk(sys.argv[2], 'com.example.fresh', 3, '3.0')",
       std::string(QLIX_SOURCE_DIR) + "/tests/standin", apk});
  // Two things can fail: starting python3, and the script itself.
  ASSERT_TRUE(made && made->status.success());

  auto installed = o.install_app(serial(), apk, InstallOptions{true, true, true});
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_NE(installed->find("Success"), std::string::npos);
  EXPECT_EQ(device().state({"packages", "com.example.fresh", "version_name"}), "3.0");
  // The options are searched as dumped text, so the check holds whatever order they were recorded
  // in.
  const std::string options = device().state({"events"}).back()["options"].dump();
  for (const char* flag : {"-g", "-r", "-d"}) EXPECT_NE(options.find(flag), std::string::npos) << options;

  auto removed = o.uninstall_app(serial(), "com.example.fresh", false);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, "Success");
  EXPECT_EQ(device().state({"events"}).back().value("event", ""), "uninstall");
  // The state is null once the package is gone, so the removal is confirmed by the device's state
  // and not just by the answer.
  EXPECT_TRUE(device().state({"packages", "com.example.fresh"}).is_null());

  // A package named like an option must not pass for the flag that keeps data. It is reported with
  // the Adb kind, neither as an unknown package nor as a failed uninstall.
  auto option_like = o.uninstall_app(serial(), "-k", false);
  ASSERT_FALSE(option_like.has_value());
  EXPECT_EQ(option_like.error().kind(), AppError::Kind::Adb);
}

TEST_F(AppOpsStandin, ForegroundAppFromTheActivityManager) {
  AppOperations o = ops();
  // Puts a known app in front first, so the result does not depend on what an earlier test left
  // there.
  ASSERT_TRUE(o.launch_app(serial(), "com.example.game", std::string(".UnityPlayerActivity")).has_value());
  auto found = o.get_foreground_app(serial());
  ASSERT_TRUE(found) << found.error().message();
  ForegroundAppResult r = *found;
  EXPECT_EQ(r.package, "com.example.game");
  EXPECT_EQ(r.activity, "com.example.game.UnityPlayerActivity");
  // The activity dump was the last command: once it names an app, the window manager is not asked.
  EXPECT_EQ(last_line(), std::string(kForegroundActivityDump));
}

TEST_F(AppOpsStandin, ForegroundAppFallsBackAndNeverGuesses) {
  AppOperations o = ops();
  // The prepared dumps that count as whole reports begin with the manager's heading. The refusals
  // in the next test have none.
  const std::string activities = "ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)\n";
  // The activity dump names no resumed activity but the focused one.
  answer(std::string(kForegroundActivityDump),
         activities + "  mFocusedApp=ActivityRecord{1a2 u0 com.example.tool/.Main t3}\n");
  auto focused = o.get_foreground_app(serial());
  ASSERT_TRUE(focused) << focused.error().message();
  EXPECT_EQ(focused->package, "com.example.tool");
  // Neither: the window manager answers.
  answer(std::string(kForegroundActivityDump), activities + "  mFocusedApp=null\n");
  auto found = o.get_foreground_app(serial());
  ASSERT_TRUE(found) << found.error().message();
  ForegroundAppResult r = *found;
  EXPECT_EQ(last_line(), std::string(kForegroundWindowDump));
  // Has to be an ASSERT, because the next line reads through the optional.
  ASSERT_TRUE(r.package.has_value());
  EXPECT_EQ(r.message, "Foreground: " + *r.package + "/" + *r.activity);

  // Both reports whole and naming nothing in front: not known, still an answer.
  answer(std::string(kForegroundWindowDump), "WINDOW MANAGER WINDOWS (dumpsys window windows)\n  mCurrentFocus=null\n");
  auto found_none = o.get_foreground_app(serial());
  // Finding nothing in two good reports is a result and not an error. The test after this one
  // covers the opposite, a report that could not be had.
  ASSERT_TRUE(found_none) << found_none.error().message();
  ForegroundAppResult none = *found_none;
  EXPECT_FALSE(none.package.has_value());
  EXPECT_FALSE(none.activity.has_value());
  EXPECT_EQ(none.message, "Could not determine foreground app");
}

TEST_F(AppOpsStandin, ForegroundAppDumpThatFailsIsTheAnswer) {
  // Regression: the dumps ran through grep, which dropped a refusal written
  // with status 0 and ended 1, read as "no match": "Could not determine
  // foreground app", status 0. As `window focus` judges the same dump.
  AppOperations o = ops();
  // Sent with status 0 in the rows below, so only the text tells it from a report.
  const std::string refusal =
      "Permission Denial: can't dump ActivityManager from from pid=4242, uid=2000 without permission "
      "android.permission.DUMP\n";
  // `dump` is the command whose answer is replaced, `out` and `err` are its two streams, and
  // `words` is a part of the message that must come back.
  struct Case {
    std::string_view dump;
    std::string out, err;
    int status;
    const char* words;
  };
  const std::string activities = "ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)\n  mFocusedApp=null\n";
  // The rows cover a refusal with status 0, a failure that has words, one that has only its
  // status, and silence with status 0. The window dump is held to the same standard as the
  // activity dump, although it is only the fallback.
  const Case cases[] = {
      {kForegroundActivityDump, refusal, "", 0, "Permission Denial"},
      {kForegroundActivityDump, "", "error: closed", 1, "error: closed"},
      {kForegroundActivityDump, "", "", 255, "status 255"},
      {kForegroundWindowDump, refusal, "", 0, "Permission Denial"},
      {kForegroundWindowDump, "", "", 0, "answered nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dump) + ": " + c.words);
    // The order matters. The activity dump first gets a whole report that names nothing in front,
    // so that the window rows get as far as the window dump. For the activity rows the second
    // answer then takes the place of this one, which also clears what the previous row had set.
    answer(std::string(kForegroundActivityDump), activities);
    answer(std::string(c.dump), c.out, c.status, c.err);
    auto found = o.get_foreground_app(serial());
    ASSERT_FALSE(found.has_value()) << found->message;
    EXPECT_NE(found.error().message().find(c.words), std::string::npos) << found.error().message();
  }
}

}  // namespace
}  // namespace qlix_lib::core::app
