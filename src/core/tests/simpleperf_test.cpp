// The simpleperf parsers and the workload classification, on captured-style
// tool output.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/simpleperf.h"

namespace qlix_lib::core::simpleperf {
namespace {

// Counts go into PmuCounters in the order cycles, instructions, cache misses, context switches,
// backend stalls, as the first case shows with five distinct values.
TEST(SimpleperfParse, StatOutput) {
  struct Case {
    const char* name;
    const char* text;
    PmuCounters want;
  };
  // The event must come from the event column: the stall line's trailing remark also mentions
  // cpu-cycles, and a search over the whole line could overwrite 1000 with 300.
  const Case cases[] = {
      {"comma counts, comments, CRLF",
       "Performance counter statistics:\r\n\r\n#   count  event_name  # count / runtime\r\n"
       "  1,234,567  cpu-cycles   # 1.2 GHz\r\n  2,000  instructions\r\n  3  cache-misses\r\n"
       "  4  context-switches\r\n  5  stalled-cycles-backend\r\nTotal test time: 1.0 seconds.",
       {1234567, 2000, 3, 4, 5}},
      {"stalled line naming cpu-cycles goes to the stall counter",
       "1000 cpu-cycles\n300 stalled-cycles-backend # 30% of cpu-cycles\n",
       {1000, 0, 0, 0, 300}},
      {"a later line overwrites; an unreadable count is 0",
       "10 instructions\n20 instructions\nabc cache-misses\n+7 cpu-cycles\n",
       {7, 20, 0, 0, 0}},
      {"one-token lines are ignored", "cpu-cycles\n5 instructions\n", {0, 5, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_stat_output(c.text);
    // ASSERT leaves the test here, because the dereference below is valid only when a value is
    // present.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // Cache misses and context switches alone are not enough for a result, while instructions alone
  // are, as the one-token case above shows.
  auto none = parse_stat_output("12 cache-misses\n34 context-switches\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Failed to parse simpleperf output: No PMU counter data found in simpleperf output. The device may not "
            "support hardware counters.");
}

TEST(SimpleperfParse, ReportOutput) {
  // The percent decides which rows survive: the doubled space leaves an empty percent field, and
  // zero samples or zero percent drop the row. A row needs four pieces, and the last one keeps its
  // own spaces, so a C++ signature stays whole.
  const char* text =
      "Cmdline: /system/bin/simpleperf record -p 1\r\n"
      "Arch: arm64\r\n"
      "Event: cpu-cycles (type 0, config 0)\r\n"
      "Samples: 1000\r\n"
      "Overhead Sample Shared Object Symbol\r\n"
      "1,200 12.00% libc.so memcpy\r\n"
      "4,000 40.00% libgame.so Renderer::Draw(Scene const&, int)\r\n"
      "100  10.00% libx.so two_spaces_make_an_empty_percent\r\n"
      "0 5.00% libz.so zero_samples\r\n"
      "7 0% libz.so zero_percent\r\n"
      "9 1e1%% libe.so with_exponent\n"
      "600 12.00% [kernel.kallsyms] same_percent_later\n"
      "3 1.5% three_pieces\n"
      "   \n";
  // Rows come out by falling percent, not in input order. The two 12.0 rows keep 1200 before 600,
  // which fits both input order and sample count.
  const std::vector<HotspotEntry> want = {
      {40.0, 4000, "Renderer::Draw(Scene const&, int)", "libgame.so"},
      {12.0, 1200, "memcpy", "libc.so"},
      {12.0, 600, "same_percent_later", "[kernel.kallsyms]"},
      {10.0, 9, "with_exponent", "libe.so"},
  };
  EXPECT_EQ(parse_report_output(text), want);
  EXPECT_TRUE(parse_report_output("").empty());
}

TEST(SimpleperfParse, PerThreadOutput) {
  // Threads are merged by name: the user count of tid 20 and the kernel count of tid 21 become one
  // Render Thread entry under tid 20.
  const char* text =
      "#  count  event_name  thread_name(tid)\n"
      "  300  cpu-cycles:u  (11 main)  # x\n"
      "  100  cpu-cycles:k  (11 main)  # x\n"
      "  1,000  cpu-cycles:u  (20 Render Thread)  # x\n"
      "  500  cpu-cycles:k  (21 Render Thread)  # merged under the first tid\n"
      "  50  cpu-cycles:k  (30)  # no name\n"
      "  0  cpu-cycles:u  (40 idle)  # zero count\n"
      "  70  cpu-cycles  (41 other)  # not :u or :k\n"
      "  80  cpu-cycles:u  41 noparen x\n"
      "  90  cpu-cycles:u  (x\n"
      "  60  cpu-cycles:u  (zz named)  # unreadable tid\n";
  // The order is by falling user plus kernel count: 1500, 400, 60, 50. It is not by kernel share,
  // or the unknown thread with 100% would lead. For main the share is 100 / (300 + 100) = 25%.
  const std::vector<ThreadKernelOverhead> want = {
      {"Render Thread", 20, 1000, 500, 500.0 / 1500.0 * 100.0},
      {"main", 11, 300, 100, 25.0},
      {"named", 0, 60, 0, 0.0},
      {"unknown", 30, 0, 50, 100.0},
  };
  EXPECT_EQ(parse_per_thread_output(text), want);
}

TEST(SimpleperfParse, ProcessResolutionText) {
  // Shell and system packages are passed over, and so is the line indented by three spaces. A
  // component without a slash is taken whole.
  const char* top =
      "TASK 1:com.ambrel.shell\n"
      "  ACTIVITY com.ambrel.shell/.Home 1 pid=1\n"
      "  ACTIVITY com.android.systemui/.Bar 2 pid=2\n"
      "  ACTIVITY android/.Sys 3 pid=3\n"
      "   ACTIVITY com.example.nested/.X 4 pid=4\n"
      "  ACTIVITY com.example.game/.Main 5 pid=5\n"
      "  ACTIVITY  com.example.noslash\n";
  EXPECT_EQ(parse_top_packages(top), (std::vector<std::string>{"com.example.game", "com.example.noslash"}));
  // With several pids the first one counts.
  EXPECT_EQ(parse_pid("4321 4322\n"), 4321u);
  EXPECT_EQ(parse_pid("\n"), std::nullopt);
  EXPECT_EQ(parse_pid("pidof: bad\n"), std::nullopt);
  // The heading itself contains the word "devices", so it must not count as an attached device.
  EXPECT_FALSE(has_attached_device("List of devices attached\n\n"));
  EXPECT_FALSE(has_attached_device("List of devices attached\n127.0.0.1:5555\toffline\n"));
  EXPECT_TRUE(has_attached_device("List of devices attached\r\n127.0.0.1:5555\tdevice\r\n"));
}

TEST(SimpleperfClassify, Boundaries) {
  struct Case {
    const char* name;
    PmuCounters counters;
    double duration;
    WorkloadClassification want;
  };
  // The rates follow from the counters: 50010 switches in 10 s are 5001 per second. That case also
  // has the ipc and stall of the compute-bound one, so the I/O rule has to win over the compute
  // rule. In the last case 0 / 0 gives NaN, and every ordered comparison with NaN is false.
  const Case cases[] = {
      {"ipc 2.0, stall 0.1: compute-bound", {1000, 2000, 0, 10, 100}, 10, WorkloadClassification::CpuBound},
      {"stall exactly 0.3, ipc 0.5: mixed (both strict)", {1000, 500, 0, 10, 300}, 10, WorkloadClassification::Mixed},
      {"stall 0.31, ipc 0.5: memory-bound", {1000, 500, 0, 10, 310}, 10, WorkloadClassification::MemoryBound},
      {"5001 switches/s, stall 0.1: I/O-bound", {1000, 2000, 0, 50010, 100}, 10, WorkloadClassification::IoBound},
      {"exactly 5000 switches/s: never I/O-bound", {1000, 2000, 0, 50000, 100}, 10, WorkloadClassification::CpuBound},
      {"ipc exactly 1.5: mixed", {1000, 1500, 0, 0, 0}, 1, WorkloadClassification::Mixed},
      {"ipc 1.6, stall exactly 0.2: mixed", {1000, 1600, 0, 0, 200}, 1, WorkloadClassification::Mixed},
      {"no cycles: ratios 0, mixed", {0, 10, 0, 0, 0}, 1, WorkloadClassification::Mixed},
      {"0 s, 0 switches: NaN rate holds no rule", {1000, 500, 0, 0, 100}, 0, WorkloadClassification::Mixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_metrics(compute_metrics(c.counters, c.duration)), c.want);
  }
  // The miss rate is a percentage of instructions: 50 / 2000 * 100 = 2.5. The switch rate is 40 /
  // 4 s = 10.
  const DerivedMetrics m = compute_metrics({1000, 2000, 50, 40, 100}, 4);
  EXPECT_DOUBLE_EQ(m.ipc, 2.0);
  EXPECT_DOUBLE_EQ(m.stall_ratio, 0.1);
  EXPECT_DOUBLE_EQ(m.context_switches_per_sec, 10.0);
  EXPECT_DOUBLE_EQ(m.cache_miss_rate, 2.5);
}

TEST(SimpleperfJson, NonFiniteValuesAreNull) {
  // Five switches over a duration of zero divide to infinity, which JSON cannot express as a
  // number.
  const DerivedMetrics m = compute_metrics({1000, 500, 0, 5, 100}, 0);
  EXPECT_TRUE(std::isinf(m.context_switches_per_sec));
  const nlohmann::ordered_json j = m.to_json();
  // An ordered_json keeps insertion order, so the field order is part of what this comparison
  // fixes.
  EXPECT_EQ(j.dump(), R"({"ipc":0.5,"stall_ratio":0.1,"context_switches_per_sec":null,"cache_miss_rate":0.0})");
  ThreadKernelOverhead t{"t", 1, 0, 0, std::numeric_limits<double>::quiet_NaN()};
  // The null must be stored by to_json itself: the library writes a NaN as null only when dumping,
  // and is_null on a stored NaN would be false.
  EXPECT_TRUE(t.to_json()["kernel_percent"].is_null());
}

TEST(SimpleperfLocalPath, PrivateFolder) {
  auto p = make_local_data_path();
  ASSERT_TRUE(p) << p.error().message();
  const std::filesystem::path dir = std::filesystem::path(*p).parent_path();
  // The mask leaves only the read, write and execute bits, so the folder must be open to its owner
  // and to nobody else. A folder that did not exist would fail here too.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::path(*p).filename().string().starts_with("simpleperf_"));
  EXPECT_EQ(std::filesystem::path(*p).extension(), ".data");
  // The call above creates the folder on disk, so the test has to remove it.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qlix_lib::core::simpleperf
