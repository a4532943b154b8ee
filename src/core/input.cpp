#include "core/input.h"

#include <utility>

#include "core/adb_tool_error.h"
#include "core/feature_support.h"
#include "utils/text.h"

namespace qlix_lib::core::input {

namespace {

// What follows the key in the UnknownKey message.
constexpr std::string_view kUnknownKeyTail =
    "'. Supported: back, home, enter, tab, del, space, volume_up, volume_down, up, down, left, right, escape, "
    "power, menu, or a raw KEYCODE_* / numeric keycode";

std::string invalid_count_message(const std::string&, std::uint64_t count) {
  return "Key count must be from 1 to " + std::to_string(kMaxKeyCount) + ", got " + std::to_string(count);
}

std::string command_too_long_message(const std::string&, std::uint64_t bytes) {
  return "Key command too long: " + std::to_string(bytes) + " bytes (at most " + std::to_string(kMaxKeyCommandBytes) +
         ")";
}

// Friendly names (lower case) and the key code each one sends.
constexpr std::pair<std::string_view, std::string_view> kKeyTable[] = {
    {"up", "KEYCODE_DPAD_UP"},
    {"dpad_up", "KEYCODE_DPAD_UP"},
    {"down", "KEYCODE_DPAD_DOWN"},
    {"dpad_down", "KEYCODE_DPAD_DOWN"},
    {"left", "KEYCODE_DPAD_LEFT"},
    {"dpad_left", "KEYCODE_DPAD_LEFT"},
    {"right", "KEYCODE_DPAD_RIGHT"},
    {"dpad_right", "KEYCODE_DPAD_RIGHT"},
    {"ok", "KEYCODE_DPAD_CENTER"},
    {"center", "KEYCODE_DPAD_CENTER"},
    {"dpad_center", "KEYCODE_DPAD_CENTER"},
    {"enter", "KEYCODE_ENTER"},
    {"return", "KEYCODE_ENTER"},
    {"tab", "KEYCODE_TAB"},
    {"space", "KEYCODE_SPACE"},
    {"del", "KEYCODE_DEL"},
    {"delete", "KEYCODE_DEL"},
    {"backspace", "KEYCODE_DEL"},
    {"forward_del", "KEYCODE_FORWARD_DEL"},
    {"forward_delete", "KEYCODE_FORWARD_DEL"},
    {"esc", "KEYCODE_ESCAPE"},
    {"escape", "KEYCODE_ESCAPE"},
    {"back", "KEYCODE_BACK"},
    {"home", "KEYCODE_HOME"},
    {"menu", "KEYCODE_APP_SWITCH"},
    {"recents", "KEYCODE_APP_SWITCH"},
    {"app_switch", "KEYCODE_APP_SWITCH"},
    {"power", "KEYCODE_POWER"},
    {"sleep", "KEYCODE_SLEEP"},
    {"wake", "KEYCODE_WAKEUP"},
    {"wakeup", "KEYCODE_WAKEUP"},
    {"mute", "KEYCODE_VOLUME_MUTE"},
    {"volume_mute", "KEYCODE_VOLUME_MUTE"},
    {"vol_up", "KEYCODE_VOLUME_UP"},
    {"volume_up", "KEYCODE_VOLUME_UP"},
    {"vol_down", "KEYCODE_VOLUME_DOWN"},
    {"volume_down", "KEYCODE_VOLUME_DOWN"},
    {"play", "KEYCODE_MEDIA_PLAY"},
    {"media_play", "KEYCODE_MEDIA_PLAY"},
    {"pause", "KEYCODE_MEDIA_PAUSE"},
    {"media_pause", "KEYCODE_MEDIA_PAUSE"},
    {"play_pause", "KEYCODE_MEDIA_PLAY_PAUSE"},
    {"media_play_pause", "KEYCODE_MEDIA_PLAY_PAUSE"},
    {"stop", "KEYCODE_MEDIA_STOP"},
    {"media_stop", "KEYCODE_MEDIA_STOP"},
    {"next", "KEYCODE_MEDIA_NEXT"},
    {"media_next", "KEYCODE_MEDIA_NEXT"},
    {"previous", "KEYCODE_MEDIA_PREVIOUS"},
    {"media_previous", "KEYCODE_MEDIA_PREVIOUS"},
    {"camera", "KEYCODE_CAMERA"},
    {"search", "KEYCODE_SEARCH"},
    {"settings", "KEYCODE_SETTINGS"},
    {"notification", "KEYCODE_NOTIFICATION"},
    {"notifications", "KEYCODE_NOTIFICATION"},
};

bool is_plain_word(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::span<const ErrorKindRow<InputErrorKind>> InputError::kinds() {
  using P = ErrorPayload;
  static constexpr ErrorKindRow<Kind> rows[] = {
      {Kind::Adb, "Adb", P::Adb},
      {Kind::Settings, "Settings", P::Settings, "Settings error: "},
      {Kind::UnknownKey, "UnknownKey", P::Text, "Unknown key '", kUnknownKeyTail},
      {Kind::SendFailed, "SendFailed", P::Text, "Key send failed: "},
      {Kind::InvalidCount, "InvalidCount", P::Number, {}, {}, &invalid_count_message},
      {Kind::CommandTooLong, "CommandTooLong", P::Number, {}, {}, &command_too_long_message},
  };
  return rows;
}

qlix_tool_runtime::ToolError to_tool_error(const InputError& error) {
  using qlix_tool_runtime::ToolError;
  switch (error.kind()) {
    case InputError::Kind::Adb: return core::from_adb_error(*error.adb_error());
    case InputError::Kind::Settings: return ToolError::make(ToolError::Kind::Internal, error.message());
    case InputError::Kind::SendFailed: return ToolError::make(ToolError::Kind::AdbError, error.message());
    case InputError::Kind::UnknownKey:
    case InputError::Kind::InvalidCount:
    case InputError::Kind::CommandTooLong: return ToolError::make(ToolError::Kind::InvalidArgument, error.message());
  }
  return ToolError::make(ToolError::Kind::Internal, error.message());
}

InputResult<std::string> resolve_keycode(std::string_view key) {
  std::string lowered(key);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [name, code] : kKeyTable) {
    if (name == lowered) return std::string(code);
  }
  if (key.starts_with("KEYCODE_")) return std::string(key);
  if (utils::parse_u32(key)) return std::string(key);
  return unexpected(InputError::unknown_key(std::string(key)));
}

InputResult<std::string> build_key_command(std::string_view keycode, std::uint32_t count) {
  if (count == 0 || count > kMaxKeyCount) return unexpected(InputError::invalid_count(count));
  const std::string word = is_plain_word(keycode) ? std::string(keycode) : utils::shell_quote(keycode);
  const std::string prefix = "input keyevent";
  const std::size_t length = prefix.size() + static_cast<std::size_t>(count) * (word.size() + 1);
  if (length > kMaxKeyCommandBytes) return unexpected(InputError::command_too_long(length));
  std::string command = prefix;
  command.reserve(length);
  for (std::uint32_t i = 0; i < count; ++i) {
    command.push_back(' ');
    command += word;
  }
  return command;
}

InputResult<InputOperations> InputOperations::make(Context& context) {
  auto setup = support::load_bridge(context, &InputError::adb, &InputError::settings);
  if (!setup) return unexpected(std::move(setup.error()));
  return InputOperations(std::move(setup->client), std::move(setup->default_device));
}

InputResult<void> InputOperations::send_key(const std::optional<std::string>& serial, std::string_view keycode,
                                            std::uint32_t count) const {
  auto command = build_key_command(keycode, count);
  if (!command) return unexpected(command.error());
  const adb::AdbClient client = get_client(serial);
  auto sent = support::send_input(*client.backend, *command, limits_);
  if (!sent) return unexpected(InputError::send_failed(sent.error().message()));
  return {};
}

}  // namespace qlix_lib::core::input
