// The grammar of the `docs` group and the dispatch of its subcommands.
#include <ostream>

#include "commands/docs/shared.h"
#include "commands/options.h"
#include "commands/output_option.h"
#include "core/docs/docs.h"
#include "utils/json.h"

namespace qlix_lib::commands::docs {

namespace {

constexpr const char* kPlatformHelp = "Platform to search (unity, unreal_ue4, unreal_ue5)";

// Adds subcommand `name` to `cmd`, filling a `C` as it is parsed.
template <typename C>
std::pair<CLI::App&, C&> add_docs_command(CLI::App& cmd, std::string name, std::string about) {
  // The record is stored with a `C` already chosen in the variant, and the returned reference
  // points into that stored record. Options bound to its fields therefore write straight into what
  // from_matches later reads. Putting another alternative into the variant would leave the
  // reference dangling.
  auto& sub = add_record_command(cmd, std::move(name), std::move(about), DocsArgs{DocsCommand(C{})});
  return {sub, std::get<C>(sub.record.command)};
}

}  // namespace

void declare(CLI::App& cmd) {
  {
    auto [search, c] = add_docs_command<Search>(cmd, "search", "Search Zelt Trelk developer documentation");
    search.add_option("query", c.query, "Natural language query describing what you want to learn or build")
        ->type_name("QUERY")
        ->required();
    // In CLI11 default_str only sets the default shown in the help. The value used when the option
    // is missing is the one the field already has, so the two must be kept equal by hand.
    search
        .add_option("-c,--category", c.category,
                    "Document category filter (ALL, UNITY, UNREAL, VELMORA_SDK, ANDROID, NATIVE, WEB, RESOURCES, "
                    "DESIGN, POLICY)")
        ->type_name("CATEGORY")
        ->default_str("ALL");
    add_output_option(search, "table", c.output);
  }
  {
    // No output option is added here, so the page is not subject to the JSON switch in execute.
    auto [fetch, c] = add_docs_command<Fetch>(
        cmd, "fetch", "Fetch a documentation page from " + core::docs::docs_site_host() + "/sorvane");
    const std::string url_help = "Documentation path or URL. Accepts: - Full URL: https://" +
                                 core::docs::docs_site_host() +
                                 "/sorvane/documentation/unity/ts-adb - Short path: documentation/unity/ts-adb.md";
    fetch.add_option("url", c.url, url_help)->type_name("URL")->required();
  }
  {
    auto [api_search, c] = add_docs_command<ApiSearch>(cmd, "api-search", "Search API references using BM25 ranking");
    api_search.add_option("query", c.query, "Search query")->type_name("QUERY")->required();
    api_search.add_option("-p,--platform", c.platform, kPlatformHelp)->type_name("PLATFORM")->default_str("unity");
    // The check accepts 0 to 4294967295, the range of an unsigned 32-bit number; 4294967296 is
    // refused while parsing, before any search is made.
    api_search.add_option("-n,--max-results", c.max_results, "Maximum number of results")
        ->type_name("MAX_RESULTS")
        ->default_str("20")
        ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{0xFFFFFFFFu}));
    add_output_option(api_search, "table", c.output);
  }
  {
    auto [details, c] = add_docs_command<ApiDetails>(cmd, "api-details", "Get full details for an API entry");
    details.add_option("name", c.name, "Name of the API entry (e.g., \"QMVInput\", \"QMVSpatialAnchor\")")
        ->type_name("NAME")
        ->required();
    details.add_option("-p,--platform", c.platform, kPlatformHelp)->type_name("PLATFORM")->default_str("unity");
    add_output_option(details, "plain", c.output);
  }
  {
    auto [stats, c] = add_docs_command<ApiStats>(cmd, "api-stats",
                                                 "Show statistics about loaded API reference indexes");
    add_output_option(stats, "table", c.output);
  }
}

// Returns a copy of the record that the parsed subcommand filled, so the result does not depend on
// the CLI::App staying alive. When no subcommand was chosen there is no record, and an error is
// returned.
Expected<DocsArgs, Error> from_matches(const CLI::App& cmd) {
  const DocsArgs* chosen = chosen_record<DocsArgs>(cmd);
  if (chosen == nullptr) return unexpected(Error("a subcommand is required but one was not provided"));
  return *chosen;
}

// Settles the output format first and then runs the function for the command held in the variant.
// The order matters, because the run functions look at the command's own output field when they
// print.
Expected<void, Error> execute(const DocsArgs& asked, core::Context& context) {
  // The program-wide --json (or --format json) asks for the JSON form that
  // every subcommand with an output option has.
  DocsArgs args = asked;
  // This pass changes the local copy, as `asked` is const.
  std::visit(
      [&](auto& c) {
        // The test is made at compile time for each command type. One without an output member
        // gets an empty body, where a plain `if` would not compile.
        if constexpr (requires { c.output; }) {
          // Only JSON is carried over. With any other program-wide format the subcommand keeps its
          // own choice, so `-o json` still works without --json.
          if (context.format() == OutputFormat::Json) c.output = OutputFormat::Json;
        }
      },
      args.command);
  return std::visit(
      [&](const auto& c) -> Expected<void, Error> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Search>) {
          return run_search(c, context);
        } else if constexpr (std::is_same_v<C, Fetch>) {
          return run_fetch(c, context);
        } else if constexpr (std::is_same_v<C, ApiSearch>) {
          return run_api_search(c, context);
        } else if constexpr (std::is_same_v<C, ApiDetails>) {
          return run_api_details(c, context);
        } else {
          // This branch takes whatever type the tests above did not name, which is the statistics
          // command. A new alternative in the variant needs its own branch above, or it would end
          // up here.
          core::api_refs::ApiRefOperations ops;
          return api_stats(ops, c.output, context.out());
        }
      },
      args.command);
}

// Prints one result either as JSON or as text. The text function is called only when the format is
// not JSON, so callers can pass a costly rendering, and it runs before this returns, so it may
// capture locals by reference.
Expected<void, Error> print_result(std::ostream& out, OutputFormat format, const nlohmann::ordered_json& json,
                                   const std::function<std::string()>& text) {
  // The whole text is gathered before the stream is touched, so a failed conversion leaves no
  // partial output.
  std::string printed;
  if (format == OutputFormat::Json) {
    try {
      printed = utils::to_pretty(json) + "\n";
    } catch (const std::exception& e) {
      // An exception from the JSON conversion is turned into an ordinary error here, in keeping
      // with the Expected that callers return unchanged.
      return unexpected(Error(e.what()));
    }
  } else {
    printed = text();
  }
  out << printed << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::docs
