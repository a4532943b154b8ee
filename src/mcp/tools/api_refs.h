// The request records of the API-reference tools `search_api_reference` and
// `get_api_details` (`get_api_stats` takes no arguments).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mcp/tools/request_fields.h"

namespace qlix_lib::mcp::tools::api_refs {

struct SearchApiRefRequest {
  std::string query;
  std::string engine = "unity";
  std::optional<std::uint32_t> max_results;  // the handler asks for 20 when absent
  static const fields::Record<SearchApiRefRequest>& fields();
};

struct GetApiDetailsRequest {
  std::string name;
  std::string engine = "unity";
  static const fields::Record<GetApiDetailsRequest>& fields();
};

}  // namespace qlix_lib::mcp::tools::api_refs
