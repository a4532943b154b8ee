// The stack backtrace that an error report carries when the user asks for
// one: QLIX_BACKTRACE set to anything but empty or "0".
#pragma once

#include <string>

namespace qlix_lib::utils {

bool backtrace_enabled();

// Empty unless enabled; otherwise an empty line, "Stack backtrace:" and one
// line per frame of the calling thread ("   N: " and the frame), each
// ending in a line feed.
std::string backtrace_section();

}  // namespace qlix_lib::utils
