// The `audio` group's grammar: the level is an unsigned 32-bit number; the
// range 0 to 15 is the operations' to check (exit 1, not a usage error).
#include "commands/audio/audio.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

using qlix_lib::commands::audio::AudioCommand;

// Runs `args` through the program's whole command tree and returns the parsed record, or nothing
// when no command comes out. The exit code is stored before that decision, so a refused line can
// have its code checked too.
std::optional<AudioCommand> parse(const std::vector<std::string>& args, int* code = nullptr) {
  auto root = qlix_lib::cli::Cli::command_tree();
  qlix_lib::cli::prepare_for_parsing(*root);
  testing::internal::CaptureStderr();
  auto outcome = qlix_lib::cli::parse_command_line(*root, args);
  testing::internal::GetCapturedStderr();
  if (code) *code = outcome.exit_code;
  if (!outcome.cli || !outcome.cli->command) return std::nullopt;
  // The cast throws std::bad_any_cast if the payload is of another type, so a wrong record cannot
  // pass for a match.
  return std::any_cast<AudioCommand>(outcome.cli->command->payload);
}

TEST(AudioCommandGrammar, SubcommandsAndLevel) {
  EXPECT_EQ(parse({"audio", "status"}), (AudioCommand{AudioCommand::Kind::Status, 0}));
  EXPECT_EQ(parse({"audio", "mute"}), (AudioCommand{AudioCommand::Kind::Mute, 0}));
  EXPECT_EQ(parse({"audio", "unmute"}), (AudioCommand{AudioCommand::Kind::Unmute, 0}));
  EXPECT_EQ(parse({"audio", "set", "7"}), (AudioCommand{AudioCommand::Kind::Set, 7}));
  EXPECT_EQ(parse({"audio", "set", "16"}), (AudioCommand{AudioCommand::Kind::Set, 16}));
  EXPECT_EQ(parse({"audio", "set", "+3"}), (AudioCommand{AudioCommand::Kind::Set, 3}));
  // Each line lacks a required word, names an unknown subcommand or gives a level that is no
  // unsigned 32-bit number: 4294967296 is 2^32, one above the largest.
  for (auto bad : {std::vector<std::string>{"audio"},
                   {"audio", "set"},
                   {"audio", "set", "-1"},
                   {"audio", "set", "x"},
                   {"audio", "set", "4294967296"},
                   {"audio", "louder"}}) {
    SCOPED_TRACE(bad.back());
    int code = 0;
    EXPECT_FALSE(parse(bad, &code));
    EXPECT_EQ(code, 2);
  }
}

}  // namespace
