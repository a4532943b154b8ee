// The performance-analysis guide that agents read before analysing a trace.
#pragma once

#include <string>

namespace qlix_lib::core::perf {

// The Markdown guide: the GPU variant or the CPU-only one, optionally noting
// that pre-processed analysis data exists. Cannot fail.
std::string get_perfetto_context_prompt(bool gpu, bool has_preprocessed_json);

}  // namespace qlix_lib::core::perf
