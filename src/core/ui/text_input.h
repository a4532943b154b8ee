// Text entry on the headset: the requested text split into the steps the
// device's input tool can take, one shell command line each. Runs of plain
// characters go as literal text (a space written "%s", which the input tool
// turns back into a space), tab and line feed as key presses, and each
// character the shell or the input tool would take specially on its own.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qlix_lib::core::ui {

struct InputAction {
  enum class Kind {
    Text,      // a chunk: "input text '{}'"
    KeyEvent,  // a key code name: "input keyevent {}"
    Special,   // one character: its key event, or "input text '{}'" alone
  };
  Kind kind = Kind::Text;
  std::string value;  // the chunk, the key code name, or the one character

  bool operator==(const InputAction&) const = default;
};

// The steps for `text`, in order; empty text gives none.
//
// A "%" is its own step, sent as the one-character text "%": the input tool
// reads "%s" as a space, so a "%" sent inside a chunk would turn a literal
// "%s" of the text into a blank. The caller refuses control characters
// other than tab and line feed beforehand (`find_refused_character`).
std::vector<InputAction> encode_for_adb_input(std::string_view text);

// The device shell line of one step.
std::string command_for(const InputAction& action);

// The first character of `text` that is refused: NUL or another C0 control
// character other than tab and line feed (carriage return included). Its
// byte offset, or npos when every character can be typed.
std::size_t find_refused_character(std::string_view text);

}  // namespace qlix_lib::core::ui
