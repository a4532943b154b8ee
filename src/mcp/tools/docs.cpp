/*
 * Describes the arguments of the two documentation tools and turns search results into the
 * Markdown the agent reads. Both the formatting and the site's host name come from `core::docs`,
 * so the tool texts follow what the core code uses.
 */
#include "mcp/tools/docs.h"

namespace qlix_lib::mcp::tools::docs {

const fields::Record<SearchDocsRequest>& SearchDocsRequest::fields() {
  // The "ALL" passed as the default must stay equal to the member's initializer in the header. The
  // long help text is one string joined from adjacent literals, so a piece that ends in
  // mid-sentence needs its trailing space.
  static const fields::Record<SearchDocsRequest> table{
      "SearchDocsRequest",
      "Request parameters for search_docs.",
      {fields::required(&SearchDocsRequest::query, "query",
                        "Natural language query describing what you want to learn or build"),
       fields::defaulted(&SearchDocsRequest::document_category, "document_category",
                         "Documentation category to search. Options:\n"
                         "- ALL: (default) Search across all categories, use this if the category is unclear in the "
                         "query\n"
                         "- UNITY: Unity game engine development platform\n"
                         "- UNREAL: Unreal Engine development platform\n"
                         "- VELMORA_SDK: Zelt Velmora SDK development platform\n"
                         "- ANDROID: Android native development platform\n"
                         "- NATIVE: Native C++ development platform\n"
                         "- WEB: Web development platform\n"
                         "- POLICY: Legal and compliance documents\n"
                         "- RESOURCES: Best practices for distributing and growing your application\n"
                         "- DESIGN: Design principles and best practices for creating quality XR experiences",
                         "ALL")}};
  return table;
}

const fields::Record<FetchDocRequest>& FetchDocRequest::fields() {
  // The host is asked for at run time, so this text cannot be a plain literal. As a function-local
  // static it is put together on the first call, and the host it got then stays in the text for
  // the life of the process.
  static const fields::Record<FetchDocRequest> table{
      "FetchDocRequest",
      "Request parameters for fetch_zelt_trelk_doc.",
      {fields::required(&FetchDocRequest::url, "url",
                        "Documentation path or URL from " + core::docs::docs_site_host() +
                            "/sorvane. Accepts:\n- Short path: documentation/unity/ts-adb.md\n- Full URL: https://" +
                            core::docs::docs_site_host() + "/sorvane/documentation/unity/ts-adb")}};
  return table;
}

std::string format_search_results_markdown(const core::docs::SearchDocsResult& result, std::string_view query) {
  // The hint style is the one choice made here.
  return core::docs::format_search_markdown(result, query, core::docs::HintStyle::Tool);
}

}  // namespace qlix_lib::mcp::tools::docs
