// Declaring and reading the options of a command's subcommands, shared by
// the command groups.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace qlix_lib::commands {

// Adds a switch (an option without a value) with its help text.
CLI::Option* add_switch(CLI::App& sub, const std::string& names, const std::string& help);

// The value of option `name` when it was given, else absent.
std::optional<std::string> text_of(const CLI::App& sub, const char* name);

// Whether option `name` was given at least once.
bool flag(const CLI::App& sub, const char* name);

}  // namespace qlix_lib::commands
