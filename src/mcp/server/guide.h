// The server's resource: the performance analysis guide.
#pragma once

#include <string>

namespace qlix_lib::mcp::server {

inline constexpr const char* kGuideUri = "trelk-perf-docs://analysis-guide";

// The guide document (Markdown, 4,694 bytes of UTF-8, no final line feed).
const std::string& analysis_guide();

}  // namespace qlix_lib::mcp::server
