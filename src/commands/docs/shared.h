// Helpers of the `docs` group only: one runner per subcommand.
#pragma once

#include <functional>
#include <iosfwd>

#include "commands/docs/docs.h"

namespace qlix_lib::commands::docs {

[[nodiscard]] Expected<void, Error> run_search(const Search& args, core::Context& context);
[[nodiscard]] Expected<void, Error> run_fetch(const Fetch& args, core::Context& context);
[[nodiscard]] Expected<void, Error> run_api_search(const ApiSearch& args, core::Context& context);
[[nodiscard]] Expected<void, Error> run_api_details(const ApiDetails& args, core::Context& context);

// Prints `json` as pretty JSON and a line feed when `format` is Json, else
// `text()`; the JSON writer's failure is the error.
[[nodiscard]] Expected<void, Error> print_result(std::ostream& out, OutputFormat format,
                                                 const nlohmann::ordered_json& json,
                                                 const std::function<std::string()>& text);

}  // namespace qlix_lib::commands::docs
