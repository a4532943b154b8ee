/*
 * Answers performance questions about a stored trace by running SQL against its trace processor
 * and passing the rows to report and statistics helpers. An analysis first gets a processor for
 * the session id from the shared session cache, then queries it, and a failure of either step is
 * returned to the caller as the PerfError it came with. The exception is analyze_trace, which
 * combines several queries and tolerates failures in its optional sections. The methods here
 * change no member after construction; what they share is the options and the session manager.
 */
#include "core/perf/operations.h"

#include "core/perf/trace_store.h"
#include "utils/log.h"

namespace qlix_lib::core::perf {

namespace {

auto logger() { return log::logger("perf::analysis"); }

// Single-line JSON. The replace handler matters because text in a trace may hold invalid UTF-8:
// the library's default handler would throw, while this one substitutes U+FFFD.
std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The three "{}" are filled by position: utid, start, end. Rows are chosen by the state's start
// time, both bounds included, and only the earliest 100 come back.
const char* kThreadStateSql =
    "\n            SELECT\n"
    "                ts.id,\n"
    "                ts.utid,\n"
    "                t.name,\n"
    "                ts.ts,\n"
    "                ts.dur,\n"
    "                ts.state,\n"
    "                ts.cpu\n"
    "            FROM thread_state ts\n"
    "            JOIN thread t USING(utid)\n"
    "            WHERE ts.utid = {}\n"
    "              AND ts.ts >= {}\n"
    "              AND ts.ts <= {}\n"
    "            ORDER BY ts.ts\n"
    "            LIMIT 100\n"
    "            ";

// The LEFT JOIN keeps counter samples that have no matching track; their name is then null.
const char* kGpuCountersSql =
    "\n            SELECT counter.ts, counter.value, track.name\n"
    "            FROM counter\n"
    "            LEFT JOIN track ON counter.track_id=track.id\n"
    "            ORDER BY ts\n"
    "        ";

// `text` with each "{}" replaced by the next value.
std::string fill(const char* text, const std::vector<std::string>& values) {
  std::string out;
  size_t vi = 0;
  for (const char* p = text; *p != 0; ++p) {
    // Reading p[1] stays in bounds because p[0] is not the terminator. Once the values run out, a
    // further "{}" is copied as it stands. Inserted text is not scanned again, so a value
    // containing "{}" takes no later value: "a={} b={}" with {"{}", "2"} gives "a={} b=2".
    if (p[0] == '{' && p[1] == '}' && vi < values.size()) {
      out += values[vi++];
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

// Expects the query to name its count column "cnt". Absent when there is no row or the cell is not
// an integer; callers read that as 0.
std::optional<std::int64_t> first_count(const QueryResults& r) {
  if (r.rows.empty()) return std::nullopt;
  return r.rows.front().get_int("cnt");
}

}  // namespace

PerfOperations::PerfOperations() : PerfOperations(Options{}) {}

namespace {

// A stop token already set for the processors wins; otherwise they inherit the facade's own, so
// one stop request reaches both.
PerfOperations::Options with_stop_for_processors(PerfOperations::Options options) {
  if (!options.sessions.processor.stop.stop_possible()) options.sessions.processor.stop = options.stop;
  return options;
}

}  // namespace

// The session manager is built from options_, not from the moved-from parameter, so options_ must
// stay declared before sessions_ in the class.
PerfOperations::PerfOperations(Options options)
    : options_(with_stop_for_processors(std::move(options))),
      sessions_(std::make_shared<TraceSessionManager>(options_.sessions)) {}

PerfResult<std::string> PerfOperations::resolve_session_id(const std::optional<std::string>& session_id) const {
  // The perf:: qualifier is needed: an unqualified call would find this member and recurse without
  // end.
  return perf::resolve_session_id(session_id);
}

PerfResult<std::shared_ptr<TraceProcessor>> PerfOperations::session(const std::string& id) const {
  return sessions_->get_or_load(id);
}

// Tries the track type first and falls back to track names only when that count is 0, so false
// means both queries ran and neither matched.
PerfResult<bool> PerfOperations::detect_gpu_data(const std::string& session_id) const {
  auto tp = session(session_id);
  if (!tp) return unexpected(tp.error());
  auto first = (*tp)->query("SELECT COUNT(*) AS cnt FROM track WHERE type = 'gpu_counter_track' OR type = 'gpu_track'");
  if (!first) return unexpected(first.error());
  if (first_count(*first).value_or(0) > 0) return true;
  auto second = (*tp)->query(
      "SELECT COUNT(*) AS cnt FROM track WHERE name LIKE '%Shader%' OR name LIKE '%Fragment%' OR name LIKE '%GPU%' "
      "OR name LIKE '%Shading%'");
  if (!second) return unexpected(second.error());
  return first_count(*second).value_or(0) > 0;
}

PerfResult<std::string> PerfOperations::load_trace(const std::string& session_id) const {
  logger()->info("Loading trace for analysis: {}", session_id);
  auto tp = session(session_id);
  if (!tp) return unexpected(tp.error());
  // The LIMIT caps the sample, so the row count in the message is at most 10 and says nothing
  // about the size of the slice table.
  auto rows = (*tp)->query("SELECT * FROM slice LIMIT 10");
  if (!rows) return unexpected(rows.error());
  return "Trace loaded successfully for session " + session_id +
         ".\nSample data: " + std::to_string(rows->rows.size()) +
         " rows from slice table.\nPlease call get_perfetto_context if you haven't already.";
}

PerfResult<std::string> PerfOperations::run_sql_query(const std::string& session_id, const std::string& query) const {
  logger()->info("Running SQL query on session {}: {}", session_id, query);
  auto tp = session(session_id);
  if (!tp) return unexpected(tp.error());
  auto rows = (*tp)->query(query);
  if (!rows) return unexpected(rows.error());
  return compact(rows->to_json());
}

PerfResult<std::string> PerfOperations::get_thread_state(const std::string& session_id, std::int64_t utid,
                                                         std::int64_t start_ts, std::int64_t end_ts) const {
  logger()->info("Getting thread state for session {}, utid {}, ts {}..{}", session_id, utid, start_ts, end_ts);
  auto tp = session(session_id);
  if (!tp) return unexpected(tp.error());
  auto rows = (*tp)->query(
      fill(kThreadStateSql, {std::to_string(utid), std::to_string(start_ts), std::to_string(end_ts)}));
  if (!rows) return unexpected(rows.error());
  return thread_state_report(utid, start_ts, end_ts, *rows);
}

PerfResult<std::string> PerfOperations::get_gpu_counters(const std::string& session_id,
                                                         const std::vector<std::int64_t>& start_ts,
                                                         const std::vector<std::int64_t>& end_ts) const {
  // Entry i of both arrays forms one range, so the lengths must agree. Checking before the session
  // lookup rejects bad input without loading a trace. Two empty arrays pass.
  if (start_ts.size() != end_ts.size()) {
    return unexpected(PerfError::query_failed("start_ts and end_ts arrays must have the same length"));
  }
  logger()->info("Getting GPU counters for session {} with {} frame ranges", session_id, start_ts.size());
  auto tp = session(session_id);
  if (!tp) return unexpected(tp.error());
  // The query itself is not narrowed to the ranges; they are handed to the report together with
  // the full set of rows.
  auto rows = (*tp)->query(kGpuCountersSql);
  if (!rows) return unexpected(rows.error());
  return gpu_counter_report(*rows, start_ts, end_ts);
}

PerfResult<std::optional<FrameTimingAnalysis>> PerfOperations::analyze_frame_timing(const std::string& session_id,
                                                                                    const std::string& app) const {
  auto tp = session(session_id);
  if (!tp) return unexpected(tp.error());
  // The app name is a prefix: "com.a" also selects "com.a.b", and an empty name selects every
  // named process. 'PlayerLoop' has no wildcard, so it must match the whole slice name. Ordering
  // by ts hands the durations over in frame order.
  auto rows = (*tp)->query(
      "SELECT slice.dur FROM slice JOIN thread_track tt ON slice.track_id = tt.id JOIN thread t ON tt.utid = t.utid "
      "JOIN process p ON t.upid = p.upid WHERE p.name LIKE '" +
      sql_quote_inner(app) +
      "%' AND (slice.name LIKE '%xrEndFrame%' OR slice.name LIKE '%vrapi_WaitFrame%' OR slice.name LIKE "
      "'PlayerLoop' OR slice.name LIKE 'FEngineLoop::Tick%') ORDER BY slice.ts");
  if (!rows) return unexpected(rows.error());
  std::vector<std::int64_t> durations;
  for (const QueryRow& row : rows->rows) {
    // A row whose dur is not an integer, such as null, is left out instead of counting as 0.
    if (auto d = row.get_int("dur")) durations.push_back(*d);
  }
  return compute_frame_timing(durations);
}

// The totals, target and thread queries run for every focus, and a failure in one ends the
// analysis. The focus only selects the sections after them; an unrecognised focus still yields the
// totals, the target app and a summary.
PerfResult<TraceAnalysis> PerfOperations::analyze_trace(const std::string& session_id, const std::string& focus) const {
  logger()->info("Analyzing trace session={} focus={}", session_id, focus);
  auto tp = session(session_id);
  if (!tp) return unexpected(tp.error());
  TraceAnalysis a;
  a.session_id = session_id;

  // The duration is the span between the first and last slice start: starts at 1e9 and 3.5e9 ns
  // give 2.5 s. With no slices the aggregate still returns one row, with a null duration, which
  // leaves the field at its default.
  auto totals = (*tp)->query(
      "SELECT (MAX(ts) - MIN(ts))/1e9 AS trace_duration_sec, COUNT(DISTINCT p.name) AS process_count, COUNT(*) AS "
      "slice_count FROM slice JOIN thread_track tt ON slice.track_id = tt.id JOIN thread t ON tt.utid = t.utid JOIN "
      "process p ON t.upid = p.upid");
  if (!totals) return unexpected(totals.error());
  if (!totals->rows.empty()) {
    const QueryRow& r = totals->rows.front();
    // get_float answers only for float cells, so an integer cell needs its own branch.
    if (auto f = r.get_float("trace_duration_sec"))
      a.trace_duration_sec = *f;
    else if (auto i = r.get_int("trace_duration_sec"))
      a.trace_duration_sec = static_cast<double>(*i);
    a.process_count = r.get_int("process_count").value_or(0);
    a.slice_count = r.get_int("slice_count").value_or(0);
  }

  // The target is the process name with the most slices; processes sharing a name are counted
  // together because the grouping is by name.
  auto target = (*tp)->query(
      "SELECT p.name, p.upid, COUNT(*) AS slice_cnt FROM slice JOIN thread_track tt ON slice.track_id = tt.id JOIN "
      "thread t ON tt.utid = t.utid JOIN process p ON t.upid = p.upid WHERE p.name != '' AND p.name NOT LIKE "
      "'kworker%' AND p.name NOT LIKE '/system/%' GROUP BY p.name ORDER BY slice_cnt DESC LIMIT 1");
  if (!target) return unexpected(target.error());
  a.target_app = target->rows.empty() ? std::string("unknown")
                                      : target->rows.front().get_text("name").value_or("unknown");

  const std::string app = sql_quote_inner(a.target_app);
  auto threads = (*tp)->query(
      "SELECT t.name, t.utid, COUNT(*) AS slice_cnt, SUM(slice.dur)/1e9 AS total_sec FROM thread t JOIN process p ON "
      "t.upid = p.upid JOIN thread_track tt ON t.utid = tt.utid JOIN slice ON tt.id = slice.track_id WHERE p.name "
      "LIKE '" +
      app + "%' AND t.name != '' GROUP BY t.name, t.utid ORDER BY total_sec DESC LIMIT 10");
  if (!threads) return unexpected(threads.error());

  if (focus == "cpu" || focus == "frames" || focus == "overview") {
    // Two layers are unwrapped: the first test is for a query failure, the second for an absent
    // analysis. Either one leaves frame_timing unset and the analysis goes on.
    auto frames = analyze_frame_timing(session_id, a.target_app);
    if (frames && *frames) a.frame_timing = **frames;
  }

  if (focus == "gpu" || focus == "overview") {
    auto has_gpu = detect_gpu_data(session_id);
    // gpu_metrics is a plain string when there is nothing to show and an array of row objects
    // otherwise. If detection or the counter query fails, it is left untouched.
    if (has_gpu && !*has_gpu) {
      a.gpu_metrics = nlohmann::json("No GPU data in trace");
    } else if (has_gpu) {
      auto gpu = (*tp)->query(
          "SELECT track.name, AVG(counter.value) AS avg_val, MAX(counter.value) AS max_val, COUNT(*) AS samples FROM "
          "counter JOIN track ON counter.track_id = track.id WHERE track.name LIKE '%Shader%' OR track.name LIKE "
          "'%Fragment%' OR track.name LIKE '%GPU%' OR track.name LIKE '%Vertex%' OR track.name LIKE '%Texture%' OR "
          "track.name LIKE '%Stall%' OR track.name LIKE '%ALU%' OR track.name LIKE '%Shading%' GROUP BY track.name "
          "HAVING samples >= 5 ORDER BY avg_val DESC");
      if (gpu) {
        a.gpu_metrics = gpu->rows.empty() ? nlohmann::json("No GPU counter data found") : gpu->to_json();
      }
    }
  }

  if (focus == "cpu" || focus == "threads" || focus == "overview") {
    // Threads arrive sorted by total slice time, so these are the five busiest by that measure, or
    // fewer if the query found fewer.
    for (size_t i = 0; i < threads->rows.size() && i < 5; ++i) {
      const QueryRow& row = threads->rows[i];
      const std::string name = row.get_text("name").value_or("?");
      const std::int64_t utid = row.get_int("utid").value_or(0);
      auto states = (*tp)->query("SELECT state, SUM(dur) AS total_dur FROM thread_state WHERE utid = " +
                                 std::to_string(utid) + " GROUP BY state");
      // A thread whose states cannot be read is skipped, so top_threads may hold fewer entries
      // than the loop visited.
      if (!states) continue;
      a.top_threads.push_back(summarize_thread_states(name, utid, *states));
    }
  }

  // Must follow the sections above, since it reads their frame timing and thread results; the
  // summary comes last because it is given the whole analysis, bottlenecks included.
  a.bottlenecks = find_bottlenecks(a.frame_timing, a.top_threads);
  a.summary = summarize(a);
  return a;
}

}  // namespace qlix_lib::core::perf
