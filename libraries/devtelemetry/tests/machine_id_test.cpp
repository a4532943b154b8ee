/*
 * Checks how get_or_create reads, creates and replaces the device id file, and how an id is picked
 * out of ioreg output. The file tests compare the returned id with what is on disk, because a
 * caller must never receive an id that is not the one kept. One test races forked processes to
 * create the file, and another swaps the process-wide host services and has to put them back.
 */
#include "devtelemetry/machine_id.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "devtelemetry/platform.h"
#include "test_support.h"

namespace devtelemetry::machine_id {
namespace {

namespace fs = std::filesystem;

class MachineIdTest : public devtelemetry::testing::TelemetryTest {
 protected:
  fs::path file() const { return data_home() / "ZeltXR" / "device_data" / "device_id.txt"; }
};

TEST_F(MachineIdTest, AMissingFileGetsALowerCaseIdWithoutLineBreak) {
  auto id = get_or_create();
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // The 4 opening the third group and the 8, 9, a or b opening the fourth are the version and
  // variant digits of a random UUID.
  EXPECT_TRUE(
      std::regex_match(*id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << *id;
  EXPECT_EQ(platform::read_file(file()), *id);
  // The second call must return the stored id and not generate another.
  EXPECT_EQ(get_or_create().value_or(""), *id);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MachineIdTest, AcceptedFormsAreReturnedUnchangedOthersAreReplaced) {
  // Accepted ids keep their letter case, braces or prefix and lose only the surrounding white
  // space. The rejected rows are plain text, an id one digit short and bytes that are not UTF-8.
  struct Case {
    const char* content;
    const char* returned;  // nullptr: replaced by a new id
  } cases[] = {
      {"0F8C4A9E-1111-4ABC-8DEF-0123456789AB\n", "0F8C4A9E-1111-4ABC-8DEF-0123456789AB"},
      {"  0f8c4a9e11114abc8def0123456789ab  ", "0f8c4a9e11114abc8def0123456789ab"},
      {"{0f8c4a9e-1111-4abc-8def-0123456789ab}", "{0f8c4a9e-1111-4abc-8def-0123456789ab}"},
      {"urn:uuid:0f8c4a9e-1111-4abc-8def-0123456789ab", "urn:uuid:0f8c4a9e-1111-4abc-8def-0123456789ab"},
      {"not a uuid", nullptr},
      {"0f8c4a9e-1111-4abc-8def-0123456789a", nullptr},
      {"\xff\xfe", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::trunc) << c.content;
    auto id = get_or_create();
    ASSERT_TRUE(id.has_value());
    if (c.returned) {
      EXPECT_EQ(*id, c.returned);
      // An accepted file is not rewritten: the line break or spaces missing from the returned id
      // are still on disk.
      EXPECT_EQ(platform::read_file(file()), c.content);
    } else {
      EXPECT_EQ(id->size(), 36u);
      EXPECT_EQ(platform::read_file(file()), *id);
    }
  }
}

// Processes starting at once on a machine without an id, round after
// round: they all report the one id that is kept, never one that another
// process's write has since replaced.
TEST_F(MachineIdTest, ProcessesStartingTogetherAllGetTheIdThatIsKept) {
  constexpr int kProcesses = 6;
  constexpr int kRounds = 10;
  int mismatched = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::error_code ec;
    fs::remove(file(), ec);
    std::vector<std::pair<pid_t, int>> children;
    for (int p = 0; p < kProcesses; ++p) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        // A failure becomes an empty string, which reaches the parent as an empty id and makes the
        // round count as mismatched.
        const std::string id = get_or_create().value_or("");
        ::_exit(::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
      }
      ::close(fds[1]);
      // The parent has closed its write end by now, so a child that dies without writing gives end
      // of file and not a read that blocks forever.
      children.emplace_back(pid, fds[0]);
    }
    std::set<std::string> ids;
    for (auto [pid, fd] : children) {
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ids.insert(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    }
    const auto kept = platform::read_file(file());
    ASSERT_TRUE(kept.has_value());
    // The set must hold exactly the kept id, so two differing ids fail the round, and so does one
    // shared id that is not in the file.
    if (ids != std::set<std::string>{*kept}) ++mismatched;
  }
  EXPECT_EQ(mismatched, 0) << "rounds where a process reported an id that was not kept";
}

TEST_F(MachineIdTest, NoDataDirectoryIsAnError) {
  env_.unset("XDG_DATA_HOME");
  env_.unset("HOME");
  const devtelemetry::host::Services saved = devtelemetry::host::current();
  devtelemetry::host::Services none = saved;
  none.data_dir = [] { return std::optional<fs::path>(); };
  devtelemetry::host::install(none);
  auto id = get_or_create();
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would run without a data directory.
  devtelemetry::host::install(saved);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "could not determine ZeltXR device_data directory");
}

TEST(IoregTest, TheFirstPlatformUuidLineIsUsed) {
  EXPECT_EQ(platform::macos::parse_ioreg_output("+-o Root\r\n    \"IOPlatformUUID\" = \"ABCD-1234\"\r\n"
                                                "    \"IOPlatformUUID\" = \"second\"\n"),
            "ABCD-1234");
  EXPECT_EQ(platform::macos::parse_ioreg_output("\"IOPlatformSerialNumber\" = \"X\"\n"), std::nullopt);
  // The first line is passed over because its key is not in quotes. The second has an empty value,
  // which is returned as an empty string, distinct from the nullopt for a missing key.
  EXPECT_EQ(platform::macos::parse_ioreg_output("IOPlatformUUID \"a\"\n  \"IOPlatformUUID\" = \"\"\n"), "");
}

}  // namespace
}  // namespace devtelemetry::machine_id
