// The `audio` command group: reads the headset's media volume and mute
// state, sets the volume (0 to 15), mutes (remembering the volume on this
// computer) and unmutes (restoring it).
//
// Every subcommand runs the audio operations (core/audio.h) on the given
// device; without --device the backend chooses the headset (the stored
// default device is not used) and the remembered volume is kept under the
// key "default". Results go to standard output.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::audio {

using utils::output::OutputFormat;

// One parsed `audio` subcommand.
struct AudioCommand {
  enum class Kind { Status, Set, Mute, Unmute };
  Kind kind = Kind::Status;
  std::uint32_t level = 0;  // set

  bool operator==(const AudioCommand&) const = default;
};

void declare(CLI::App& audio_cmd);
[[nodiscard]] Expected<AudioCommand, Error> from_matches(const CLI::App& audio_cmd);

// Runs on the context's device, printing in its output format to its
// output stream.
[[nodiscard]] Expected<void, Error> handle_audio_command(const AudioCommand& command, core::Context& context);

}  // namespace qlix_lib::commands::audio
