// The process entry of qlix.
#pragma once

#include <string>

namespace qlix_lib {

// Runs the whole start-up and the chosen command; returns the exit status
// (0 success, help, version, reference or completion script; 1 an error of
// the command or the start-up; 2 a usage error).
int main_entry(int argc, char** argv);

// The version of the command tree: the program version followed by "dev".
const std::string& display_version();

}  // namespace qlix_lib
