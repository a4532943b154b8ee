// The request records of the documentation tools (`search_docs`,
// `fetch_zelt_trelk_doc`) and the Markdown that `search_docs` answers with.
#pragma once

#include <string>
#include <string_view>

#include "core/docs/docs.h"
#include "mcp/tools/request_fields.h"

namespace qlix_lib::mcp::tools::docs {

struct SearchDocsRequest {
  std::string query;
  std::string document_category = "ALL";
  static const fields::Record<SearchDocsRequest>& fields();
};

struct FetchDocRequest {
  std::string url;
  static const fields::Record<FetchDocRequest>& fields();
};

// The search results as the agent reads them, with `fetch_zelt_trelk_doc`
// calls as fetch hints. Never fails.
std::string format_search_results_markdown(const core::docs::SearchDocsResult& result, std::string_view query);

}  // namespace qlix_lib::mcp::tools::docs
