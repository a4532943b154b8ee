// Splitting typed text into the input tool's steps and their command lines.
#include <gtest/gtest.h>

#include "core/ui/operations.h"
#include "core/ui/text_input.h"

namespace qlix_lib::core::ui {
namespace {

using K = InputAction::Kind;

// The command lines of `text`, in order.
std::vector<std::string> commands(std::string_view text) {
  std::vector<std::string> out;
  for (const InputAction& a : encode_for_adb_input(text)) out.push_back(command_for(a));
  return out;
}

TEST(TextEntry, Steps) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<InputAction> want;
  };
  const Case cases[] = {
      {"blanks become %s", "hello world", {{K::Text, "hello%sworld"}}},
      {"two blanks", "  ", {{K::Text, "%s%s"}}},
      {"tab and line feed are keys, no empty chunks",
       "a\tb\n",
       {{K::Text, "a"}, {K::KeyEvent, "KEYCODE_TAB"}, {K::Text, "b"}, {K::KeyEvent, "KEYCODE_ENTER"}}},
      {"apostrophe", "it's", {{K::Text, "it"}, {K::Special, "'"}, {K::Text, "s"}}},
      {"dollar", "$5", {{K::Special, "$"}, {K::Text, "5"}}},
      {"plain punctuation", "1+2=3", {{K::Text, "1+2=3"}}},
      {"plain punctuation 2", "x-y/z", {{K::Text, "x-y/z"}}},
      {"plain punctuation 3", "a_b.c?!#,:@", {{K::Text, "a_b.c?!#,:@"}}},
      {"two specials in a row", "()", {{K::Special, "("}, {K::Special, ")"}}},
      {"non-ASCII stays in the chunk",
       "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5",
       {{K::Text, "\xC3\xA9t\xC3\xA9%s\xE6\x97\xA5"}}},
      {"empty text", "", {}},
      // A literal "%s" must be typed as itself: the "%" goes on its own.
      {"percent s", "a b%s", {{K::Text, "a%sb"}, {K::Special, "%"}, {K::Text, "s"}}},
      {"DEL joins the chunk", "a\x7f", {{K::Text, "a\x7f"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_for_adb_input(c.text), c.want);
  }
}

TEST(TextEntry, EverySpecialCharacterHasItsCommand) {
  struct Case {
    char c;
    const char* command;
  };
  const Case cases[] = {
      {'&', "input keyevent KEYCODE_AMPERSAND"},
      {'\'', "input keyevent KEYCODE_APOSTROPHE"},
      {'(', "input keyevent KEYCODE_NUMPAD_LEFT_PAREN"},
      {')', "input keyevent KEYCODE_NUMPAD_RIGHT_PAREN"},
      {'*', "input keyevent KEYCODE_STAR"},
      {';', "input keyevent KEYCODE_SEMICOLON"},
      {'[', "input keyevent KEYCODE_LEFT_BRACKET"},
      {'\\', "input keyevent KEYCODE_BACKSLASH"},
      {']', "input keyevent KEYCODE_RIGHT_BRACKET"},
      {'`', "input keyevent KEYCODE_GRAVE"},
      {'"', "input text '\"'"},
      {'$', "input text '$'"},
      {'<', "input text '<'"},
      {'>', "input text '>'"},
      {'^', "input text '^'"},
      {'{', "input text '{'"},
      {'}', "input text '}'"},
      {'|', "input text '|'"},
      {'~', "input text '~'"},
      {'%', "input text '%'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    const std::string text = std::string("a") + c.c + "b";
    EXPECT_EQ(commands(text), (std::vector<std::string>{"input text 'a'", c.command, "input text 'b'"}));
  }
}

TEST(TextEntry, ChunksNeverHoldAQuoteOrAControlCharacter) {
  // Every byte value but the refused control characters.
  std::string all;
  for (int b = 1; b < 256; ++b) {
    if (b >= 0x20 || b == '\t' || b == '\n') all.push_back(static_cast<char>(b));
  }
  ASSERT_EQ(find_refused_character(all), std::string::npos);
  for (const InputAction& a : encode_for_adb_input(all)) {
    if (a.kind != K::Text) continue;
    EXPECT_EQ(a.value.find_first_of("'\t\n$\"\\`"), std::string::npos);
    for (size_t i = 0; i < a.value.size(); ++i) {
      if (a.value[i] == '%') {
        EXPECT_EQ(a.value.substr(i, 2), "%s") << "only a blank is written with %";
      }
      EXPECT_NE(a.value[i], '\'');
    }
  }
}

TEST(TextEntry, ControlCharactersAreRefused) {
  EXPECT_EQ(find_refused_character("ok\ttab\nline"), std::string::npos);
  EXPECT_EQ(find_refused_character(std::string("a\0b", 3)), 1u);
  EXPECT_EQ(find_refused_character("ab\r"), 2u);
  EXPECT_EQ(find_refused_character("\x1b[0m"), 0u);
  auto refused = refuse_untypable(std::string("pw\0", 3));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), UiError::Kind::InvalidText);
  EXPECT_EQ(to_tool_error(*refused).message(),
            "Invalid argument: the text holds the control character U+0000 at byte 2, which cannot be typed");
  EXPECT_FALSE(refuse_untypable("fine"));
}

}  // namespace
}  // namespace qlix_lib::core::ui
