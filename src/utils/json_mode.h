// The commands that have no JSON output: their output is a sentence, a file
// or a text page, with no record to give as JSON. The command line refuses
// a JSON request for them rather than answer with text a JSON reader cannot
// take; the agent's command tool runs them in plain text.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace qlix_lib::utils::json_mode {

// The listed command ("files push", "self-update") that `words` begin with:
// a top-level command word, the words of the subcommands under it, then
// anything else (its arguments, or deeper subcommands).
std::optional<std::string_view> command_without_json(std::span<const std::string_view> words);

}  // namespace qlix_lib::utils::json_mode
