/*
 * Builds the switches and log-argument checks that command groups attach to their CLI11
 * subcommands; a check accepts by returning an empty string and refuses by returning the message
 * to show.
 */
#include "commands/options.h"

#include <string_view>

#include "core/logcat.h"
#include "utils/text.h"

namespace qlix_lib::commands {

CLI::Option* add_switch(CLI::App& sub, const std::string& names, const std::string& help) {
  // A const description picks the overload that takes no result variable.
  return sub.add_flag(names, help);
}

CLI::Option* add_switch(CLI::App& sub, const std::string& names, bool& field, const std::string& help) {
  // `field` is held by reference and must outlive the parse.
  return add_switch(sub, names, help)->each([&field](const std::string&) { field = true; });
}

CLI::Validator log_level_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (core::logcat::parse_log_priority(text)) return {};
        return "Invalid level '" + text + "'. Valid: V, D, I, W, E, F, S (or verbose, debug, info, warn, error, fatal, silent)";
      },
      "", "log level");
}

CLI::Validator log_filter_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // Stops at the first bad piece, so the message names that one and not the whole text.
        for (std::string_view piece : utils::split_whitespace(text)) {
          auto filter = core::logcat::LogcatFilter::parse(piece);
          if (!filter) return "Invalid filter '" + std::string(piece) + "': " + filter.error().message();
        }
        return {};
      },
      "", "log filter");
}

}  // namespace qlix_lib::commands
