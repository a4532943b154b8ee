// Helpers of the `docs` group only: one runner per subcommand.
#pragma once

#include <iosfwd>

#include "commands/docs/docs.h"

namespace qlix_lib::commands::docs {

Expected<void, Error> run_search(const Search& args, std::ostream& out);
Expected<void, Error> run_fetch(const Fetch& args, std::ostream& out);
Expected<void, Error> run_api_search(const ApiSearch& args, std::ostream& out);
Expected<void, Error> run_api_details(const ApiDetails& args, std::ostream& out);

// Pretty JSON and a line feed, or the writer's error.
Expected<std::string, Error> pretty_line(const nlohmann::ordered_json& value);

}  // namespace qlix_lib::commands::docs
