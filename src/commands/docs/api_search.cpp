// `docs api-search`: the remote API-reference search.
#include <charconv>
#include <cstdio>
#include <ostream>

#include "commands/docs/shared.h"
#include "core/unicode_text.h"

namespace qlix_lib::commands::docs {

namespace {

// The shortest plain decimal that reads back as `v` (3 for 3.0).
std::string plain_number(double v) {
  // 400 bytes hold any finite double in fixed notation: the largest has 309 digits before the
  // point, and the smallest need about 325 characters. That is why the error code of to_chars is
  // not looked at.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the end has to come from the returned pointer.
  return std::string(buf, r.ptr);
}

std::string two_places(double v) {
  char buf[400];
  // Two digits always follow the point, so 7.5 becomes "7.50" and the scores in the list look
  // alike.
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

// Gives the text for the plain form and for the table form; run_api_search makes the JSON itself.
std::string render_api_search(const std::vector<core::api_refs::ApiSearchResult>& results, std::string_view query,
                              std::string_view platform, OutputFormat format) {
  namespace ar = core::api_refs;
  std::string out;
  // The plain form is one line per result, such as "Foo (kind): 7.5", with no heading. No results
  // give an empty string, so this branch must come before the "No results found" sentence.
  if (format == OutputFormat::Plain) {
    for (const ar::ApiSearchResult& r : results) {
      out += r.name + " (" + std::string(ar::doc_type_name(r.doc_type)) + "): " + plain_number(r.score) + "\n";
    }
    return out;
  }
  if (results.empty()) return "No results found for '" + std::string(query) + "' in " + std::string(platform) + "\n";
  out = "Found " + std::to_string(results.size()) + " result(s) for '" + std::string(query) + "' in " +
        std::string(platform) + ":\n\n";
  for (const ar::ApiSearchResult& r : results) {
    out += "[" + two_places(r.score) + "] " + r.name + " (" + std::string(ar::doc_type_name(r.doc_type)) + ")\n";
    // The preview keeps at most 150 bytes of the content. Comparing sizes tells whether anything
    // was dropped, so the dots appear only after a shortened text.
    const std::string_view cut = core::unicode_text::cut_bytes(r.content, 150);
    out += "    " + std::string(cut) + (cut.size() < r.content.size() ? "..." : "") + "\n\n";
  }
  return out;
}

Expected<void, Error> run_api_search(const ApiSearch& args, core::Context& context) {
  namespace ar = core::api_refs;
  ar::ApiRefOperations ops;
  auto engine = ar::parse_engine(args.platform);
  if (!engine) return unexpected(Error::from(engine.error()));
  auto results = ops.search(args.query, *engine, args.max_results, std::nullopt, context.stop_token());
  if (!results) return unexpected(Error::from(results.error()));
  // Made as an array from the start, so a search without results prints [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ar::ApiSearchResult& r : *results) list.push_back(r.to_json());
  return print_result(context.out(), args.output, list,
                      [&] { return render_api_search(*results, args.query, args.platform, args.output); });
}

}  // namespace qlix_lib::commands::docs
