/*
 * Checks the calculations and texts of the trace analysis on hand-made numbers, with no trace
 * processor or headset involved. Frame durations and thread summaries go in directly, while thread
 * states and GPU counters arrive as query results built by rows_of. The expected values sit on the
 * edges of the rules: budget limits, percentile indexes, the CPU-load threshold and the sample
 * minimum. The last test checks which passages the guide contains in its CPU and GPU variants.
 */
#include <gtest/gtest.h>

#include "core/perf/analysis.h"
#include "core/perf/prompt.h"
#include "utils/json.h"

namespace qlix_lib::core::perf {
namespace {

// Nanoseconds in a millisecond: trace durations go in as nanoseconds and are reported in
// milliseconds.
constexpr std::int64_t kMs = 1'000'000;

// The cell types matter to the callers below: times are passed as 64-bit integers, and counter
// values as either doubles or integers.
QueryResults rows_of(std::vector<std::string> columns, std::vector<std::vector<CellValue>> rows) {
  return QueryResults::from_cells(std::move(columns), rows);
}

TEST(FrameTimingTest, BudgetBoundaries) {
  // Each limit belongs to the slower budget: an average of 12.49 ms still gets 90 fps, while 12.5
  // gets 72, and 15.0 gets 60.
  struct Case {
    double avg;
    std::uint32_t fps;
    double target;
  } cases[] = {{12.49, 90, 11.1}, {12.5, 72, 13.9}, {14.99, 72, 13.9}, {15.0, 60, 16.7}, {1.0, 90, 11.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.avg);
    EXPECT_EQ(frame_budget(c.avg).fps, c.fps);
    EXPECT_EQ(frame_budget(c.avg).frame_time_ms, c.target);
  }
}

TEST(FrameTimingTest, AverageP95AndSlowFrames) {
  // Ten frames: p95 sits at index 9 (the largest); zero and negative durations do not count.
  auto f = compute_frame_timing(
      {16 * kMs, 10 * kMs, 11 * kMs, 11 * kMs, 12 * kMs, 0, -5, 12 * kMs, 13 * kMs, 14 * kMs, 15 * kMs, 16 * kMs});
  ASSERT_TRUE(f);
  // The ten positive durations add up to 130 ms, hence 13.0. Counting the two others would lower
  // the average, and 13.0 also selects the 72 fps budget used below.
  EXPECT_DOUBLE_EQ(f->avg_frame_time_ms, 13.0);
  EXPECT_DOUBLE_EQ(f->p95_frame_time_ms, 16.0);
  EXPECT_EQ(f->total_frame_count, 10u);
  EXPECT_EQ(f->target_fps, 72u);
  // The frames of 14, 15, 16 and 16 ms.
  EXPECT_EQ(f->slow_frame_count, 4u);  // strictly above 13.9

  // With a single frame the index is floor(0.95) = 0, so the average and the p95 are both that
  // frame.
  auto one = compute_frame_timing({7 * kMs});
  ASSERT_TRUE(one);
  EXPECT_DOUBLE_EQ(one->avg_frame_time_ms, 7.0);
  EXPECT_DOUBLE_EQ(one->p95_frame_time_ms, 7.0);
  // No positive duration means no result at all, rather than a timing of zeros.
  EXPECT_FALSE(compute_frame_timing({}));
  EXPECT_FALSE(compute_frame_timing({0, -1}));

  // Twenty frames: index 19 of 20.
  std::vector<std::int64_t> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i * kMs);
  EXPECT_DOUBLE_EQ(compute_frame_timing(twenty)->p95_frame_time_ms, 20.0);
  // 21 frames: floor(19.95) = 19, the 20th value.
  twenty.push_back(21 * kMs);
  EXPECT_DOUBLE_EQ(compute_frame_timing(twenty)->p95_frame_time_ms, 20.0);
}

TEST(BottleneckTest, TextsAndThresholds) {
  FrameTimingAnalysis f;
  f.avg_frame_time_ms = 14.0;
  f.target_frame_time_ms = 13.9;
  f.target_fps = 72;
  f.slow_frame_count = 3;
  // The thread limit is exclusive: exactly 80.0% is not reported, but 80.4% is, although it prints
  // as 80%.
  ThreadSummary exactly;
  exactly.name = "a";
  exactly.running_pct = 80.0;
  ThreadSummary above;
  above.name = "b";
  above.running_pct = 80.4;
  // 14.0 / 13.9 is about 1.007, so the excess of 0.7% is printed rounded as 1%.
  EXPECT_EQ(find_bottlenecks(f, {exactly, above}),
            (std::vector<std::string>{"3 slow frames detected (>13.9ms target at 72fps)",
                                      "Average frame time 14.0ms is 1% over budget",
                                      "Thread 'b' running at 80% \u2014 may be CPU-bound"}));
  TraceAnalysis a;
  a.frame_timing = f;
  a.bottlenecks = find_bottlenecks(f, {});
  // 1000 / 14.0 is 71.4, printed as 71. The two bottlenecks are the slow frames and the average
  // over budget, as no threads were passed.
  EXPECT_EQ(summarize(a), "Frame rate: 71fps avg, 3 slow frames. 2 bottleneck(s) detected");
  // Without frame timing the summary falls back to the trace's length and counts.
  TraceAnalysis plain;
  plain.trace_duration_sec = 2.04;
  plain.process_count = 3;
  plain.slice_count = 16;
  EXPECT_EQ(summarize(plain), "Trace: 2.0s, 3 processes, 16 slices");
}

TEST(ThreadStatesTest, PercentagesOfRecordedTime) {
  // Only exact "Running", "R" and "S" count in the thread-state report; the rest only in the total.
  auto rows = rows_of({"dur", "state"}, {{std::int64_t{50 * kMs}, std::string("Running")},
                                         {std::int64_t{25 * kMs}, std::string("R+")},
                                         {std::int64_t{25 * kMs}, std::string("D")}});
  const std::string report = thread_state_report(7, 0, 100, rows);
  EXPECT_NE(report.find("Total states found: 3\n"), std::string::npos);
  EXPECT_NE(report.find("- Total duration: 100.00 ms\n- Running: 50.00 ms (50.0%)\n- Runnable: 0.00 ms (0.0%)\n"
                        "- Sleeping: 0.00 ms (0.0%)\n\nData:\n[{\"dur\":50000000,\"state\":\"Running\"},"),
            std::string::npos)
      << report;
  EXPECT_NE(thread_state_report(1, 0, 1, rows_of({"dur", "state"}, {})).find("Running: 0.00 ms (0.0%)"),
            std::string::npos);

  // The summary of the analysis folds R+ into runnable and D into sleeping.
  auto grouped = rows_of({"state", "total_dur"}, {{std::string("Running"), std::int64_t{40}},
                                                  {std::string("R+"), std::int64_t{10}},
                                                  {std::string("D"), std::int64_t{30}},
                                                  {std::string("S"), std::int64_t{20}}});
  // The durations add up to 100, so they read directly as percentages; D and S together give 30 +
  // 20 = 50 sleeping.
  ThreadSummary t = summarize_thread_states("render", 2, grouped);
  EXPECT_DOUBLE_EQ(t.running_pct, 40.0);
  EXPECT_DOUBLE_EQ(t.runnable_pct, 10.0);
  EXPECT_DOUBLE_EQ(t.sleeping_pct, 50.0);
  // No rows make a total of 0, which must give zeros and not a division by zero.
  ThreadSummary zero = summarize_thread_states("z", 3, rows_of({"state", "total_dur"}, {}));
  EXPECT_EQ(zero.running_pct + zero.runnable_pct + zero.sleeping_pct, 0.0);
}

TEST(GpuCountersTest, SampleThresholdAndRanges) {
  std::vector<std::vector<CellValue>> rows;
  // 20 samples of one counter inside [100, 200] (both ends inclusive), 19 of another.
  for (int i = 0; i < 20; ++i) {
    // Timestamps run from 100 to 195 and values from 1 to 20, so the last sample lies exactly on
    // the end of the range passed below.
    rows.push_back({std::int64_t{100 + i * 5}, double(i + 1), std::string("% Time Shading Fragments")});
  }
  for (int i = 0; i < 19; ++i)
    rows.push_back({std::int64_t{150}, std::int64_t{3}, std::string("% Vertex Fetch Stall")});
  rows.push_back({std::int64_t{150}, 0.0, std::string("% Time ALUs Working")});  // not above 0
  rows.push_back({std::int64_t{99}, 5.0, std::string("% Time ALUs Working")});   // outside
  rows.push_back({std::int64_t{150}, 5.0, std::string("Not a counter")});
  auto report = utils::parse_json_strict(gpu_counter_report(rows_of({"ts", "value", "name"}, rows), {100}, {195}));
  ASSERT_TRUE(report);
  // The size does not follow the rows: a counter without counted samples still has its entry, and
  // the unknown name adds none.
  ASSERT_EQ(report->size(), 11u);
  const auto& frag = (*report)[0];
  EXPECT_EQ(frag["name"], "% Time Shading Fragments");
  EXPECT_EQ(frag["samples"], 20);  // ts 195 equals the end and counts
  EXPECT_DOUBLE_EQ(frag["mean"].get<double>(), 10.5);
  // The population deviation: the variance of 1 to 20 is (400 - 1) / 12 = 33.25, whose root is
  // 5.766. Dividing by n - 1 would give 5.916.
  EXPECT_NEAR(frag["std"].get<double>(), 5.766281, 1e-6);
  // Taken by index without interpolation: 20 * 0.75 = 15, the sixteenth value. Interpolating would
  // give 15.25.
  EXPECT_DOUBLE_EQ(frag["quantile_75"].get<double>(), 16.0);
  EXPECT_FALSE(frag.contains("note"));
  const auto& stall = (*report)[2];
  EXPECT_EQ(stall["name"], "% Vertex Fetch Stall");
  EXPECT_EQ(stall["samples"], 19);
  EXPECT_EQ(stall["note"], "Insufficient samples");
  // One sample short of the twenty that sufficed above, the entry carries a fixed mean of 1.0
  // instead of the samples' real mean of 3.
  EXPECT_EQ(stall["mean"], 1.0);
  EXPECT_EQ((*report)[4]["samples"], 0);  // ALUs: nothing counted
}

TEST(PromptTest, Variants) {
  const std::string cpu = get_perfetto_context_prompt(false, false);
  EXPECT_TRUE(cpu.starts_with("# Zelt Trelk VR Performance Perfetto Capture Expert - CPU Analysis\n\nYou are"));
  EXPECT_EQ(cpu.find("5. **GPU Performance Analysis**"), std::string::npos);
  EXPECT_EQ(cpu.find("### GPU Report"), std::string::npos);
  EXPECT_EQ(cpu.find("| GPU |"), std::string::npos);
  // The CPU list must end at item 4 and run straight on to the next heading, with blank lines but
  // no remains of the GPU items.
  EXPECT_NE(cpu.find("4. **CPU Performance Analysis** - Main thread breakdown with hierarchical structure\n\n\n## "
                     "Performance Targets"),
            std::string::npos);
  const std::string gpu = get_perfetto_context_prompt(true, true);
  EXPECT_TRUE(gpu.starts_with("# Zelt Trelk VR Performance Perfetto Capture Expert\n"));
  // The note on pre-processed data goes between the introduction and the CRITICAL heading, with a
  // blank line on both sides.
  EXPECT_NE(gpu.find("per engine.\n\n**IMPORTANT**: A pre-processed JSON file"), std::string::npos);
  EXPECT_NE(gpu.find("when possible.\n\n## CRITICAL"), std::string::npos);
  EXPECT_NE(gpu.find("6. **Mesh Geometry Analysis** - If JSON snapshot available\n"), std::string::npos);
  EXPECT_NE(gpu.find("| GPU | <85% (thermal limit) | Yes |\n"), std::string::npos);
  EXPECT_NE(gpu.find("\n### GPU Report\nUse `get_counter_for_gpu_frames`"), std::string::npos);
  // The braces are part of the guide's text and must come out literally, not be filled in as a
  // format argument.
  EXPECT_NE(gpu.find("'{app_name}%'"), std::string::npos);
}

}  // namespace
}  // namespace qlix_lib::core::perf
