// The performance-analysis guide that agents read before analysing a trace.
#pragma once

#include <string>
#include <string_view>

namespace qlix_lib::core::perf {

// The sections of the same headings in this guide and in the agent server's
// analysis guide resource: one text for both. Each begins with a line feed
// and ends with one.
struct GuideSections {
  std::string_view tables;    // "## Essential Perfetto Tables"
  std::string_view markers;   // "### Common VR Trace Markers"
  std::string_view workflow;  // "## MANDATORY ANALYSIS WORKFLOW", steps 0 to 3
  std::string_view output;    // "## Required Output Format"
};
const GuideSections& guide_sections();

// The Markdown guide: the GPU variant or the CPU-only one, optionally noting
// that pre-processed analysis data exists. Cannot fail.
std::string get_perfetto_context_prompt(bool gpu, bool has_preprocessed_json);

}  // namespace qlix_lib::core::perf
