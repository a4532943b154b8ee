// The `docs` command group: documentation search and page fetch, and the
// engine API references (remote search and lookup, local statistics).
//
// The group takes no global option; each subcommand that prints a result
// has its own `-o`/`--output`. Results go to the run's output only once the
// operation has succeeded, so a failed command prints nothing there; the
// error goes back to the dispatcher.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

#include "core/api_refs/api_refs.h"
#include "core/context.h"
#include "utils/cli_fwd.h"
#include "utils/error.h"
#include "utils/output.h"

namespace qlix_lib::commands::docs {

using utils::output::OutputFormat;

struct Search {
  std::string query;
  std::string category = "ALL";
  OutputFormat output = OutputFormat::Table;
};
struct Fetch {
  std::string url;
};
struct ApiSearch {
  std::string query;
  std::string platform = "unity";
  std::uint32_t max_results = 20;
  OutputFormat output = OutputFormat::Table;
};
struct ApiDetails {
  std::string name;
  std::string platform = "unity";
  OutputFormat output = OutputFormat::Plain;
};
struct ApiStats {
  OutputFormat output = OutputFormat::Table;
};

using DocsCommand = std::variant<Search, Fetch, ApiSearch, ApiDetails, ApiStats>;

struct DocsArgs {
  DocsCommand command;
};

// Adds the subcommands to the `docs` command.
void declare(CLI::App& docs_cmd);
[[nodiscard]] Expected<DocsArgs, Error> from_matches(const CLI::App& docs_cmd);

// Runs the subcommand, printing to the context's output; the context's stop
// ends a request to the service early.
[[nodiscard]] Expected<void, Error> execute(const DocsArgs& args, core::Context& context);

// The short path that `docs fetch` accepts for a documentation address.
std::string extract_fetch_path(std::string_view url);

// Prints the statistics of the local API-reference indexes in `format`.
[[nodiscard]] Expected<void, Error> api_stats(const core::api_refs::ApiRefOperations& ops, OutputFormat format,
                                              std::ostream& out);

// The subcommands' renderings (pure).
std::string render_api_search(const std::vector<core::api_refs::ApiSearchResult>& results, std::string_view query,
                              std::string_view platform, OutputFormat format);
std::string render_api_details(const core::api_refs::ApiDetailResult& result);
std::string render_api_stats(const std::vector<core::api_refs::ApiEngineStats>& stats, OutputFormat format);

}  // namespace qlix_lib::commands::docs
