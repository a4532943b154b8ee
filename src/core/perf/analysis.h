// Records of the trace analyses and the pure computations behind them, kept
// apart from the queries so they can be checked on plain numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/perf/messages.h"

namespace qlix_lib::core::perf {

struct FrameTimingAnalysis {
  double avg_frame_time_ms = 0;
  double p95_frame_time_ms = 0;
  std::uint64_t slow_frame_count = 0;
  std::uint64_t total_frame_count = 0;
  std::uint32_t target_fps = 0;
  double target_frame_time_ms = 0;
  nlohmann::ordered_json to_json() const;
};

struct ThreadSummary {
  std::string name;
  std::int64_t utid = 0;
  double running_pct = 0;
  double runnable_pct = 0;
  double sleeping_pct = 0;
  nlohmann::ordered_json to_json() const;
};

struct TraceAnalysis {
  std::string session_id;
  double trace_duration_sec = 0;
  std::int64_t process_count = 0;
  std::int64_t slice_count = 0;
  std::string target_app;
  std::string summary;
  std::optional<FrameTimingAnalysis> frame_timing;
  std::optional<nlohmann::json> gpu_metrics;
  std::vector<ThreadSummary> top_threads;
  std::vector<std::string> bottlenecks;
  // Fields in this order; absent values as null.
  nlohmann::ordered_json to_json() const;
};

// The frame budget for an average frame time: {90, 11.1} below 12.5 ms,
// {72, 13.9} below 15 ms, else {60, 16.7}.
struct FrameBudget {
  std::uint32_t fps;
  double frame_time_ms;
};
FrameBudget frame_budget(double avg_frame_time_ms);

// Frame timing over frame durations in nanoseconds (only values above 0
// count); absent when none does.
std::optional<FrameTimingAnalysis> compute_frame_timing(const std::vector<std::int64_t>& durations_ns);

// The thread-state report of one thread over the rows of the thread-state
// statement (columns dur, state, ...).
std::string thread_state_report(std::int64_t utid, std::int64_t start_ts, std::int64_t end_ts,
                                const QueryResults& rows);

// The eleven GPU counter names, in report order.
const std::vector<std::string>& gpu_counter_names();
// The GPU counter report over (ts, value, name) rows and inclusive frame
// ranges (equal lengths, checked by the caller), pretty-printed.
std::string gpu_counter_report(const QueryResults& rows, const std::vector<std::int64_t>& start_ts,
                               const std::vector<std::int64_t>& end_ts);

// Running / runnable / sleeping shares of one thread from rows of
// (state, total_dur).
ThreadSummary summarize_thread_states(std::string name, std::int64_t utid, const QueryResults& rows);

// Findings (step order: slow frames, over budget, CPU-bound threads) and the
// one-line summary.
std::vector<std::string> find_bottlenecks(const std::optional<FrameTimingAnalysis>& frames,
                                          const std::vector<ThreadSummary>& threads);
std::string summarize(const TraceAnalysis& analysis);

// A text for an SQL string literal's inside: every single quote doubled.
std::string sql_quote_inner(const std::string& text);

}  // namespace qlix_lib::core::perf
