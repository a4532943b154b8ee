/*
 * Describes the arguments of the API search and lookup tools as two tables, each built on the
 * first call of its `fields()` and returned by reference from then on.
 */
#include "mcp/tools/api_refs.h"

namespace qlix_lib::mcp::tools::api_refs {

namespace {
// Both tables use this text, so the two tools offer the same list of engines. The names stand here
// in words alone, so a new engine must be added by hand.
constexpr const char* kEngineHelp = "Which API index to search. Options: unity, unreal_ue4, unreal_ue5";
}

const fields::Record<SearchApiRefRequest>& SearchApiRefRequest::fields() {
  // The "unity" default repeats the member's initializer in the header; change both together.
  static const fields::Record<SearchApiRefRequest> table{
      "SearchApiRefRequest",
      "Request parameters for search_api_reference.",
      {fields::required(&SearchApiRefRequest::query, "query",
                        "Search terms (e.g., 'HandGrabInteractable OnSelect', 'QMVInput.Get button')"),
       fields::defaulted(&SearchApiRefRequest::engine, "engine", kEngineHelp, "unity"),
       fields::optional(&SearchApiRefRequest::max_results, "max_results",
                        "Maximum number of results to return (default: 20)")
           .with_null_default()}};
  return table;
}

const fields::Record<GetApiDetailsRequest>& GetApiDetailsRequest::fields() {
  static const fields::Record<GetApiDetailsRequest> table{
      "GetApiDetailsRequest",
      "Request parameters for get_api_details.",
      {fields::required(&GetApiDetailsRequest::name, "name",
                        "The section name to look up (e.g., 'HandGrabInteractable', 'ADRAVRoom')"),
       fields::defaulted(&GetApiDetailsRequest::engine, "engine", kEngineHelp, "unity")}};
  return table;
}

}  // namespace qlix_lib::mcp::tools::api_refs
