// The `-o`/`--output` option of the command groups that take no global
// option (docs, asset): table, json or plain, any letter case; another
// value is a usage error with the message of the format parser.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "utils/output.h"

namespace qlix_lib::commands {

inline void add_output_option(CLI::App& sub, const std::string& default_value) {
  sub.add_option("-o,--output", "Output format")
      ->type_name("OUTPUT")
      ->default_str(default_value)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            auto parsed = utils::output::parse_output_format(text);
            return parsed ? std::string() : parsed.error().message();
          },
          "", "output format"));
}

// The parsed value, or `fallback` when the option was not given.
inline utils::output::OutputFormat output_of(const CLI::App& sub, utils::output::OutputFormat fallback) {
  const CLI::Option* o = sub.get_option_no_throw("--output");
  if (o == nullptr || o->count() == 0) return fallback;
  auto parsed = utils::output::parse_output_format(o->as<std::string>());
  return parsed ? *parsed : fallback;
}

}  // namespace qlix_lib::commands
