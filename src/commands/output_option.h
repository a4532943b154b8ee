// The `-o`/`--output` option of the command groups that take no global
// option (docs, asset): table, json or plain, any letter case; another
// value is a usage error with the message of the format parser.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "utils/output.h"

namespace qlix_lib::commands {

// Adds the option, storing the format it names in `field` when given.
inline CLI::Option* add_output_option(CLI::App& sub, const std::string& default_value,
                                      utils::output::OutputFormat& field) {
  return sub.add_option("-o,--output", "Output format")
      ->type_name("OUTPUT")
      ->default_str(default_value)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            auto parsed = utils::output::parse_output_format(text);
            return parsed ? std::string() : parsed.error().message();
          },
          "", "output format"))
      ->each([&field](const std::string& text) {
        if (auto parsed = utils::output::parse_output_format(text)) field = *parsed;
      });
}

}  // namespace qlix_lib::commands
