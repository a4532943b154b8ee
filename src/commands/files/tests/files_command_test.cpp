// The `files` group: sizes, the listing table, the grammar's defaults, and
// the pull that never leaves a partial file behind.
#include "commands/files/files.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/cli.h"
#include "core/tests/feature_standin.h"

namespace {

namespace fs = std::filesystem;
using qlix_lib::commands::files::FilesCommand;
using qlix_lib::core::feature_tests::read_file;
using qlix_lib::core::feature_tests::TempDir;
using qlix_lib::core::feature_tests::write_file;
using qlix_lib::core::files::FileInfo;
using namespace qlix_lib::commands::files;

std::optional<FilesCommand> parse(const std::vector<std::string>& args) {
  auto root = qlix_lib::cli::Cli::command_tree();
  qlix_lib::cli::prepare_for_parsing(*root);
  testing::internal::CaptureStderr();
  auto outcome = qlix_lib::cli::parse_command_line(*root, args);
  testing::internal::GetCapturedStderr();
  if (!outcome.cli || !outcome.cli->command) return std::nullopt;
  return std::any_cast<FilesCommand>(outcome.cli->command->payload);
}

TEST(FilesCommandSizes, OneDecimalRoundedHalfToEven) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {52428800, "50.0 MB"},
      {1073741824, "1.0 GB"},
      {5497558138880ull, "5120.0 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_size(c.bytes), c.text);
  }
}

TEST(FilesCommandOutput, ListingTable) {
  const std::vector<FileInfo> entries = {
      {"sub dir", "/sdcard/sub dir", true, std::nullopt, "drwxrwx--x"},
      {"a.txt", "/sdcard/a.txt", false, 1536, "-rw-rw----"},
      {"odd", "/sdcard/odd", false, std::nullopt, "-rw"},
  };
  EXPECT_EQ(format_file_table(entries), "Permissions         Size Name\n" + std::string(50, '-') +
                                            "\n"
                                            "drwxrwx--x            - sub dir/\n"
                                            "-rw-rw----       1.5 KB a.txt\n"
                                            "-rw                   - odd\n"
                                            "\n3 items\n");
}

TEST(FilesCommandGrammar, Defaults) {
  auto ls = parse({"files", "ls"});
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->path, "/sdcard/");
  EXPECT_FALSE(ls->all);
  auto pull = parse({"files", "pull", "/sdcard/a b.txt"});
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->remote_path, "/sdcard/a b.txt");
  EXPECT_EQ(pull->local_path, ".");
  auto push = parse({"files", "push", "x", "/sdcard/"});
  ASSERT_TRUE(push);
  EXPECT_EQ(push->local_path, "x");
  EXPECT_EQ(push->remote_path, "/sdcard/");
  for (auto args : {std::vector<std::string>{"files", "mkdir", "/a"}, {"files", "mkdir", "-p", "/a"}}) {
    auto mk = parse(args);
    ASSERT_TRUE(mk);
    EXPECT_TRUE(mk->parents);
  }
  auto rm = parse({"files", "rm", "-r", "/a"});
  ASSERT_TRUE(rm);
  EXPECT_TRUE(rm->recursive);
  EXPECT_FALSE(parse({"files", "push", "x"}));
  EXPECT_FALSE(parse({"files"}));
}

// Regression: adb writes a pulled file as it arrives, so a pull that failed
// half-way left a truncated file, also over an earlier good one.
TEST(FilesCommandPull, FailedPullLeavesTheTargetAlone) {
  TempDir dir;
  const fs::path adb = dir.path() / "adb";
  // Writes part of the file where it is told to, then fails like adb does.
  write_file(adb,
             "#!/bin/sh\n"
             "for last; do :; done\n"
             "printf 'partial' > \"$last\"\n"
             "[ -f \"$(dirname \"$0\")/ok\" ] && { printf ' and the rest' >> \"$last\"; exit 0; }\n"
             "echo 'adb: error: connection reset' >&2\n"
             "exit 1\n");
  ::chmod(adb.c_str(), 0755);
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  qlix_lib::core::files::FileOperations ops(adb);

  const fs::path fresh = work / "fresh.bin";
  auto failed = ops.pull_file("/sdcard/x.bin", fresh.string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "ADB command failed: Failed to pull file: adb: error: connection reset");
  EXPECT_TRUE(fs::is_empty(work));

  write_file(work / "kept.bin", "earlier");
  EXPECT_FALSE(ops.pull_file("/sdcard/x.bin", (work / "kept.bin").string()).has_value());
  EXPECT_EQ(read_file(work / "kept.bin"), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);

  // A pull into a folder keeps the remote name; success replaces the file.
  write_file(dir.path() / "ok", "");
  auto into = ops.pull_file("/sdcard/kept.bin", work.string());
  ASSERT_TRUE(into.has_value()) << into.error().message();
  EXPECT_EQ(into->local_path, (work / "kept.bin").string());
  EXPECT_EQ(into->size, 20u);
  EXPECT_EQ(read_file(work / "kept.bin"), "partial and the rest");
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
}

}  // namespace
