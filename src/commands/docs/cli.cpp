// The grammar of the `docs` group and the dispatch of its subcommands.
#include <iostream>

#include "commands/docs/shared.h"
#include "commands/output_option.h"
#include "core/docs/docs.h"
#include "utils/json.h"

namespace qlix_lib::commands::docs {

namespace {

constexpr const char* kPlatformHelp = "Platform to search (unity, unreal_ue4, unreal_ue5)";

std::string text_of(const CLI::App& sub, const char* name, std::string fallback = {}) {
  const CLI::Option* o = sub.get_option_no_throw(name);
  if (o == nullptr || o->count() == 0) return fallback;
  return o->as<std::string>();
}

}  // namespace

void declare(CLI::App& cmd) {
  CLI::App* search = cmd.add_subcommand("search", "Search Zelt Trelk developer documentation");
  search->add_option("query", "Natural language query describing what you want to learn or build")
      ->type_name("QUERY")
      ->required();
  search->add_option("-c,--category",
                     "Document category filter (ALL, UNITY, UNREAL, VELMORA_SDK, ANDROID, NATIVE, WEB, RESOURCES, "
                     "DESIGN, POLICY)")
      ->type_name("CATEGORY")
      ->default_str("ALL");
  add_output_option(*search, "table");

  CLI::App* fetch = cmd.add_subcommand("fetch", "Fetch a documentation page from " + core::docs::docs_site_host() + "/sorvane");
  const std::string url_help = "Documentation path or URL. Accepts: - Full URL: https://" + core::docs::docs_site_host() +
                               "/sorvane/documentation/unity/ts-adb - Short path: documentation/unity/ts-adb.md";
  fetch->add_option("url", url_help)
      ->type_name("URL")
      ->required();

  CLI::App* api_search = cmd.add_subcommand("api-search", "Search API references using BM25 ranking");
  api_search->add_option("query", "Search query")->type_name("QUERY")->required();
  api_search->add_option("-p,--platform", kPlatformHelp)->type_name("PLATFORM")->default_str("unity");
  api_search->add_option("-n,--max-results", "Maximum number of results")
      ->type_name("MAX_RESULTS")
      ->default_str("20")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{0xFFFFFFFFu}));
  add_output_option(*api_search, "table");

  CLI::App* details = cmd.add_subcommand("api-details", "Get full details for an API entry");
  details->add_option("name", "Name of the API entry (e.g., \"QMVInput\", \"QMVSpatialAnchor\")")
      ->type_name("NAME")
      ->required();
  details->add_option("-p,--platform", kPlatformHelp)->type_name("PLATFORM")->default_str("unity");
  add_output_option(*details, "plain");

  CLI::App* stats = cmd.add_subcommand("api-stats", "Show statistics about loaded API reference indexes");
  add_output_option(*stats, "table");
}

Expected<DocsArgs, Error> from_matches(const CLI::App& cmd) {
  auto subs = cmd.get_subcommands();
  if (subs.empty()) return unexpected(Error("a subcommand is required but one was not provided"));
  const CLI::App& sub = *subs.front();
  const std::string& name = sub.get_name();
  DocsArgs args;
  if (name == "search") {
    args.command = Search{text_of(sub, "query"), text_of(sub, "--category", "ALL"), output_of(sub, OutputFormat::Table)};
  } else if (name == "fetch") {
    args.command = Fetch{text_of(sub, "url")};
  } else if (name == "api-search") {
    ApiSearch a{text_of(sub, "query"), text_of(sub, "--platform", "unity"), 20, output_of(sub, OutputFormat::Table)};
    if (const CLI::Option* n = sub.get_option_no_throw("--max-results"); n && n->count() > 0) {
      a.max_results = n->as<std::uint32_t>();
    }
    args.command = a;
  } else if (name == "api-details") {
    args.command = ApiDetails{text_of(sub, "name"), text_of(sub, "--platform", "unity"), output_of(sub, OutputFormat::Plain)};
  } else if (name == "api-stats") {
    args.command = ApiStats{output_of(sub, OutputFormat::Table)};
  } else {
    return unexpected(Error("a subcommand is required but one was not provided"));
  }
  return args;
}

Expected<void, Error> execute(const DocsArgs& args) { return execute(args, std::cout); }

Expected<void, Error> execute(const DocsArgs& args, std::ostream& out) {
  return std::visit(
      [&](const auto& c) -> Expected<void, Error> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Search>) {
          return run_search(c, out);
        } else if constexpr (std::is_same_v<C, Fetch>) {
          return run_fetch(c, out);
        } else if constexpr (std::is_same_v<C, ApiSearch>) {
          return run_api_search(c, out);
        } else if constexpr (std::is_same_v<C, ApiDetails>) {
          return run_api_details(c, out);
        } else {
          core::api_refs::ApiRefOperations ops;
          return api_stats(ops, c.output, out);
        }
      },
      args.command);
}

Expected<void, Error> print_result(std::ostream& out, OutputFormat format, const nlohmann::ordered_json& json,
                                   const std::function<std::string()>& text) {
  std::string printed;
  if (format == OutputFormat::Json) {
    try {
      printed = utils::to_pretty(json) + "\n";
    } catch (const std::exception& e) {
      return unexpected(Error(e.what()));
    }
  } else {
    printed = text();
  }
  out << printed << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::docs
