/*
 * Turns rows and durations already read from a trace into frame, thread and GPU figures, findings
 * and a one-line summary. Frame durations go through `compute_frame_timing`, which takes its
 * target from `frame_budget`; that record and the thread records of `summarize_thread_states` feed
 * `find_bottlenecks`. `summarize` reads the frame timing and the findings out of a
 * `TraceAnalysis`, so both must be filled in before it runs. `thread_state_report` and
 * `gpu_counter_report` stand apart from this path and return finished text. Nothing is kept
 * between calls except the constant list of counter names.
 */
#include "core/perf/analysis.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "utils/json.h"

namespace qlix_lib::core::perf {

nlohmann::ordered_json FrameTimingAnalysis::to_json() const {
  nlohmann::ordered_json j;
  j["avg_frame_time_ms"] = avg_frame_time_ms;
  j["p95_frame_time_ms"] = p95_frame_time_ms;
  j["slow_frame_count"] = slow_frame_count;
  j["total_frame_count"] = total_frame_count;
  j["target_fps"] = target_fps;
  j["target_frame_time_ms"] = target_frame_time_ms;
  return j;
}

nlohmann::ordered_json ThreadSummary::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["utid"] = utid;
  j["running_pct"] = running_pct;
  j["runnable_pct"] = runnable_pct;
  j["sleeping_pct"] = sleeping_pct;
  return j;
}

nlohmann::ordered_json TraceAnalysis::to_json() const {
  nlohmann::ordered_json j;
  j["session_id"] = session_id;
  j["trace_duration_sec"] = trace_duration_sec;
  j["process_count"] = process_count;
  j["slice_count"] = slice_count;
  j["target_app"] = target_app;
  j["summary"] = summary;
  j["frame_timing"] = frame_timing ? frame_timing->to_json() : nlohmann::ordered_json(nullptr);
  // `gpu_metrics` is a plain `json`, so it reaches the ordered type by way of text. The `replace`
  // handler swaps invalid UTF-8 for U+FFFD; the default handler would throw.
  j["gpu_metrics"] = gpu_metrics ? nlohmann::ordered_json::parse(
                                       gpu_metrics->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                                 : nlohmann::ordered_json(nullptr);
  // Set as an array first, so that an analysis without threads gives [] and not null.
  j["top_threads"] = nlohmann::ordered_json::array();
  for (const ThreadSummary& t : top_threads) j["top_threads"].push_back(t.to_json());
  j["bottlenecks"] = bottlenecks;
  return j;
}

// Guesses the refresh rate the app aims at from the average it reached. The limits lie above the
// budgets, so an average may miss its own target: 12.0 ms still counts as 90 fps and is over 11.1,
// while 13.0 ms counts as 72 fps and is within 13.9.
FrameBudget frame_budget(double avg) {
  if (avg < 12.5) return {90, 11.1};
  if (avg < 15.0) return {72, 13.9};
  return {60, 16.7};
}

std::optional<FrameTimingAnalysis> compute_frame_timing(const std::vector<std::int64_t>& durations_ns) {
  std::vector<double> ms;
  for (std::int64_t d : durations_ns) {
    if (d > 0) ms.push_back(static_cast<double>(d) / 1'000'000.0);
  }
  if (ms.empty()) return std::nullopt;
  // The percentile below is read by position, so the values must be in ascending order.
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  FrameTimingAnalysis f;
  f.total_frame_count = ms.size();
  f.avg_frame_time_ms = sum / static_cast<double>(ms.size());
  // Rounds down to a position in the sorted list: 50 frames give 47.5, so index 47, the third
  // largest. The `min` keeps the index inside the list.
  const size_t idx = std::min(static_cast<size_t>(static_cast<double>(ms.size()) * 0.95), ms.size() - 1);
  f.p95_frame_time_ms = ms[idx];
  const FrameBudget b = frame_budget(f.avg_frame_time_ms);
  f.target_fps = b.fps;
  f.target_frame_time_ms = b.frame_time_ms;
  // A frame is slow against the budget its own trace's average picked, not a fixed limit: 12 ms is
  // slow when the average is 10 ms (budget 11.1) but not when it is 13 ms (budget 13.9).
  f.slow_frame_count = static_cast<std::uint64_t>(
      std::count_if(ms.begin(), ms.end(), [&](double v) { return v > b.frame_time_ms; }));
  return f;
}

std::string thread_state_report(std::int64_t utid, std::int64_t start_ts, std::int64_t end_ts,
                                const QueryResults& rows) {
  std::int64_t total = 0, running = 0, runnable = 0, sleeping = 0;
  for (const QueryRow& row : rows.rows) {
    const std::int64_t dur = row.get_int("dur").value_or(0);
    // Added before the state is looked at, so rows with no state or another one, such as "R+" or
    // "D", count in the total alone. The three shares can then add up to less than 100%.
    total += dur;
    const std::optional<std::string> state = row.get_text("state");
    if (!state) continue;
    if (*state == "Running")
      running += dur;
    else if (*state == "R")
      runnable += dur;
    else if (*state == "S")
      sleeping += dur;
  }
  auto pct = [&](std::int64_t v) {
    // Without rows the total is 0; this avoids dividing by it.
    return total < 1 ? 0.0 : static_cast<double>(v) / static_cast<double>(total) * 100.0;
  };
  auto ms = [](std::int64_t v) { return static_cast<double>(v) / 1'000'000.0; };
  return fmt::format(
      "Thread State Analysis for utid {}\n\nTime range: {} to {} ns\nTotal states found: {}\n\nSummary:\n- Total "
      "duration: {:.2f} ms\n- Running: {:.2f} ms ({:.1f}%)\n- Runnable: {:.2f} ms ({:.1f}%)\n- Sleeping: {:.2f} ms "
      "({:.1f}%)\n\nData:\n{}",
      utid, start_ts, end_ts, rows.rows.size(), ms(total), ms(running), pct(running), ms(runnable), pct(runnable),
      ms(sleeping), pct(sleeping), rows.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Names are compared character for character with the rows' `name` in `gpu_counter_report`, so a
// changed spelling would leave that counter without samples.
const std::vector<std::string>& gpu_counter_names() {
  static const std::vector<std::string> names = {"% Time Shading Fragments",
                                                 "% Anisotropic Filtered",
                                                 "% Vertex Fetch Stall",
                                                 "% Texture Fetch Stall",
                                                 "% Time ALUs Working",
                                                 "% Shader ALU Capacity Utilized",
                                                 "Fragment Instructions / Second",
                                                 "Fragments Shaded / Second",
                                                 "Textures / Fragment",
                                                 "Avg Bytes / Vertex",
                                                 "% Time Shading Vertices"};
  return names;
}

std::string gpu_counter_report(const QueryResults& rows, const std::vector<std::int64_t>& start_ts,
                               const std::vector<std::int64_t>& end_ts) {
  const auto& names = gpu_counter_names();
  std::map<std::string, std::vector<double>> samples;
  // Creates an entry for each listed name, so the lookup below can drop the samples of unlisted
  // counters.
  for (const std::string& n : names) samples[n];
  for (const QueryRow& row : rows.rows) {
    const std::int64_t ts = row.get_int("ts").value_or(0);
    double value = 0;
    if (auto f = row.get_float("value"))
      value = *f;
    else if (auto i = row.get_int("value"))
      value = static_cast<double>(*i);
    // Written as a negated test so that NaN is skipped along with zero, negative and missing
    // values.
    if (!(value > 0)) continue;
    const std::optional<std::string> name = row.get_text("name");
    for (size_t r = 0; r < start_ts.size() && r < end_ts.size(); ++r) {
      if (start_ts[r] <= ts && ts <= end_ts[r]) {
        if (name) {
          if (auto it = samples.find(*name); it != samples.end()) it->second.push_back(value);
        }
        // The first range that holds the timestamp ends the search, so a sample inside two
        // overlapping ranges is counted once.
        break;
      }
    }
  }
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& n : names) {
    std::vector<double>& v = samples[n];
    nlohmann::json obj;
    obj["name"] = n;
    obj["samples"] = v.size();
    // With fewer than 20 samples the figures are fixed at 1.0 and a note is added; `samples` still
    // tells the real count.
    if (v.size() >= 20) {
      double sum = 0;
      for (double x : v) sum += x;
      const double mean = sum / static_cast<double>(v.size());
      double sq = 0;
      for (double x : v) sq += (x - mean) * (x - mean);
      std::sort(v.begin(), v.end());
      obj["mean"] = mean;
      // The population form: divided by the number of samples, not by one less.
      obj["std"] = std::sqrt(sq / static_cast<double>(v.size()));
      // Needs the sort above. With 20 samples this is index 15, the sixteenth smallest.
      obj["quantile_75"] = v[static_cast<size_t>(static_cast<double>(v.size()) * 0.75)];
    } else {
      obj["mean"] = 1.0;
      obj["std"] = 1.0;
      obj["quantile_75"] = 1.0;
      obj["note"] = "Insufficient samples";
    }
    out.push_back(std::move(obj));
  }
  try {
    return out.dump(2);
  } catch (const std::exception&) {
    return "[]";
  }
}

// Expects durations already summed per state. It groups more widely than `thread_state_report`:
// "R+" is runnable too, and "D" counts as sleeping. Rows of Running 50, R+ 25, D 15 and 10 without
// a state give 50%, 25% and 15%.
ThreadSummary summarize_thread_states(std::string name, std::int64_t utid, const QueryResults& rows) {
  std::int64_t total = 0, running = 0, runnable = 0, sleeping = 0;
  for (const QueryRow& row : rows.rows) {
    const std::int64_t d = row.get_int("total_dur").value_or(0);
    total += d;
    const std::optional<std::string> s = row.get_text("state");
    if (!s) continue;
    if (*s == "Running")
      running += d;
    else if (*s == "R" || *s == "R+")
      runnable += d;
    else if (*s == "S" || *s == "D")
      sleeping += d;
  }
  ThreadSummary t;
  t.name = std::move(name);
  t.utid = utid;
  // With a zero total the shares stay at their default of 0.
  if (total != 0) {
    const double tot = static_cast<double>(total);
    t.running_pct = static_cast<double>(running) / tot * 100.0;
    t.runnable_pct = static_cast<double>(runnable) / tot * 100.0;
    t.sleeping_pct = static_cast<double>(sleeping) / tot * 100.0;
  }
  return t;
}

std::vector<std::string> find_bottlenecks(const std::optional<FrameTimingAnalysis>& frames,
                                          const std::vector<ThreadSummary>& threads) {
  std::vector<std::string> out;
  if (frames && frames->slow_frame_count > 0) {
    out.push_back(fmt::format("{} slow frames detected (>{:.1f}ms target at {}fps)", frames->slow_frame_count,
                              frames->target_frame_time_ms, frames->target_fps));
  }
  // Separate from the slow-frame finding, since a few slow frames need not lift the average over
  // the target. An average of 12.0 ms against 11.1 reads "8% over budget". The division relies on
  // a target above 0, which `compute_frame_timing` always sets.
  if (frames && frames->avg_frame_time_ms > frames->target_frame_time_ms) {
    out.push_back(fmt::format("Average frame time {:.1f}ms is {:.0f}% over budget", frames->avg_frame_time_ms,
                              (frames->avg_frame_time_ms / frames->target_frame_time_ms - 1.0) * 100.0));
  }
  for (const ThreadSummary& t : threads) {
    // Exactly 80% is not reported.
    if (t.running_pct > 80.0) {
      out.push_back(fmt::format("Thread '{}' running at {:.0f}% \u2014 may be CPU-bound", t.name, t.running_pct));
    }
  }
  return out;
}

std::string summarize(const TraceAnalysis& a) {
  std::vector<std::string> parts;
  if (a.frame_timing) {
    // A record left at its defaults has an average of 0, which is shown as 0 fps instead of being
    // divided by; 12.5 ms gives 80 fps.
    const double fps = a.frame_timing->avg_frame_time_ms > 0 ? 1000.0 / a.frame_timing->avg_frame_time_ms : 0.0;
    parts.push_back(fmt::format("Frame rate: {:.0f}fps avg, {} slow frames", fps, a.frame_timing->slow_frame_count));
  }
  if (!a.bottlenecks.empty()) parts.push_back(fmt::format("{} bottleneck(s) detected", a.bottlenecks.size()));
  // The trace's size is told only when there is neither frame timing nor a finding.
  if (parts.empty()) {
    return fmt::format("Trace: {:.1f}s, {} processes, {} slices", a.trace_duration_sec, a.process_count, a.slice_count);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ". ";
    out += parts[i];
  }
  return out;
}

// Adds no enclosing quotes; the caller writes those. The text it's becomes it''s, which SQL reads
// back as one quote.
std::string sql_quote_inner(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

}  // namespace qlix_lib::core::perf
