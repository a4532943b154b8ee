#include "commands/audio/audio.h"

#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "commands/options.h"
#include "core/audio.h"
#include "utils/json.h"

namespace qlix_lib::commands::audio {

namespace {

using core::audio::AudioActionResult;
using core::audio::AudioOperations;
using Kind = AudioCommand::Kind;

struct SubcommandRow {
  Kind kind;
  const char* name;
  const char* about;
};

constexpr SubcommandRow kSubcommands[] = {
    {Kind::Status, "status", "Get current volume level"},
    {Kind::Set, "set", "Set volume level (0-15)"},
    {Kind::Mute, "mute", "Mute audio (saves current volume for unmute)"},
    {Kind::Unmute, "unmute", "Unmute audio (restores volume from before mute)"},
};

void print_action(const AudioActionResult& result, OutputFormat format, std::ostream& out) {
  if (format == OutputFormat::Json) {
    out << utils::to_pretty(result.to_json()) << "\n";
  } else {
    out << result.message << "\n";
  }
}

}  // namespace

void declare(CLI::App& audio_cmd) {
  for (const SubcommandRow& row : kSubcommands) {
    AudioCommand initial;
    initial.kind = row.kind;
    auto& sub = add_record_command(audio_cmd, row.name, row.about, initial);
    if (row.kind == Kind::Set) {
      sub.add_option("level", sub.record.level, "Volume level to set (0-15)")
          ->type_name("LEVEL")
          ->required()
          ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{std::numeric_limits<std::uint32_t>::max()}));
    }
  }
}

Expected<AudioCommand, Error> from_matches(const CLI::App& audio_cmd) {
  const AudioCommand* chosen = chosen_record<AudioCommand>(audio_cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required"));
  return *chosen;
}

Expected<void, Error> handle_audio_command(const AudioCommand& command, core::Context& context) {
  const std::optional<std::string>& device = context.device();
  const OutputFormat format = context.format();
  std::ostream& out = context.out();
  auto made = AudioOperations::make(context);
  if (!made) return unexpected(Error(made.error().message()));
  AudioOperations& ops = *made;
  ops.with_default_device(device);

  switch (command.kind) {
    case Kind::Status: {
      auto status = ops.query_status(device);
      if (!status) return unexpected(Error(status.error().message()));
      if (format == OutputFormat::Json) {
        out << utils::to_pretty(status->to_json()) << "\n";
      } else {
        core::audio::print_audio_status(*status, out);
      }
      return {};
    }
    case Kind::Set: {
      auto done = ops.set_volume(device, command.level);
      if (!done) return unexpected(Error(done.error().message()));
      print_action(*done, format, out);
      return {};
    }
    case Kind::Mute: {
      auto done = ops.mute(device);
      if (!done) return unexpected(Error(done.error().message()));
      print_action(*done, format, out);
      return {};
    }
    case Kind::Unmute: {
      auto done = ops.unmute(device);
      if (!done) return unexpected(Error(done.error().message()));
      print_action(*done, format, out);
      return {};
    }
  }
  return {};
}

}  // namespace qlix_lib::commands::audio
