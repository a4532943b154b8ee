#include "core/audio.h"

#include <algorithm>
#include <fstream>
#include <iostream>

#include "adb/device.h"
#include "core/feature_support.h"
#include "utils/log.h"
#include "utils/text.h"

namespace qlix_lib::core::audio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGetVolume = "cmd media_session volume --get --stream 3";
constexpr const char* kAudioDump = "dumpsys audio";

std::string set_volume_command(std::uint32_t level) {
  return "cmd media_session volume --set " + std::to_string(level) + " --stream 3";
}

std::shared_ptr<spdlog::logger> logger() { return log::logger("core::audio"); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first whitespace-separated word after the first "volume is ".
std::optional<std::uint32_t> volume_after_marker(std::string_view line) {
  const size_t at = line.find("volume is ");
  if (at == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> words = utils::split_whitespace(line.substr(at + 10));
  if (words.empty()) return std::nullopt;
  return utils::parse_u32(words.front());
}

}  // namespace

std::span<const ErrorKindRow<AudioErrorKind>> AudioError::kinds() {
  static constexpr ErrorKindRow<Kind> rows[] = {
      {Kind::Adb, "Adb", ErrorPayload::Adb, "ADB error: "},
      {Kind::Settings, "Settings", ErrorPayload::Settings, "Settings error: "},
      {Kind::OperationFailed, "OperationFailed", ErrorPayload::Text, "Audio operation failed: "},
  };
  return rows;
}

nlohmann::ordered_json AudioStatus::to_json() const {
  nlohmann::ordered_json j;
  j["volume"] = volume ? nlohmann::ordered_json(*volume) : nlohmann::ordered_json(nullptr);
  j["volume_max"] = volume_max ? nlohmann::ordered_json(*volume_max) : nlohmann::ordered_json(nullptr);
  j["muted"] = muted ? nlohmann::ordered_json(*muted) : nlohmann::ordered_json(nullptr);
  j["message"] = message;
  return j;
}

nlohmann::ordered_json AudioActionResult::to_json() const {
  nlohmann::ordered_json j;
  j["success"] = success;
  j["action"] = action;
  j["message"] = message;
  return j;
}

VolumeReading parse_volume_output(std::string_view output) {
  VolumeReading reading;
  for (const std::string& raw : utils::split_lines(output)) {
    const std::string_view line = utils::trim(raw);
    if (!contains(line, "volume is")) continue;
    if (contains(line, "volume is ")) reading.volume = volume_after_marker(line);
    if (const size_t at = line.find("[0.."); at != std::string_view::npos) {
      std::string_view rest = line.substr(at + 4);
      while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
      reading.volume_max = utils::parse_u32(rest);
    }
  }
  return reading;
}

std::optional<std::uint32_t> parse_current_volume(std::string_view output) {
  for (const std::string& raw : utils::split_lines(output)) {
    if (contains(raw, "volume is")) return volume_after_marker(utils::trim(raw));
  }
  return std::nullopt;
}

std::optional<bool> parse_muted(std::string_view audio_dump) {
  const auto is_mute_line = [](std::string_view line) {
    return contains(line, "Muted:") && !contains(line, "Internally");
  };
  const std::vector<std::string> lines = utils::split_lines(audio_dump);
  // The dump lists every stream under its own heading; ours is the music
  // stream's, up to the next heading ("- STREAM_RING:", "- mode = ...").
  for (size_t i = 0; i < lines.size(); ++i) {
    if (utils::trim(lines[i]) != "- STREAM_MUSIC:") continue;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      const std::string_view line = utils::trim(lines[j]);
      if (line.starts_with("- ")) break;
      if (is_mute_line(line)) return contains(line, "true");
    }
    return std::nullopt;
  }
  // A dump without stream headings: its one mute line, when it has one; of
  // several, which is the music stream's is not known. One with other
  // streams' headings only says nothing of the music stream.
  std::optional<bool> muted;
  for (const std::string& line : lines) {
    if (utils::trim(line).starts_with("- STREAM_")) return std::nullopt;
    if (!is_mute_line(line)) continue;
    if (muted) return std::nullopt;
    muted = contains(line, "true");
  }
  return muted;
}

AudioStatus make_audio_status(const VolumeReading& reading, std::optional<bool> muted) {
  AudioStatus status;
  status.volume = reading.volume;
  status.volume_max = reading.volume_max;
  status.muted = muted;
  std::string volume_text = "unknown";
  if (reading.volume) {
    volume_text = std::to_string(*reading.volume);
    if (reading.volume_max) volume_text += "/" + std::to_string(*reading.volume_max);
  }
  const std::string state_text = muted ? (*muted ? "muted" : "unmuted") : "unknown";
  status.message = "Volume: " + volume_text + ", State: " + state_text;
  return status;
}

void print_audio_status(const AudioStatus& status, std::ostream& out) {
  if (status.volume) {
    out << "  Volume: " << *status.volume;
    if (status.volume_max) out << "/" << *status.volume_max;
    out << "\n";
  }
  if (status.muted) out << "  Muted: " << (*status.muted ? "yes" : "no") << "\n";
}

void print_audio_status(const AudioStatus& status) { print_audio_status(status, std::cout); }

std::optional<fs::path> pre_mute_volume_path(const std::optional<std::string>& serial) {
  auto dir = config::config_dir();
  if (!dir) return std::nullopt;
  return *dir / ("pre-mute-volume-" + support::device_file_key(serial) + ".txt");
}

AudioResult<AudioOperations> AudioOperations::make(Context& context) {
  auto setup = support::load_bridge(context, &AudioError::adb, &AudioError::settings);
  if (!setup) return unexpected(std::move(setup.error()));
  return AudioOperations(std::move(setup->client), std::move(setup->default_device));
}

AudioStatus AudioOperations::get_status(const std::optional<std::string>& serial) const {
  const adb::AdbClient client = get_client(serial);
  auto volume = client.backend->shell(kGetVolume, limits_);
  const VolumeReading reading = parse_volume_output(volume ? *volume : std::string());
  auto dump = client.backend->shell(kAudioDump, limits_);
  return make_audio_status(reading, parse_muted(dump ? *dump : std::string()));
}

AudioResult<AudioStatus> AudioOperations::query_status(const std::optional<std::string>& serial) const {
  const adb::AdbClient client = get_client(serial);
  auto volume = client.backend->shell(kGetVolume, limits_);
  auto dump = client.backend->shell(kAudioDump, limits_);
  if (!volume && !dump) return unexpected(AudioError::adb(std::move(volume.error())));
  const VolumeReading reading = parse_volume_output(volume ? *volume : std::string());
  return make_audio_status(reading, parse_muted(dump ? *dump : std::string()));
}

AudioResult<AudioActionResult> AudioOperations::set_volume(const std::optional<std::string>& serial,
                                                           std::uint32_t level) const {
  if (level > kMaxVolume) {
    return unexpected(AudioError::operation_failed("Volume must be 0-15, got " + std::to_string(level)));
  }
  const adb::AdbClient client = get_client(serial);
  if (auto set = adb::shell_checked(*client.backend, set_volume_command(level), limits_); !set) {
    return unexpected(AudioError::operation_failed("Failed to set volume: " + set.error().message()));
  }
  return AudioActionResult{true, "set_volume", "Volume set to " + std::to_string(level)};
}

AudioOperations::Remembered AudioOperations::remembered_for(const std::optional<std::string>& key) {
  if (auto volume = load_pre_mute_volume(key)) return {volume, key};
  // A record written before records were keyed by the headset: a mute that
  // named none saved it under the key of no serial.
  if (key) {
    if (auto volume = load_pre_mute_volume(std::nullopt)) return {volume, std::nullopt};
  }
  return {std::nullopt, key};
}

AudioResult<AudioActionResult> AudioOperations::mute(const std::optional<std::string>& serial) const {
  const adb::AdbClient client = get_client(serial);
  const std::optional<std::string> key = record_serial(serial);
  const Remembered record = remembered_for(key);
  const std::optional<std::uint32_t> remembered = record.volume;
  std::optional<std::uint32_t> was;  // the user's volume, as the unmute will restore it
  std::string unread;                // why the volume before the mute is not known
  bool saved_now = false;            // this mute replaced the record
  auto current = client.backend->shell(kGetVolume, limits_);
  const std::optional<std::uint32_t> read = current ? parse_current_volume(*current) : std::nullopt;
  if (read && *read == 0 && remembered) {
    // Muted already: the volume remembered by that mute is still the
    // user's, and 0 in its place would be what the unmute "restores".
    was = *remembered;
  } else if (read && *read == 0) {
    // Silent already, and no mute saved a volume (or the one before could
    // not read it): 0 is the mute's volume, not one to restore.
  } else if (read) {
    // Saved before anything changes: a mute whose volume could not be kept
    // would leave the unmute to guess it.
    if (auto saved = save_pre_mute_volume(key, *read); !saved) {
      return unexpected(AudioError::operation_failed("Failed to mute: could not save the volume before the mute (" +
                                                     std::to_string(*read) + "): " + saved.error() +
                                                     "; nothing was changed"));
    }
    // The older record it replaces would be restored by a later unmute.
    if (record.key != key) clear_pre_mute_volume(record.key);
    was = *read;
    saved_now = true;
  } else if (!current) {
    unread = current.error().message();
  } else {
    const std::string_view said = utils::trim(*current);
    unread = said.empty() ? std::string("the device printed nothing") : "no volume in \"" + std::string(said) + "\"";
  }
  // A volume that could not be read does not stop the mute, and nothing is
  // saved for it; the message says so and what an unmute will set.
  auto set = client.backend->execute({"shell", set_volume_command(0)}, limits_);
  if (!set || !set->success()) {
    // A set the headset refused left it as it was: the record goes back to
    // what it held, or a later unmute would set this volume over one the
    // user chose meanwhile. A cut step may have muted it; the record stays.
    if (saved_now && set && !set->cut) {
      clear_pre_mute_volume(key);
      if (remembered) (void)save_pre_mute_volume(record.key, *remembered);
    }
    return unexpected(AudioError::operation_failed(
        "Failed to mute: " + (set ? adb::AdbError::command_failed(set->words()) : set.error()).message()));
  }
  std::string message = "Audio muted";
  if (was) {
    message += " (was " + std::to_string(*was) + ")";
  } else {
    message += " (" +
               (read ? std::string("the volume was already 0, so none was saved")
                     : "the volume before it could not be read: " + std::string(utils::trim(unread))) +
               "; " +
               (remembered ? "unmute restores the volume saved earlier, " + std::to_string(*remembered)
                           : "unmute sets the default volume, " + std::to_string(kDefaultUnmuteVolume)) +
               ")";
  }
  return AudioActionResult{true, "mute", message};
}

AudioResult<AudioActionResult> AudioOperations::unmute(const std::optional<std::string>& serial) const {
  const Remembered record = remembered_for(record_serial(serial));
  const std::optional<std::uint32_t> remembered = record.volume;
  const std::uint32_t volume = remembered.value_or(kDefaultUnmuteVolume);
  const adb::AdbClient client = get_client(serial);
  // A stream that can be heard is not muted and keeps its volume, also when
  // a mute saved one: a volume set since (here or on the headset) is the
  // user's latest choice, and the saved one is dropped, or a later unmute
  // would still raise the stream to it. A silent stream (or one whose
  // volume cannot be read) gets the saved volume, else the default.
  auto current = client.backend->shell(kGetVolume, limits_);
  const std::optional<std::uint32_t> read = current ? parse_current_volume(*current) : std::nullopt;
  if (read && *read > 0) {
    if (!remembered) {
      return AudioActionResult{true, "unmute",
                               "Audio not muted (volume is " + std::to_string(*read) +
                                   "; no volume was saved by a mute, so it was left as it is)"};
    }
    clear_pre_mute_volume(record.key);
    return AudioActionResult{true, "unmute",
                             "Audio not muted (volume is " + std::to_string(*read) +
                                 ", left as it is; the volume saved by the earlier mute, " +
                                 std::to_string(*remembered) + ", was dropped)"};
  }
  if (auto set = adb::shell_checked(*client.backend, set_volume_command(volume), limits_); !set) {
    return unexpected(AudioError::operation_failed("Failed to unmute: " + set.error().message()));
  }
  // Only a volume that was read is consumed; a file that held no number stays.
  if (!remembered) {
    // Not the user's volume: no mute saved one.
    return AudioActionResult{true, "unmute",
                             "Audio unmuted (no volume was saved by a mute; set to the default volume, " +
                                 std::to_string(volume) + ")"};
  }
  clear_pre_mute_volume(record.key);
  std::string message = "Audio unmuted (volume restored to " + std::to_string(volume);
  if (!read) {
    // Restored without knowing whether the stream was silent: said, so
    // that a volume set since is not raised without a word.
    std::string why;
    if (!current) {
      why = current.error().message();
    } else {
      const std::string_view said = utils::trim(*current);
      why = said.empty() ? std::string("the device printed nothing") : "no volume in \"" + std::string(said) + "\"";
    }
    message += "; the volume before could not be read: " + std::string(utils::trim(why));
  }
  return AudioActionResult{true, "unmute", message + ")"};
}

std::optional<std::uint32_t> AudioOperations::load_pre_mute_volume(const std::optional<std::string>& serial) {
  const std::optional<fs::path> path = pre_mute_volume_path(serial);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // The file holds a few digits; anything much longer is not a volume.
  constexpr size_t kLimit = 4096;
  std::string text(kLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || static_cast<size_t>(in.gcount()) > kLimit) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  const std::optional<std::uint32_t> value = utils::parse_u32(utils::trim(text));
  if (!value) return std::nullopt;
  return std::min(*value, kMaxVolume);
}

Expected<void, std::string> AudioOperations::save_pre_mute_volume(const std::optional<std::string>& serial,
                                                                   std::uint32_t volume) {
  const std::optional<fs::path> path = pre_mute_volume_path(serial);
  if (!path) return unexpected(std::string("no configuration folder to keep it in"));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (auto written = support::write_file_atomically(*path, std::to_string(volume)); !written) {
    logger()->debug("Failed to save the pre-mute volume to {}: {}", path->string(), written.error().message());
    return unexpected(path->string() + ": " + written.error().message());
  }
  return {};
}

void AudioOperations::clear_pre_mute_volume(const std::optional<std::string>& serial) {
  const std::optional<fs::path> path = pre_mute_volume_path(serial);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

}  // namespace qlix_lib::core::audio
