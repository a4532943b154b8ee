// The framed banner above the root help, and the data notice printed after
// the bare help.
//
// Nothing here has state or fails; every function builds fresh text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qlix_lib::banner {

// Columns the data notice is wrapped to (see utils/wrap.h).
inline constexpr size_t kDataNoticeWidth = 80;

// The banner: 15 lines joined by single line feeds, no line feed after the
// last. It is coloured with SGR sequences; each line is 62 columns on screen
// (a two-column margin and a 60-column frame) when the portal address fits
// the text column. Reads no settings or environment.
std::string banner_string();

// `text` without its SGR sequences (ESC '[' digits and ';' 'm'); other bytes,
// other escape sequences included, are kept.
std::string strip_ansi(std::string_view text);

// The data notice, one paragraph without a line feed, naming `program_name`
// in its "Run `{name} telemetry about`" sentence.
std::string data_notice(std::string_view program_name);

// The file name of the running executable, invalid UTF-8 replaced with
// U+FFFD; "qlix" when the executable path is unknown or has no file name.
std::string program_name_for_notice();

}  // namespace qlix_lib::banner
