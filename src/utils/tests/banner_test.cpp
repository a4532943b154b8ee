/*
 * Tests the banner in two forms: the raw string, where colour codes are compared byte for byte,
 * and the text after strip_ansi, where positions are counted in characters. The helpers split both
 * into lines and count UTF-8 characters, because the frame and the art use three-byte characters.
 * The layout checks therefore rely on strip_ansi, which has its own test further down, as does the
 * data notice with its wrapping.
 */
#include "banner.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/wrap.h"

namespace qlix_lib::banner {
namespace {

// kB colours the frame, kBlock the full blocks and kShadow the strokes around them; kR ends any of
// them.
const std::string kB = "\x1b[38;5;238m";
const std::string kR = "\x1b[0m";
const std::string kBlock = "\x1b[38;5;33m";
const std::string kShadow = "\x1b[38;5;24m";

// Starts with one empty line, so n newlines give n + 1 entries: "a\n" gives "a" and "", and an
// empty string gives one empty line.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '\n') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "│" is E2 94 82 and counts
// once. This equals the width only while every character takes one column.
size_t columns(const std::string& s) {
  size_t n = 0;
  for (const char byte : s) n += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return n;
}

// Splits UTF-8 text into its characters.
std::vector<std::string> chars_of(const std::string& s) {
  std::vector<std::string> out;
  for (const char byte : s) {
    const auto c = static_cast<unsigned char>(byte);
    // A lead byte opens a new entry and continuation bytes join the last one, so the text must not
    // start in the middle of a character: back() needs an entry.
    if ((c & 0xC0) != 0x80) out.emplace_back();
    out.back() += static_cast<char>(c);
  }
  return out;
}

TEST(Banner, FifteenFramedLinesOfSixtyTwoColumns) {
  const std::string banner = banner_string();
  ASSERT_FALSE(banner.empty());
  EXPECT_NE(banner.back(), '\n');
  const std::vector<std::string> lines = split(banner);
  ASSERT_EQ(lines.size(), 15u);

  const std::vector<std::string> plain = split(strip_ansi(banner));
  ASSERT_EQ(plain.size(), 15u);
  for (size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + plain[i]);
    EXPECT_EQ(plain[i].find('\x1b'), std::string::npos);
    // 62 is the margin of 2, a bar, 58 columns inside and the other bar.
    EXPECT_EQ(columns(plain[i]), 62u);
    EXPECT_EQ(lines[i].rfind(kR), lines[i].size() - kR.size()) << "every line ends reset";
    // The first and last lines have corners instead of bars and are compared whole below.
    if (i == 0 || i == 14) continue;
    // The 3 is the byte length of "│" in UTF-8, as substr counts bytes.
    EXPECT_EQ(lines[i].substr(0, 2 + kB.size() + 3 + kR.size()), "  " + kB + "│" + kR);
    EXPECT_TRUE(lines[i].ends_with(kB + "│" + kR));
  }
  std::string rule;
  for (int i = 0; i < 58; ++i) rule += "─";
  EXPECT_EQ(lines[0], "  " + kB + "┌" + rule + "┐" + kR);
  EXPECT_EQ(lines[14], "  " + kB + "└" + rule + "┘" + kR);
  for (size_t i : {1u, 8u, 13u}) EXPECT_EQ(lines[i], "  " + kB + "│" + kR + std::string(58, ' ') + kB + "│" + kR);

  // The text column: subtitle, short rule, portal address, nothing.
  EXPECT_TRUE(plain[9].starts_with("  │ qlix" + std::string(39, ' ')));
  // 21 strokes and 22 spaces fill the 43 text columns, as "qlix" and 39 spaces do above. The empty
  // row below needs 44 spaces because it also counts the one after the bar.
  std::string short_rule;
  for (int i = 0; i < 21; ++i) short_rule += "─";
  EXPECT_TRUE(plain[10].starts_with("  │ " + short_rule + std::string(22, ' ')));
  EXPECT_TRUE(plain[11].starts_with("  │ https://")) << plain[11];
  EXPECT_TRUE(plain[12].starts_with("  │" + std::string(44, ' ')));
  for (size_t i = 9; i <= 12; ++i) EXPECT_TRUE(plain[i].ends_with(" │"));
}

// Title rows: centred art in the two tones, a colour code only where the
// colour changes, and no colour left open at the bar.
TEST(Banner, TitleArtIsCentredAndColouredPerCharacter) {
  const std::vector<std::string> lines = split(banner_string());
  const std::vector<std::string> shadow = {"═", "║", "╔", "╗", "╚", "╝", "╠", "╣", "╦", "╩", "╬", "░"};
  // Both start at the full inner width, so the minimum over the six title rows gives the margins
  // of the whole block rather than of one row.
  size_t left = 58, right = 58;
  for (size_t i = 2; i <= 7; ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    const std::string prefix = "  " + kB + "│" + kR;
    const std::string suffix = kB + "│" + kR;
    ASSERT_TRUE(lines[i].starts_with(prefix));
    ASSERT_TRUE(lines[i].ends_with(suffix));
    std::string inner = lines[i].substr(prefix.size(), lines[i].size() - prefix.size() - suffix.size());

    std::string current;  // empty: no colour
    std::string art;
    size_t pos = 0;
    while (pos < inner.size()) {
      if (inner[pos] == '\x1b') {
        const size_t end = inner.find('m', pos);
        ASSERT_NE(end, std::string::npos);
        std::string code = inner.substr(pos, end + 1 - pos);
        // A reset counts as no colour, so a reset written while no colour is open fails the change
        // check below, just like a repeated colour code.
        std::string next = code == kR ? "" : code;
        ASSERT_TRUE(code == kR || code == kBlock || code == kShadow) << "unexpected code";
        EXPECT_NE(next, current) << "code written without a change at byte " << pos;
        current = next;
        pos = end + 1;
        continue;
      }
      // Takes in the continuation bytes, so a character such as "█" (three bytes) is compared as a
      // whole.
      size_t len = 1;
      while (pos + len < inner.size() && (static_cast<unsigned char>(inner[pos + len]) & 0xC0) == 0x80) ++len;
      const std::string ch = inner.substr(pos, len);
      std::string want;
      if (ch == "█") {
        want = kBlock;
      } else if (std::find(shadow.begin(), shadow.end(), ch) != shadow.end()) {
        want = kShadow;
      } else {
        EXPECT_EQ(ch, " ") << "only blocks, shadow strokes and spaces in the art";
      }
      // want stays empty for a space, so a colour must be reset before a gap, not carried across
      // it.
      EXPECT_EQ(current, want) << "wrong colour for " << ch;
      art += ch;
      pos += len;
    }
    EXPECT_EQ(current, "") << "row ends inside a colour";

    ASSERT_EQ(columns(art), 58u);
    // Spaces are one byte each, so byte offsets at the edges are columns.
    left = std::min(left, art.find_first_not_of(' '));
    // The last non-space byte is the end of the last character, so the difference is the number of
    // trailing spaces. In a blank row npos wraps this to the full 58, which leaves the minimum as
    // it was.
    right = std::min(right, art.size() - 1 - art.find_last_not_of(' '));
  }
  // The art block as a whole: 31 or 32 columns, the spare split with the
  // smaller half on the left.
  const size_t art_width = 58 - left - right;
  // With 31 columns of art 27 are spare: 27 / 2 = 13 on the left and 14 on the right. With 32
  // columns both sides get 13.
  EXPECT_EQ(left, (58 - art_width) / 2);
  EXPECT_TRUE(art_width == 31 || art_width == 32) << art_width;
}

TEST(Banner, EmblemRowsAreThirteenColumnsOfHalfBlocks) {
  const std::vector<std::string> plain = split(strip_ansi(banner_string()));
  for (size_t i = 9; i <= 12; ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    // One entry per character makes the index a column; a byte index into the line would drift
    // after the first bar.
    const std::vector<std::string> chars = chars_of(plain[i]);
    ASSERT_EQ(chars.size(), 62u);
    // Margin 2, bar, space, text column 43, then the emblem.
    for (size_t k = 47; k < 60; ++k) {
      EXPECT_TRUE(chars[k] == " " || chars[k] == "▀" || chars[k] == "▄" || chars[k] == "█") << chars[k];
    }
  }
}

TEST(Banner, StripAnsiRemovesOnlyColourSequences) {
  struct Case {
    std::string in, want;
  };
  // A sequence without digits is still removed, while one that ends in another letter than m, or
  // is cut off before its m, stays in the text.
  const Case cases[] = {
      {"\x1b[38;5;33m█\x1b[0m x", "█ x"},
      {"\x1b[2m\x1b[38;5;39mab\x1b[0m", "ab"},
      {"\x1b[m plain", " plain"},
      {"keep \x1b[2J and \x1b[12", "keep \x1b[2J and \x1b[12"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_ansi(c.in), c.want);
}

TEST(Banner, DataNoticeNamesTheProgramAndWrapsAtEighty) {
  EXPECT_EQ(data_notice("qlix"),
            "Zelt collects essential data, and uses this data across Zelt Products, to ensure that Zelt Sorvane "
            "SDKs and developer tools work properly and to help maintain safety, security and integrity. Run `qlix "
            "telemetry about` to learn more.");
  // A second name shows that the command in the notice follows the argument.
  const std::string other = data_notice("quillnav");
  EXPECT_TRUE(other.ends_with(" Run `quillnav telemetry about` to learn more.")) << other;
  const auto lines = utils::wrap_optimal_fit(other, kDataNoticeWidth);
  // Joining the wrapped lines with single spaces must give the notice back, which proves that
  // wrapping dropped, split or repeated no word.
  std::string joined;
  for (const std::string& l : lines) {
    EXPECT_LE(columns(l), kDataNoticeWidth) << l;
    joined += (joined.empty() ? "" : " ") + l;
  }
  EXPECT_EQ(joined, other);
}

// The expected name is tied to the build target, so renaming the test executable means changing it
// here too.
TEST(Banner, ProgramNameIsTheRunningExecutable) {
  // This test runs from the test executable, so that is the name.
  EXPECT_EQ(program_name_for_notice(), "qlix_utils_tests");
}

}  // namespace
}  // namespace qlix_lib::banner
