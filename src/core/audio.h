// The headset's media volume (Android stream 3, levels 0 to 15) and mute.
//
// `AudioOperations` reads and sets the volume with the device's
// `cmd media_session` tool and reads the mute state from the audio service
// dump. A mute remembers the volume it replaced in "pre-mute-volume-{}.txt"
// of the configuration directory (one file per headset serial), so that a later
// unmute, also from another run, restores it. The parsers are pure functions
// of the device text and never fail. Calls block until the device answered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "adb/backend.h"
#include "adb/client.h"
#include "adb/device.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/feature_error.h"
#include "core/feature_support.h"
#include "utils/error.h"

namespace qlix_lib::core::audio {

inline constexpr std::uint32_t kMaxVolume = 15;
// Set by an unmute that finds no remembered volume and a silent stream.
inline constexpr std::uint32_t kDefaultUnmuteVolume = 8;

enum class AudioErrorKind {
  Adb,              // creating the backend failed
  Settings,         // loading the settings failed
  OperationFailed,  // a set command failed or a level was refused
};

// "ADB error: {}", "Settings error: {}" or "Audio operation failed: {}"; Adb and Settings
// have the wrapped error as their cause.
class AudioError : public FeatureError<AudioError, AudioErrorKind> {
 public:
  static AudioError adb(adb::AdbError error) { return wrapping(Kind::Adb, std::move(error)); }
  static AudioError settings(config::SettingsError error) { return wrapping(Kind::Settings, std::move(error)); }
  static AudioError operation_failed(std::string text) { return with_text(Kind::OperationFailed, std::move(text)); }

 private:
  friend FeatureError;
  AudioError() = default;
  static std::span<const ErrorKindRow<Kind>> kinds();
};

template <typename T>
using AudioResult = Expected<T, AudioError>;

struct AudioStatus {
  std::optional<std::uint32_t> volume;
  std::optional<std::uint32_t> volume_max;
  std::optional<bool> muted;
  std::string message;  // "Volume: {}, State: {}"

  bool operator==(const AudioStatus&) const = default;
  // {"volume", "volume_max", "muted", "message"}; unknown values are null.
  nlohmann::ordered_json to_json() const;
};

struct AudioActionResult {
  bool success = true;
  std::string action;  // "set_volume", "mute" or "unmute"
  std::string message;

  bool operator==(const AudioActionResult&) const = default;
  // {"success", "action", "message"}.
  nlohmann::ordered_json to_json() const;
};

// What the volume query printed.
struct VolumeReading {
  std::optional<std::uint32_t> volume;
  std::optional<std::uint32_t> volume_max;
  bool operator==(const VolumeReading&) const = default;
};

// Reads every trimmed line containing "volume is": the word after "volume
// is " is the volume, the text after "[0.." without trailing "]" the maximum;
// a later line overwrites an earlier one (an unreadable value clears it).
VolumeReading parse_volume_output(std::string_view output);

// The volume of the first line containing "volume is" (what a mute saves).
std::optional<std::uint32_t> parse_current_volume(std::string_view output);

// The mute state of the music stream: the first line containing "Muted:"
// but not "Internally" in its section ("- STREAM_MUSIC:" up to the next line
// that begins with "- "), true when it contains "true". A dump without stream
// headings: its only such line, or none when it has several (which one is
// the music stream's is not known) or none. One with other streams' headings
// only: none.
std::optional<bool> parse_muted(std::string_view audio_dump);

// The status record with its message for these readings.
AudioStatus make_audio_status(const VolumeReading& reading, std::optional<bool> muted);

// "  Volume: {}/{}" (or without the maximum) when the volume is known, then
// "  Muted: yes|no" when the state is known; nothing else.
void print_audio_status(const AudioStatus& status, std::ostream& out);
void print_audio_status(const AudioStatus& status);

// The pre-mute file of a device key ("default" without a serial; see
// `support::device_file_key`), or none without a configuration directory.
std::optional<std::filesystem::path> pre_mute_volume_path(const std::optional<std::string>& serial);

class AudioOperations : public support::OperationsBase<AudioOperations> {
 public:
  using OperationsBase::OperationsBase;

  // Loads the settings (failure: Settings), creates the backend from them
  // (failure: Adb), finds adb ("adb" when none is found) and copies the
  // stored default device.
  [[nodiscard]] static AudioResult<AudioOperations> make(Context& context);

  // Never fails: a failing query leaves its fields unknown.
  AudioStatus get_status(const std::optional<std::string>& serial) const;
  // As `get_status`, but when neither query reaches the headset (no device,
  // adb failing) the first query's bridge error is returned (Adb) instead of
  // a status that knows nothing.
  [[nodiscard]] AudioResult<AudioStatus> query_status(const std::optional<std::string>& serial) const;
  // Levels above 15 are refused before anything is sent.
  [[nodiscard]] AudioResult<AudioActionResult> set_volume(const std::optional<std::string>& serial,
                                                          std::uint32_t level) const;
  // Saves the current volume (when it can be read) under the headset's key,
  // then sets 0; a volume that cannot be saved fails the mute before it
  // changes anything. A mute while muted (volume 0 with a volume remembered)
  // keeps the remembered one; a volume of 0 with none remembered, or one
  // that cannot be read, saves nothing: the message says so and what an
  // unmute will set.
  [[nodiscard]] AudioResult<AudioActionResult> mute(const std::optional<std::string>& serial) const;
  // A stream whose volume reads above 0 is not muted and is left as it is
  // (the message says so); a volume remembered by an earlier mute is then
  // dropped, since the one set since is the user's. Otherwise sets the
  // remembered volume, which is removed only once that set succeeded; with
  // none remembered, a silent stream, or one whose volume cannot be read,
  // gets 8, named as the default.
  [[nodiscard]] AudioResult<AudioActionResult> unmute(const std::optional<std::string>& serial) const;

  // The remembered volume of the serial's key, capped at 15; none when the
  // file is missing or does not hold a number. The file is left in place.
  static std::optional<std::uint32_t> load_pre_mute_volume(const std::optional<std::string>& serial);
  // Replaces the remembered volume (atomically); a failure names the file
  // and why.
  static Expected<void, std::string> save_pre_mute_volume(const std::optional<std::string>& serial,
                                                          std::uint32_t volume);
  // Forgets the remembered volume. Failures are ignored.
  static void clear_pre_mute_volume(const std::optional<std::string>& serial);

 private:
  // (The pre-mute record is kept under `record_serial`, so that a mute and
  // an unmute of one headset meet.)
  // The remembered volume of a record key and the key of the record it came
  // from: its own, else one a mute that named no headset wrote under the key
  // of no serial (as records were once kept).
  struct Remembered {
    std::optional<std::uint32_t> volume;
    std::optional<std::string> key;
  };
  static Remembered remembered_for(const std::optional<std::string>& key);
};

}  // namespace qlix_lib::core::audio
