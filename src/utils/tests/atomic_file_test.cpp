/*
 * Checks write_file_atomically against real files in a fresh temporary directory per test. Each
 * test writes, then reads back the target's text and counts the directory's entries, since a stray
 * temporary file shows up only as one entry too many.
 */
#include "utils/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support/standin_fixture.h"

namespace qlix_lib::utils {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so
// the result compares directly with an octal mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, ReplacesWithTheAskedModeAndLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  const fs::path target = fs::path(dir.path()) / "settings.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  // The umask can only be read by setting it, so it is cleared for a moment and put back by the
  // next call.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  // Exact bits when asked for, else the creation mode less the umask.
  struct Case {
    AtomicWriteOptions options;
    unsigned want;
  } cases[] = {
      {{0600, 0600, true}, 0600},
      {{0644, 0640, false}, 0640},
      {{0666, std::nullopt, false}, 0666u & ~static_cast<unsigned>(umask_now)},
  };
  // The cases replace the same file in turn, so the last one starts from a 0640 target; with umask
  // 022 it must still end at 0666 & ~022 = 0644, not keep the old mode.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(write_file_atomically(target, "new text", c.options));
    EXPECT_EQ(read_all(target), "new text");
    EXPECT_EQ(mode_of(target), c.want);
    EXPECT_EQ(entries(dir.path()), 1u) << "the temporary file is gone";
  }
}

TEST(AtomicFile, FailureLeavesTheTargetAndNoTemporaryFile) {
  test_support::TempDir dir;
  const fs::path target = fs::path(dir.path()) / "config.json";
  std::ofstream(target) << "kept";
  // A folder in the target's place cannot be renamed over.
  const fs::path folder = fs::path(dir.path()) / "busy";
  fs::create_directories(folder / "inside");
  EXPECT_FALSE(write_file_atomically(folder, "x"));
  // The two entries are config.json and busy; a temporary file left by the failed write would make
  // three.
  EXPECT_EQ(entries(dir.path()), 2u);
  EXPECT_FALSE(write_file_atomically(fs::path(dir.path()) / "missing" / "a.json", "x"));
  EXPECT_EQ(read_all(target), "kept");
}

}  // namespace
}  // namespace qlix_lib::utils
