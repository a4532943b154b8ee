// The identifier's algorithm over a recording helper, and the file
// operations of the default helper on a scratch data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "machine_id/MachineId.h"

namespace Machineid {
namespace {

namespace fs = std::filesystem;
using testing::readAll;
using testing::ScratchHelper;
using testing::TempDir;
using testing::writeAll;

// One identifier in two letter cases. The tests compare strings exactly, so a case that stores
// kUpper and gets kUpper back shows that the text was neither regenerated nor changed to lower
// case.
constexpr const char* kLower = "0f8e1c2a-3b4d-4e5f-8a9b-c0d1e2f3a4b5";
constexpr const char* kUpper = "0F8E1C2A-3B4D-4E5F-8A9B-C0D1E2F3A4B5";

// Records the calls the algorithm makes; the file is a field.
class RecordingHelper : public MachineIdHelper {
 public:
  fs::path getMachineIdFile() const override {
    calls.push_back("file");
    return "id.txt";
  }
  // The path is ignored: the answer comes from the exists field, so no case depends on the disk.
  bool machineIdFileExists(const fs::path&) const override {
    calls.push_back("exists");
    return exists;
  }
  std::string getMachineId(const fs::path&) const override {
    calls.push_back("read");
    return content;
  }
  // The identifier becomes part of the entry, so comparing the call list also checks the value
  // written. Nothing is stored: content stays as the test set it.
  void writeMachineId(const fs::path&, const std::string& id) const override { calls.push_back("write " + id); }
  // A fixed result lets the case table spell out the expected identifier and the expected write
  // entry.
  std::string generateUuid() const override {
    calls.push_back("generate");
    return kLower;
  }

  bool exists = false;
  std::string content;
  // Mutable because the overridden functions are const and still have to record.
  mutable std::vector<std::string> calls;
};

// Gives a braced list in the case table a definite type; literals and std::string values may be
// mixed in it.
std::vector<std::string> calls(std::initializer_list<std::string> list) { return list; }

TEST(MachineId, AlgorithmReadsOnceThenServesTheCache) {
  struct Case {
    const char* name;
    bool exists;
    std::string content;
    std::string result;
    std::vector<std::string> calls;
  } cases[] = {
      {"no file", false, "", kLower, calls({"file", "exists", "generate", std::string("write ") + kLower})},
      {"valid file", true, kUpper, kUpper, calls({"file", "exists", "read"})},
      {"invalid file", true, "nope", kLower,
       calls({"file", "exists", "read", "generate", std::string("write ") + kLower})},
      {"empty file", true, "", kLower, calls({"file", "exists", "read", "generate", std::string("write ") + kLower})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new helper and a new MachineId for each case, so an identifier cached by one case cannot
    // answer the next. The test keeps its own pointer to the helper to read the calls afterwards.
    auto helper = std::make_shared<RecordingHelper>();
    helper->exists = c.exists;
    helper->content = c.content;
    MachineId id(helper);
    EXPECT_EQ(id.getOrCreateMachineId(), c.result);
    // Vector equality checks order and number as well as content: a second read or a write before
    // the generation would fail here.
    EXPECT_EQ(helper->calls, c.calls);
    // Later calls touch nothing, even when the file changes.
    helper->calls.clear();
    // This text is no valid identifier. In the kUpper case a second read would lead to kLower and
    // change the result; in the cases that already expect kLower only the empty call list below
    // can reveal it.
    helper->content = "changed";
    EXPECT_EQ(id.getOrCreateMachineId(), c.result);
    EXPECT_TRUE(helper->calls.empty());
  }
}

// The accepted form is 36 characters, hexadecimal digits of either case grouped 8-4-4-4-12, with
// nothing before or after. One rejected text keeps the length of 36 but moves the last hyphen,
// giving groups of 5 and 11; the embedded zero byte makes a length of 37.
TEST(MachineIdHelper, UuidPattern) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {kLower, true},
      {kUpper, true},
      {"0f8e1c2a-3B4D-4e5f-8A9B-c0d1e2f3a4b5", true},
      // No version or variant test.
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {std::string(kLower) + "\r", false},
      {std::string(kLower) + "\n", false},
      {std::string(" ") + kLower, false},
      {std::string(kLower) + " ", false},
      {std::string("{") + kLower + "}", false},
      {std::string("urn:uuid:") + kLower, false},
      {"0f8e1c2a3b4d4e5f8a9bc0d1e2f3a4b5", false},
      {"0f8e1c2a-3b4d-4e5f-8a9b-c0d1e2f3a4b", false},
      {"0f8e1c2a-3b4d-4e5f-8a9b-c0d1e2f3a4b5a", false},
      {"0f8e1c2a-3b4d-4e5f-8a9bc-0d1e2f3a4b5", false},
      {"0g8e1c2a-3b4d-4e5f-8a9b-c0d1e2f3a4b5", false},
      {std::string("0f8e1c2a-3b4d-4e5f-8a9b-c0d1e2f3a4b5").insert(8, 1, '\0'), false},
  };
  MachineIdHelper helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(helper.isUuidValid(c.text), c.valid);
  }
}

TEST(MachineIdHelper, GeneratedUuidsAreRandomVersion4) {
  MachineIdHelper helper;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = helper.generateUuid();
    // Stops the test on a wrong length, because the fixed positions 14 and 19 are read below.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(helper.isUuidValid(id)) << id;
    // The third group starts at 8 + 1 + 4 + 1 = 14 and its first digit is the version.
    EXPECT_EQ(id[14], '4') << id;
    // The fourth group starts at 14 + 4 + 1 = 19. Its first digit carries the variant, binary
    // 10xx, hence 8, 9, a or b; lower-casing accepts either letter case.
    EXPECT_NE(std::string("89ab").find(static_cast<char>(std::tolower(id[19]))), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a single repeat would leave 99.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(MachineIdHelper, FileIsUnderTheDataFolder) {
  TempDir dir;
  ScratchHelper helper(dir.path() / "data");
  const fs::path file = helper.getMachineIdFile();
  EXPECT_EQ(file, dir.path() / "data" / "ZeltXR" / "device_data" / "device_id.txt");
  // Asking for the path also creates the folders: "data" did not exist before the call. The file
  // itself is not created.
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  EXPECT_FALSE(helper.machineIdFileExists(file));
  // The empty path is what getMachineIdFile returns when the folder cannot be made, so it has to
  // count as absent.
  EXPECT_FALSE(helper.machineIdFileExists(""));
}

// Regression: a status query that fails (not for absence) used to throw out
// of the addon's function.
TEST(MachineIdHelper, StatusErrorsCountAsAbsent) {
  TempDir dir;
  // A relative link target is resolved from the link's own folder, so this link points to itself
  // and no path through it can be resolved.
  fs::create_symlink("loop", dir.path() / "loop");
  MachineIdHelper helper;
  EXPECT_FALSE(helper.machineIdFileExists(dir.path() / "loop" / "device_id.txt"));  // ELOOP
  EXPECT_FALSE(helper.machineIdFileExists(dir.path() / std::string(300, 'a')));     // ENAMETOOLONG

  // The identity file itself is a symbolic link to itself: a new identifier
  // replaces the link with a plain file.
  const fs::path folder = dir.path() / "ZeltXR" / "device_data";
  fs::create_directories(folder);
  fs::create_symlink("device_id.txt", folder / "device_id.txt");
  MachineId id(std::make_shared<ScratchHelper>(dir.path()));
  const std::string result = id.getOrCreateMachineId();
  EXPECT_TRUE(helper.isUuidValid(result));
  // is_symlink examines the entry itself without following it, so it tells a replaced link from
  // one that was written through.
  EXPECT_FALSE(fs::is_symlink(folder / "device_id.txt"));
  EXPECT_EQ(readAll(folder / "device_id.txt"), result);
}

TEST(MachineIdHelper, FolderThatCannotBeMadeGivesTheEmptyPath) {
  TempDir dir;
  // A plain file takes the name of the first folder, so the folders below it cannot be created.
  writeAll(dir.path() / "ZeltXR", "a file where the folder belongs");
  ScratchHelper helper(dir.path());
  ::testing::internal::CaptureStderr();
  const fs::path file = helper.getMachineIdFile();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: Failed to create device data directory\n");
  EXPECT_TRUE(file.empty());

  // The process still gets an identifier, stable while it lasts.
  MachineId id(std::make_shared<ScratchHelper>(dir.path()));
  ::testing::internal::CaptureStderr();
  // With an empty path the file counts as absent, an identifier is generated and the write is
  // ignored; only the cache holds the result. Standard error is captured just to keep the repeated
  // message out of the test output.
  const std::string first = id.getOrCreateMachineId();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(helper.isUuidValid(first));
  EXPECT_EQ(id.getOrCreateMachineId(), first);
  EXPECT_EQ(readAll(dir.path() / "ZeltXR"), "a file where the folder belongs");
}

// The line ends at the newline and nothing is trimmed: a file ending in "\r\n" gives 37
// characters, the last a carriage return, which isUuidValid then rejects.
TEST(MachineIdHelper, ReadsTheFirstLineAsItIs) {
  struct Case {
    std::string content;
    std::string line;
  } cases[] = {
      {std::string(kLower) + "\n", kLower},
      {std::string(kUpper) + "\nsecond line\n", kUpper},
      {std::string(kLower) + "\r\n", std::string(kLower) + "\r"},
      {std::string(" ") + kLower, std::string(" ") + kLower},
      {std::string("\n") + kLower, ""},
      {"", ""},
  };
  TempDir dir;
  MachineIdHelper helper;
  const fs::path file = dir.path() / "device_id.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeAll(file, c.content);
    EXPECT_EQ(helper.getMachineId(file), c.line);
  }
  // An absent file reads like an empty one, without an exception.
  EXPECT_EQ(helper.getMachineId(dir.path() / "absent"), "");
}

// What a new process finds in the file and what the file holds afterwards.
TEST(MachineId, FileContentsAcceptedOrReplaced) {
  struct Case {
    std::string content;
    bool kept;  // returned as stored, the file untouched
  } cases[] = {
      {std::string(kLower) + "\n", true},
      {std::string(kUpper) + "\n", true},
      {kLower, true},
      {std::string(kUpper) + "\nanything\n", true},
      {std::string(kLower) + "\r\n", false},
      {std::string(" ") + kLower + "\n", false},
      {std::string("\n") + kLower + "\n", false},
      {"", false},
      {"not an identifier", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // A new folder for each case, so a file replaced in one case is not found by the next.
    TempDir dir;
    const fs::path file = dir.path() / "ZeltXR" / "device_data" / "device_id.txt";
    fs::create_directories(file.parent_path());
    writeAll(file, c.content);
    MachineId id(std::make_shared<ScratchHelper>(dir.path()));
    const std::string result = id.getOrCreateMachineId();
    if (c.kept) {
      // In the kept cases the identifier is the first 36 characters; whatever follows the newline
      // is not returned but stays in the file.
      EXPECT_EQ(result, c.content.substr(0, 36));
      EXPECT_EQ(readAll(file), c.content);
    } else {
      EXPECT_TRUE(MachineIdHelper().isUuidValid(result)) << result;
      // The replacement is the bare identifier: no newline, and nothing left of the old content.
      EXPECT_EQ(readAll(file), result);
    }
  }
}

TEST(MachineId, WritesExactlyTheIdentifierAndNoTemporaryFile) {
  TempDir dir;
  MachineId id(std::make_shared<ScratchHelper>(dir.path()));
  const std::string result = id.getOrCreateMachineId();
  const fs::path folder = dir.path() / "ZeltXR" / "device_data";
  EXPECT_EQ(readAll(folder / "device_id.txt"), result);
  EXPECT_EQ(fs::file_size(folder / "device_id.txt"), 36u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Listing the whole folder catches a leftover file under whatever name.
  EXPECT_EQ(names, std::vector<std::string>{"device_id.txt"});
  // A new process reads back what this one wrote.
  EXPECT_EQ(MachineId(std::make_shared<ScratchHelper>(dir.path())).getOrCreateMachineId(), result);
}

TEST(MachineId, AFolderNamedLikeTheFileIsLeftAndANewIdReturned) {
  TempDir dir;
  const fs::path file = dir.path() / "ZeltXR" / "device_data" / "device_id.txt";
  fs::create_directories(file);
  // The child keeps the folder non-empty, so a plain removal cannot clear it, and it shows that
  // the contents survive.
  writeAll(file / "inside", "kept");
  ScratchHelper helper(dir.path());
  // Existence does not require a regular file. The algorithm therefore goes on to read, gets an
  // empty string, finds it invalid and generates a new identifier.
  EXPECT_TRUE(helper.machineIdFileExists(file));
  EXPECT_EQ(helper.getMachineId(file), "");

  MachineId id(std::make_shared<ScratchHelper>(dir.path()));
  const std::string result = id.getOrCreateMachineId();
  EXPECT_TRUE(helper.isUuidValid(result));
  EXPECT_EQ(id.getOrCreateMachineId(), result);
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(readAll(file / "inside"), "kept");
  // The failed write leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(MachineIdHelper, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  MachineIdHelper helper;
  // The folder is missing: nothing is written anywhere.
  helper.writeMachineId(dir.path() / "missing" / "device_id.txt", kLower);
  // writeMachineId does not create folders; getMachineIdFile does that beforehand.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  // An empty path is ignored.
  helper.writeMachineId("", kLower);

  const fs::path file = dir.path() / "device_id.txt";
  writeAll(file, kUpper);
  helper.writeMachineId(file, kLower);
  EXPECT_EQ(readAll(file), kLower);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves only the permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace Machineid
