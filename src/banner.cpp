#include "banner.h"

#include <array>
#include <filesystem>
#include <optional>

#include "utils/platform.h"
#include "utils/text.h"

#ifndef QLIX_PORTAL_URL
#define QLIX_PORTAL_URL "https://developers.zelt.example/trelk"
#endif

namespace qlix_lib::banner {

namespace {

constexpr std::string_view kFrame = "\x1b[38;5;238m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kSubtitleColour = "\x1b[38;5;245m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kEmblemColour = "\x1b[38;5;39m";
constexpr std::string_view kBlockColour = "\x1b[38;5;33m";
constexpr std::string_view kShadowColour = "\x1b[38;5;24m";

constexpr size_t kInnerWidth = 58;
constexpr size_t kTextColumnWidth = 43;
constexpr size_t kFrameRuleLength = kInnerWidth;
constexpr size_t kShortRuleLength = 21;

constexpr std::string_view kSubtitle = "qlix";
constexpr std::string_view kPortalAddress = QLIX_PORTAL_URL;

// The program name in block letters with a double-line shadow, 31 columns.
constexpr std::array<std::string_view, 6> kTitleArt = {
    " ██████╗    ██╗     ██╗██╗  ██╗", "██╔═══██╗   ██║     ██║╚██╗██╔╝", "██║   ██║   ██║     ██║ ╚███╔╝ ",
    "██║   ██║   ██║     ██║ ██╔██╗ ", "╚██████╔██╗ ███████╗██║██╔╝ ██╗", " ╚═════╝╚═╝ ╚══════╝╚═╝╚═╝  ╚═╝",
};

// A headset seen from the front, 13 columns.
constexpr std::array<std::string_view, 4> kEmblem = {
    " ▄▄▄▄▄▄▄▄▄▄▄ ",
    "██▀▀▀███▀▀▀██",
    "██▄▄▄█▀█▄▄▄██",
    " ▀▀▀▀   ▀▀▀▀ ",
};

std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// `text` followed by spaces up to `width` columns; never cut.
std::string pad(std::string_view text, size_t width) {
  std::string out(text);
  const size_t cols = utils::char_count(text);
  if (cols < width) out.append(width - cols, ' ');
  return out;
}

// Decodes the scalar at `pos` of valid UTF-8 text and advances `pos`.
char32_t next_scalar(std::string_view s, size_t& pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (pos + len > s.size()) len = 1;
  char32_t cp = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += len;
  return cp;
}

bool is_shadow(char32_t c) {
  switch (c) {
    case U'\u2550':
    case U'\u2551':
    case U'\u2554':
    case U'\u2557':
    case U'\u255A':
    case U'\u255D':
    case U'\u2560':
    case U'\u2563':
    case U'\u2566':
    case U'\u2569':
    case U'\u256C':
    case U'\u2591': return true;
    default: return false;
  }
}

// Colours an art row per character; a code is written only when the colour
// changes, and a row left inside a colour is reset at its end.
std::string colour_art_row(std::string_view row) {
  std::string out;
  std::string_view current;  // empty: no colour
  size_t pos = 0;
  while (pos < row.size()) {
    const size_t start = pos;
    const char32_t c = next_scalar(row, pos);
    std::string_view wanted;
    if (c == U'\u2588') {
      wanted = kBlockColour;
    } else if (is_shadow(c)) {
      wanted = kShadowColour;
    }
    if (wanted != current) {
      out += wanted.empty() ? kReset : wanted;
      current = wanted;
    }
    out += row.substr(start, pos - start);
  }
  if (!current.empty()) out += kReset;
  return out;
}

std::string centred(std::string_view text, size_t width) {
  const size_t cols = utils::char_count(text);
  if (cols >= width) return std::string(text);
  const size_t spare = width - cols;
  const size_t left = spare / 2;
  return std::string(left, ' ') + std::string(text) + std::string(spare - left, ' ');
}

// "  │" + inner + "│" with the bars in the frame colour.
std::string framed(std::string_view inner) {
  std::string out = "  ";
  out += kFrame;
  out += "│";
  out += kReset;
  out += inner;
  out += kFrame;
  out += "│";
  out += kReset;
  return out;
}

// An emblem row with the closing space: R, dim, emblem colour, row, R, " ".
std::string emblem_cell(size_t index) {
  std::string out(kReset);
  out += kDim;
  out += kEmblemColour;
  out += kEmblem[index];
  out += kReset;
  out += ' ';
  return out;
}

}  // namespace

std::string banner_string() {
  const std::string rule = repeat("─", kFrameRuleLength);
  const std::string blank = framed(std::string(kInnerWidth, ' '));

  std::string top = "  ";
  top += kFrame;
  top += "┌" + rule + "┐";
  top += kReset;
  std::string bottom = "  ";
  bottom += kFrame;
  bottom += "└" + rule + "┘";
  bottom += kReset;

  std::array<std::string, 15> rows;
  rows[0] = top;
  rows[1] = blank;
  for (size_t i = 0; i < kTitleArt.size(); ++i)
    rows[2 + i] = framed(colour_art_row(centred(kTitleArt[i], kInnerWidth)));
  rows[8] = blank;

  // Rows 10 to 13: the text column on the left, the emblem on the right.
  std::string subtitle = " ";
  subtitle += kSubtitleColour;
  subtitle += pad(kSubtitle, kTextColumnWidth);
  rows[9] = framed(subtitle + emblem_cell(0));

  std::string short_rule = " ";
  short_rule += kFrame;
  short_rule += pad(repeat("─", kShortRuleLength), kTextColumnWidth);
  short_rule += kReset;  // no dim before this emblem row
  short_rule += kEmblemColour;
  short_rule += kEmblem[1];
  short_rule += kReset;
  short_rule += ' ';
  rows[10] = framed(short_rule);

  std::string portal = " ";
  portal += kDim;
  portal += kSubtitleColour;
  portal += pad(kPortalAddress, kTextColumnWidth);
  rows[11] = framed(portal + emblem_cell(2));

  std::string empty_text = " " + std::string(kTextColumnWidth, ' ');
  empty_text += kDim;
  empty_text += kEmblemColour;
  empty_text += kEmblem[3];
  empty_text += kReset;
  empty_text += ' ';
  rows[12] = framed(empty_text);

  rows[13] = blank;
  rows[14] = bottom;

  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i];
  }
  return out;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\x1b' && pos + 1 < text.size() && text[pos + 1] == '[') {
      size_t end = pos + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
      if (end < text.size() && text[end] == 'm') {
        pos = end + 1;
        continue;
      }
    }
    out += text[pos];
    ++pos;
  }
  return out;
}

std::string data_notice(std::string_view program_name) {
  std::string out =
      "Zelt collects essential data, and uses this data across Zelt Products, to ensure that Zelt Sorvane SDKs and "
      "developer tools work properly and to help maintain safety, security and integrity. Run `";
  out += program_name;
  out += " telemetry about` to learn more.";
  return out;
}

std::string program_name_for_notice() {
  std::optional<std::filesystem::path> exe = utils::platform::current_exe();
  if (!exe) return "qlix";
  const std::string name = exe->filename().native();
  if (name.empty()) return "qlix";
  return utils::lossy_utf8(name);
}

}  // namespace qlix_lib::banner
