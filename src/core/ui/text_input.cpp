#include "core/ui/text_input.h"

#include <string_view>

namespace qlix_lib::core::ui {
namespace {

bool is_plain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#+,-./:=?@_").find(c) != std::string_view::npos;
}

// The characters sent one at a time: the shell's and the input tool's own,
// and "%" (see `encode_for_adb_input`).
bool is_special(char c) { return std::string_view("\"$&'()*;<>[\\]^`{|}~%").find(c) != std::string_view::npos; }

std::string_view key_code_of(char c) {
  switch (c) {
    case '&': return "KEYCODE_AMPERSAND";
    case '\'': return "KEYCODE_APOSTROPHE";
    case '(': return "KEYCODE_NUMPAD_LEFT_PAREN";
    case ')': return "KEYCODE_NUMPAD_RIGHT_PAREN";
    case '*': return "KEYCODE_STAR";
    case ';': return "KEYCODE_SEMICOLON";
    case '[': return "KEYCODE_LEFT_BRACKET";
    case '\\': return "KEYCODE_BACKSLASH";
    case ']': return "KEYCODE_RIGHT_BRACKET";
    case '`': return "KEYCODE_GRAVE";
    default: return {};
  }
}

}  // namespace

std::vector<InputAction> encode_for_adb_input(std::string_view text) {
  std::vector<InputAction> steps;
  std::string chunk;
  auto close = [&] {
    if (chunk.empty()) return;
    steps.push_back({InputAction::Kind::Text, std::move(chunk)});
    chunk.clear();
  };
  // Bytes of multi-byte characters (0x80 and above) are never plain or
  // special, so they join the chunk unchanged, whole.
  for (char c : text) {
    if (is_plain(c)) {
      chunk.push_back(c);
    } else if (c == ' ') {
      chunk += "%s";
    } else if (c == '\t') {
      close();
      steps.push_back({InputAction::Kind::KeyEvent, "KEYCODE_TAB"});
    } else if (c == '\n') {
      close();
      steps.push_back({InputAction::Kind::KeyEvent, "KEYCODE_ENTER"});
    } else if (is_special(c)) {
      close();
      steps.push_back({InputAction::Kind::Special, std::string(1, c)});
    } else {
      chunk.push_back(c);
    }
  }
  close();
  return steps;
}

std::string command_for(const InputAction& action) {
  switch (action.kind) {
    case InputAction::Kind::Text: return "input text '" + action.value + "'";
    case InputAction::Kind::KeyEvent: return "input keyevent " + action.value;
    case InputAction::Kind::Special: {
      const std::string_view code = action.value.size() == 1 ? key_code_of(action.value[0]) : std::string_view();
      if (!code.empty()) return "input keyevent " + std::string(code);
      return "input text '" + action.value + "'";
    }
  }
  return {};
}

std::size_t find_refused_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n') return i;
  }
  return std::string_view::npos;
}

}  // namespace qlix_lib::core::ui
