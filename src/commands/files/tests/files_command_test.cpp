// The `files` group: sizes, the listing table, the grammar's defaults, the
// subcommands run from a context alone, and the pull that never leaves a
// partial file behind.
#include "commands/files/files.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "cli/cli.h"
#include "core/context.h"
#include "core/tests/feature_standin.h"
#include "test_support/marked_shell.h"
#include "test_support/scoped_env.h"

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

// Each subcommand takes the device, the output format and the streams from
// its context: adb is asked for the context's device (none: adb chooses),
// and what the subcommand prints goes to the context's output only.
TEST(FilesCommandContext, RunsOnTheContextsDeviceIntoItsOutput) {
  TempDir dir;
  const fs::path adb = dir.path() / "adb";
  const fs::path calls = dir.path() / "calls";
  write_file(adb, std::string("#!/bin/sh\n") + qlix_lib::test_support::kUnmarkArguments +
                      "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                      "for a; do case \"$a\" in ls|'ls '*)\n"
                      "  echo '-rw-rw---- 1 u0_a45 sdcard_rw 1024 2024-01-15 10:31 notes.txt'\n"
                      "  echo 'drwxrwx--x 3 root sdcard_rw 4096 2024-01-15 10:32 Android'\n"
                      "esac; done\n"
                      "end_marked 0\n");
  ::chmod(adb.c_str(), 0755);
  qlix_lib::test_support::ScopedEnv env;
  env.set("QLIX_ADB_PATH", adb.string());

  struct Case {
    const char* name;
    FilesCommand::Kind kind;
    std::optional<std::string> device;
    OutputFormat format;
    std::string out;
    std::string call;
  };
  const std::string listed =
      R"([{"name":"notes.txt","path":"/sdcard/notes.txt","is_directory":false,"size":1024,"permissions":"-rw-rw----"},)"
      R"({"name":"Android","path":"/sdcard/Android","is_directory":true,"size":null,"permissions":"drwxrwx--x"}])";
  const Case cases[] = {
      {"ls as JSON on the given device", FilesCommand::Kind::Ls, "SER1", OutputFormat::Json, listed,
       "-s SER1 shell ls -l -- '/sdcard/'\n"},
      {"ls as plain names, adb choosing", FilesCommand::Kind::Ls, std::nullopt, OutputFormat::Plain,
       "notes.txt\nAndroid/\n", "shell ls -l -- '/sdcard/'\n"},
      {"mkdir, whatever the format", FilesCommand::Kind::Mkdir, "SER2", OutputFormat::Json,
       "Created directory: /sdcard/\n", "-s SER2 shell mkdir -p -- '/sdcard/'\n"},
      {"rm", FilesCommand::Kind::Rm, std::nullopt, OutputFormat::Table, "Deleted: /sdcard/\n",
       "shell rm -- '/sdcard/'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls);
    std::ostringstream out, err;
    qlix_lib::core::Context::Options options;
    options.device = c.device;
    options.format = c.format;
    options.out = &out;
    options.err = &err;
    qlix_lib::core::Context context(options);
    context.replace_settings(qlix_lib::config::Settings{});
    FilesCommand command;
    command.kind = c.kind;
    auto ran = handle_files_command(command, context);
    ASSERT_TRUE(ran) << ran.error().report();
    if (c.format == OutputFormat::Json && c.kind == FilesCommand::Kind::Ls) {
      EXPECT_EQ(nlohmann::ordered_json::parse(out.str()).dump(), c.out);
    } else {
      EXPECT_EQ(out.str(), c.out);
    }
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(read_file(calls), c.call);
  }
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
