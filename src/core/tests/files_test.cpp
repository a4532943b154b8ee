// File operations: the listing reader, the path rules, the error
// conversions, and the operations against the headset stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adb/tests/adb_test_support.h"
#include "core/files.h"
#include "core/tests/operations_support.h"
#include "core/tool_errors.h"

namespace qlix_lib::core::files {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::StandinSuite;
using testsupport::TempDir;
using testsupport::write_file;
using Args = std::vector<std::string>;

// ---- the listing reader -------------------------------------------------------

TEST(FileOpsParse, ListingLines) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<FileInfo> want;
  };
  const Case cases[] = {
      {"regular file", "-rw-rw---- 1 u0_a45 sdcard_rw 1024 2024-01-15 10:31 notes.txt",
       FileInfo{"notes.txt", "/sdcard/notes.txt", false, 1024, "-rw-rw----"}},
      {"directory: no size whatever the column says", "drwxrwx--x 3 root sdcard_rw 4096 2024-01-15 10:32 Android",
       FileInfo{"Android", "/sdcard/Android", true, std::nullopt, "drwxrwx--x"}},
      {"a name with blanks stays whole, inner runs too",
       "-rw-rw---- 1 u0_a45 sdcard_rw 10 2024-01-15 10:31 Holiday  Video 2.mp4",
       FileInfo{"Holiday  Video 2.mp4", "/sdcard/Holiday  Video 2.mp4", false, 10, "-rw-rw----"}},
      {"a name's own leading blanks stay: one blank follows the time",
       "-rw-rw---- 1 u0_a45 sdcard_rw 4 2024-01-15 10:31   lead.txt",
       FileInfo{"  lead.txt", "/sdcard/  lead.txt", false, 4, "-rw-rw----"}},
      {"a symbolic link gives its own name",
       "lrwxrwxrwx 1 root root 21 2024-01-15 10:30 sdcard -> /storage/self/primary",
       FileInfo{"sdcard", "/sdcard/sdcard", false, 21, "lrwxrwxrwx"}},
      {"a link whose name and target hold blanks",
       "lrwxrwxrwx 1 root root 14 2024-01-15 10:30 my docs -> /sdcard/My Documents",
       FileInfo{"my docs", "/sdcard/my docs", false, 14, "lrwxrwxrwx"}},
      {"a device node lists major, minor", "crw-rw-rw- 1 root root 1,   3 2024-01-15 10:30 null",
       FileInfo{"null", "/sdcard/null", false, std::nullopt, "crw-rw-rw-"}},
      {"a size that is not a number", "-rw-r--r-- 1 root root ? 2024-01-15 10:30 odd",
       FileInfo{"odd", "/sdcard/odd", false, std::nullopt, "-rw-r--r--"}},
      {"a size with a plus", "-rw-r--r-- 1 root root +5 2024-01-15 10:30 plus",
       FileInfo{"plus", "/sdcard/plus", false, 5, "-rw-r--r--"}},
      {"a size beyond 64 bits", "-rw-r--r-- 1 root root 18446744073709551616 2024-01-15 10:30 huge",
       FileInfo{"huge", "/sdcard/huge", false, std::nullopt, "-rw-r--r--"}},
      {"a size of 4 GiB and more", "-rw-r--r-- 1 root root 5000000000 2024-01-15 10:30 big.bin",
       FileInfo{"big.bin", "/sdcard/big.bin", false, 5000000000ull, "-rw-r--r--"}},
      {"a listed file names itself: its path once", "-rw-rw---- 1 u0_a45 sdcard_rw 6 2024-01-15 10:31 /sdcard/x1.txt",
       FileInfo{"/sdcard/x1.txt", "/sdcard/x1.txt", false, 6, "-rw-rw----"}},
      {"a listed link names itself too", "lrwxrwxrwx 1 root root 21 2024-01-15 10:30 /sdcard -> /storage/self/primary",
       FileInfo{"/sdcard", "/sdcard", false, 21, "lrwxrwxrwx"}},
      {"seven fields", "-rw-r--r-- 1 root root 5 2024-01-15 10:30", std::nullopt},
      {"a device node cut short", "crw-rw-rw- 1 root root 1, 3 2024-01-15 10:30", std::nullopt},
      {"the dot entries", "drwxr-xr-x 2 root root 4096 2024-01-15 10:30 .", std::nullopt},
      {"the dot-dot entry", "drwxr-xr-x 6 root root 4096 2024-01-15 10:30 ..", std::nullopt},
      {"an error line", "ls: /sdcard/x: No such file or directory", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_ls_line(c.line, "/sdcard/");
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << got->name;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *c.want);
  }
  EXPECT_EQ(parse_ls_line("-rw-r--r-- 1 root root 1 2024-01-15 10:30 init", "")->path, "/init");
}

TEST(FileOpsParse, ListingOutput) {
  const char* output =
      "total 24\r\n"
      "drwxr-xr-x 3 root sdcard_rw 4096 2024-01-15 10:30 .\r\n"
      "drwxr-xr-x 6 root sdcard_rw 4096 2024-01-15 10:30 ..\r\n"
      "\r\n"
      "-rw-r--r-- 1 root sdcard_rw    1 2024-01-15 10:30 .hidden\r\n"
      "-rw-r--r-- 1 root sdcard_rw   11 2024-01-15 10:30 my file.txt\r\n"
      "-rw-r--r-- 1 root sdcard_rw    3 2024-01-15 10:30 a.t";  // cut off
  auto entries = parse_ls_output(output, "/sdcard/ops");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, ".hidden");
  EXPECT_EQ(entries[1].path, "/sdcard/ops/my file.txt");
  EXPECT_EQ(entries[1].size, 11u);
  EXPECT_EQ(entries[2].name, "a.t");
  EXPECT_EQ(
      entries[0].to_json().dump(),
      R"({"name":".hidden","path":"/sdcard/ops/.hidden","is_directory":false,"size":1,"permissions":"-rw-r--r--"})");
  FileInfo dir{"d", "/d", true, std::nullopt, "drwx------"};
  EXPECT_EQ(dir.to_json().dump(),
            R"({"name":"d","path":"/d","is_directory":true,"size":null,"permissions":"drwx------"})");
}

TEST(FileOpsParse, PathRules) {
  struct Root {
    const char* path;
    bool root;
  };
  const Root roots[] = {{"/", true},           {"", true},           {"///", true},
                        {"/.", true},          {"/sdcard/..", true}, {"/../..", true},
                        {"sdcard/../.", true}, {".", true},          {"/sdcard", false},
                        {"/sdcard/./", false}, {"..sdcard", false},  {"/sdcard/a/..", false}};
  for (const Root& r : roots) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(is_device_root(r.path), r.root);
  }
  struct Name {
    const char* remote;
    const char* name;
  };
  const Name names[] = {
      {"/sdcard/a.txt", "a.txt"}, {"/sdcard/dir/", "dir"}, {"/sdcard/dir/.", "dir"}, {"/", "file"}, {"", "file"},
      {"/sdcard/..", "file"},     {"plain", "plain"}};
  for (const Name& n : names) {
    SCOPED_TRACE(n.remote);
    EXPECT_EQ(remote_file_name(n.remote), n.name);
  }
  EXPECT_EQ(quote_path("it's here"), "'it'\\''s here'");
}

TEST(FileOpsErrors, MessagesAndToolErrors) {
  using K = qlix_tool_runtime::ToolError::Kind;
  struct Case {
    FilesError error;
    const char* message;
    K tool_kind;
    const char* tool_message;
  };
  const Case cases[] = {
      {FilesError::file_not_found("a.txt"), "File not found: a.txt", K::NotFound, "Not found: File not found: a.txt"},
      {FilesError::directory_not_found("/x"), "Directory not found: /x", K::NotFound,
       "Not found: Directory not found: /x"},
      {FilesError::permission_denied("no"), "Permission denied: no", K::PermissionDenied, "Permission denied: no"},
      {FilesError::adb_command_failed("Failed to pull file: boom"), "ADB command failed: Failed to pull file: boom",
       K::AdbError, "ADB error: Failed to pull file: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_FALSE(c.error.cause().has_value());
    auto tool = from_files_error(c.error);
    EXPECT_EQ(tool.kind(), c.tool_kind);
    EXPECT_EQ(tool.message(), c.tool_message);
  }
  const FilesError settings = FilesError::settings_error(config::SettingsError::serialize_failed("x"));
  EXPECT_EQ(settings.message(), "Configuration error: " + settings.settings_error()->message());
  EXPECT_TRUE(settings.cause().has_value());
  EXPECT_EQ(from_files_error(settings).message(), "Settings error: " + settings.settings_error()->message());
}

// ---- argument vectors, seen by a recording adb ------------------------------------

// An answer with status 0 that is not a listing is no empty folder: an
// empty folder's long listing still prints its total.
TEST(FileOpsArgs, ListingAnswersThatAreNoListing) {
  adb::testsupport::FakeAdb fake;
  FileOperations ops(fake.path());
  struct Case {
    const char* out;
    const char* err;
    const char* failure;  // nullptr: a listing of this many entries
    size_t entries;
  };
  const Case cases[] = {
      {"total 0\n", "", nullptr, 0},
      {"-rw-rw---- 1 root sdcard_rw 12 2024-03-01 09:15 a.txt\n", "", nullptr, 1},
      {"ls: /sdcard: I/O error\n", "", "Failed to list files: ls: /sdcard: I/O error", 0},
      {"", "ls: /sdcard: I/O error\n", "Failed to list files: ls: /sdcard: I/O error", 0},
      {"", "", "Failed to list files: ls printed nothing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.out) + "|" + c.err);
    fake.set_stdout(c.out);
    fake.set_stderr(c.err);
    auto listed = ops.list_files("/sdcard", false);
    if (c.failure == nullptr) {
      ASSERT_TRUE(listed.has_value()) << listed.error().message();
      EXPECT_EQ(listed->size(), c.entries);
    } else {
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error().text(), c.failure);
    }
  }
}

TEST(FileOpsArgs, VectorsAndFailures) {
  adb::testsupport::FakeAdb fake;
  FileOperations ops(fake.path());
  ops.with_device(std::string("SER1"));

  fake.set_stdout("total 0\n");
  ASSERT_TRUE(ops.list_files("/sdcard/", false).has_value());
  EXPECT_EQ(fake.args(), (Args{"-s", "SER1", "shell", "ls -l -- '/sdcard'"}));
  // Keeping the trailing "/" (one of them), so a linked /sdcard lists its contents.
  ASSERT_TRUE(ops.list_files("/sdcard//", false, true).has_value());
  EXPECT_EQ(fake.args(), (Args{"-s", "SER1", "shell", "ls -l -- '/sdcard/'"}));
  ASSERT_TRUE(ops.list_files("/sdcard", false, true).has_value());
  EXPECT_EQ(fake.args(), (Args{"-s", "SER1", "shell", "ls -l -- '/sdcard'"}));
  ASSERT_TRUE(ops.list_files("/", false, true).has_value());
  EXPECT_EQ(fake.args(), (Args{"-s", "SER1", "shell", "ls -l -- /"}));
  ASSERT_TRUE(ops.list_files("///", true).has_value());
  EXPECT_EQ(fake.args(), (Args{"-s", "SER1", "shell", "ls -la -- /"}));
  ASSERT_TRUE(ops.delete_file("-rf it's", false).has_value());
  EXPECT_EQ(fake.args(), (Args{"-s", "SER1", "shell", "rm -- '-rf it'\\''s'"}));
  ASSERT_TRUE(ops.create_directory("/sdcard/x y", true).has_value());
  EXPECT_EQ(fake.args(), (Args{"-s", "SER1", "shell", "mkdir -p -- '/sdcard/x y'"}));
  ASSERT_TRUE(ops.create_directory("/sdcard/z", false).has_value());
  EXPECT_EQ(fake.args(), (Args{"-s", "SER1", "shell", "mkdir -- '/sdcard/z'"}));

  fake.set_stdout("");
  ops.with_device(std::nullopt);
  TempDir dir;
  // adb writes into a staging folder beside the target; this fake writes
  // nothing, so there is nothing to move into place.
  auto nothing = ops.pull_file("-remote", (dir.path() / "out").string());
  ASSERT_FALSE(nothing.has_value());
  EXPECT_NE(nothing.error().message().find("cannot move the pulled file to " + (dir.path() / "out").string()),
            std::string::npos);
  {
    const Args a = fake.args();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ((Args{a[0], a[1], a[2]}), (Args{"pull", "--", "-remote"}));
    EXPECT_EQ(fs::path(a[3]).filename(), "pull");
    EXPECT_EQ(fs::path(a[3]).parent_path().parent_path(), dir.path());
    EXPECT_EQ(fs::path(a[3]).parent_path().filename().string().rfind(".qlix-pull-", 0), 0u);
    EXPECT_FALSE(fs::exists(fs::path(a[3]).parent_path()));
  }

  fake.set_stderr("adb: error: failed to stat remote object '/nope': No such file or directory\n");
  fake.set_exit(1);
  auto failed = ops.pull_file("/nope", dir.path().string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "ADB command failed: Failed to pull file: adb: error: failed to stat remote object '/nope': No such file "
            "or directory");
  EXPECT_EQ(fs::path(fake.args().back()).parent_path().parent_path(), dir.path());
  EXPECT_TRUE(fs::is_empty(dir.path()));

  auto listing = ops.list_files("/x", false);
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().text().rfind("Failed to list files: adb: error:", 0), 0u);

  // A recursive delete of the root is refused before adb starts.
  fake.reset();
  for (const char* root : {"/", "", "//", "/sdcard/..", "/."}) {
    SCOPED_TRACE(root);
    auto refused = ops.delete_file(root, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), FilesError::Kind::PermissionDenied);
  }
  EXPECT_FALSE(fake.ran());

  FileOperations nowhere(dir.path() / "no-adb-here");
  auto start = nowhere.list_files("/", false);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().text().rfind("Failed to execute ADB: ", 0), 0u) << start.error().text();

  ops.with_device(std::string("-bad"));
  auto bad_serial = ops.list_files("/", false);
  ASSERT_FALSE(bad_serial.has_value());
  EXPECT_FALSE(fake.ran());
}

// ---- against the stand-in ---------------------------------------------------------

class FileOpsStandin : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({"files.json"}); }
  static void TearDownTestSuite() { stop(); }

  static FileOperations ops() {
    qlix_lib::core::Context fresh_context;
    auto made = FileOperations::make(fresh_context);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    made->with_device(serial());
    return std::move(*made);
  }
  static std::vector<std::string> entry_names(const std::vector<FileInfo>& entries) {
    std::vector<std::string> out;
    for (const FileInfo& e : entries) out.push_back(e.name);
    return out;
  }
};

TEST_F(FileOpsStandin, MakeUsesNoStoredDevice) {
  write_settings(std::string("stored-serial"));
  qlix_lib::core::Context fresh_context;
  auto made = FileOperations::make(fresh_context);
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(made->device().has_value());
  EXPECT_EQ(made->adb_path_str(), device().adb());
  // Without a device adb picks the only headset.
  auto listed = made->list_files("/sdcard/ops", false);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
}

TEST_F(FileOpsStandin, ListsNamesWithBlanksAndHiddenEntries) {
  auto plain = ops().list_files("/sdcard/ops/", false);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(entry_names(*plain), (std::vector<std::string>{"a.txt", "my file.txt", "sub dir"}));
  for (const FileInfo& e : *plain) EXPECT_EQ(e.path, "/sdcard/ops/" + e.name);
  EXPECT_EQ((*plain)[1].size, 11u);
  EXPECT_TRUE((*plain)[2].is_directory);
  EXPECT_FALSE((*plain)[2].size.has_value());

  auto hidden = ops().list_files("/sdcard/ops", true);
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ(entry_names(*hidden), (std::vector<std::string>{".hidden", "a.txt", "my file.txt", "sub dir"}));

  auto quoted = ops().list_files("/sdcard/it's here", false);
  ASSERT_TRUE(quoted.has_value()) << quoted.error().message();
  EXPECT_EQ(entry_names(*quoted), (std::vector<std::string>{"x.txt"}));

  // A listing with links and a device node (answered by the fixture).
  auto links = ops().list_files("/sdcard/links", false);
  ASSERT_TRUE(links.has_value()) << links.error().message();
  EXPECT_EQ(entry_names(*links),
            (std::vector<std::string>{"sdcard", "my docs", "null", "Holiday  Video.mp4", "Android"}));

  // A real link on the device: its own name, not its target's.
  fs::create_symlink("/sdcard/ops/sub dir", device().root() / "sdcard/ops/to sub");
  auto with_link = ops().list_files("/sdcard/ops", false);
  fs::remove(device().root() / "sdcard/ops/to sub");
  ASSERT_TRUE(with_link.has_value());
  EXPECT_EQ(entry_names(*with_link), (std::vector<std::string>{"a.txt", "my file.txt", "sub dir", "to sub"}));

  auto missing = ops().list_files("/sdcard/none", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Failed to list files: ls: /sdcard/none: No such file or directory");
}

TEST_F(FileOpsStandin, PullAndPush) {
  TempDir dir;
  auto into_dir = ops().pull_file("/sdcard/ops/my file.txt", dir.path().string());
  ASSERT_TRUE(into_dir.has_value()) << into_dir.error().message();
  EXPECT_EQ(into_dir->local_path, (dir.path() / "my file.txt").string());
  EXPECT_EQ(into_dir->size, 11u);
  EXPECT_EQ(read_file(dir.path() / "my file.txt"), "hello world");

  auto named = ops().pull_file("/sdcard/ops/a.txt", (dir.path() / "copy.txt").string());
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(read_file(dir.path() / "copy.txt"), "abc");

  write_file(dir.path() / "-up.bin", std::string(5000, 'u'));
  const std::string local = (dir.path() / "-up.bin").string();
  auto pushed = ops().push_file(local, "/sdcard/ops/-up.bin");
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  EXPECT_EQ(pushed->size, 5000u);
  EXPECT_EQ(pushed->remote_path, "/sdcard/ops/-up.bin");
  EXPECT_EQ(read_file(device().root() / "sdcard/ops/-up.bin"), std::string(5000, 'u'));
  fs::remove(device().root() / "sdcard/ops/-up.bin");  // the listing test reads this folder

  // Into a folder (with or without its slash) the copy takes the local name:
  // that path is reported, not the folder's.
  write_file(dir.path() / "it's.txt", "q");
  for (const std::string folder : {"/sdcard/it's here", "/sdcard/it's here/"}) {
    auto into = ops().push_file((dir.path() / "it's.txt").string(), folder);
    ASSERT_TRUE(into.has_value()) << into.error().message();
    EXPECT_EQ(into->remote_path, "/sdcard/it's here/it's.txt") << folder;
    EXPECT_EQ(read_file(device().root() / "sdcard/it's here/it's.txt"), "q");
    fs::remove(device().root() / "sdcard/it's here/it's.txt");
  }

  const size_t before = device().state({"history"}).size();
  auto missing = ops().push_file((dir.path() / "missing.txt").string(), "/sdcard/");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "File not found: " + (dir.path() / "missing.txt").string());
  EXPECT_EQ(device().state({"history"}).size(), before);
}

TEST_F(FileOpsStandin, DeleteAndCreate) {
  auto made = ops().create_directory("/sdcard/new/deep er", true);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, "Created directory: /sdcard/new/deep er");
  EXPECT_TRUE(fs::is_directory(device().root() / "sdcard/new/deep er"));

  auto no_parents = ops().create_directory("/sdcard/absent/child", false);
  ASSERT_FALSE(no_parents.has_value());
  EXPECT_EQ(no_parents.error().text().rfind("Failed to create directory: ", 0), 0u);

  // A path with a blank and a quote is one word; a leading "-" is a name.
  write_file(device().root() / "sdcard/it's here/-f b.txt", "x");
  auto deleted = ops().delete_file("/sdcard/it's here/-f b.txt", false);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, "Deleted: /sdcard/it's here/-f b.txt");
  EXPECT_FALSE(fs::exists(device().root() / "sdcard/it's here/-f b.txt"));
  EXPECT_TRUE(fs::exists(device().root() / "sdcard/it's here/x.txt"));
  write_file(device().root() / "-r", "x");
  ASSERT_TRUE(ops().delete_file("-r", false).has_value());
  EXPECT_FALSE(fs::exists(device().root() / "-r"));

  auto dir_without_r = ops().delete_file("/sdcard/new", false);
  ASSERT_FALSE(dir_without_r.has_value());
  ASSERT_TRUE(ops().delete_file("/sdcard/new", true).has_value());
  EXPECT_FALSE(fs::exists(device().root() / "sdcard/new"));

  auto root = ops().delete_file("/sdcard/..", true);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().kind(), FilesError::Kind::PermissionDenied);
  EXPECT_TRUE(fs::exists(device().root() / "sdcard/ops/a.txt"));
}

}  // namespace
}  // namespace qlix_lib::core::files
