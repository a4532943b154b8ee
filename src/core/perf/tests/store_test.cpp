#include <gtest/gtest.h>

#include <fstream>

#include "core/perf/trace_store.h"
#include "test_support/scoped_env.h"
#include "test_support/standin_fixture.h"

namespace qlix_lib::core::perf {
namespace {

namespace fs = std::filesystem;

class TraceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("PZRK_PERFETTO_TRACES_PATH", dir().string()); }
  fs::path dir() const { return tmp_.path() / "traces"; }
  // A file aged `age_s` seconds.
  void touch(const std::string& name, int age_s) {
    fs::create_directories(dir());
    std::ofstream(dir() / name) << "x";
    fs::last_write_time(dir() / name, now_ - std::chrono::seconds(age_s));
  }
  const fs::file_time_type now_ = fs::file_time_type::clock::now();
  qlix_lib::test_support::TempDir tmp_;
  qlix_lib::test_support::ScopedEnv env_;
};

TEST_F(TraceStoreTest, ListsNewestFirstByTimeAndResolvesTheFirstListed) {
  touch("6812ABCD_capture.pftrace", 300);
  touch("6812ABCE_capture.pftrace", 200);
  touch("notes.txt", 0);
  touch("older.ptrace", 400);
  touch("x.PFTRACE", 0);
  touch("x.pftrace.gz", 0);
  touch("a.b.pftrace", 100);
  touch("6812ABC_capture.pftrace", 0);
  fs::create_directories(dir() / "folder.pftrace");
  fs::last_write_time(dir() / "folder.pftrace", fs::file_time_type::clock::now() - std::chrono::seconds(500));
  // By the time of the last write, whatever the names: a named capture is
  // not listed before a later generated one because of its letters.
  EXPECT_EQ(list_traces(10), (std::vector<std::string>{"6812ABC_capture", "a.b", "6812ABCE_capture", "6812ABCD_capture",
                                                       "older", "folder"}));
  EXPECT_EQ(list_traces(1), (std::vector<std::string>{"6812ABC_capture"}));
  EXPECT_TRUE(list_traces(0).empty());
  // Without an id the most recently written trace is meant: the first listed.
  EXPECT_EQ(resolve_session_id(std::nullopt).value(), "6812ABC_capture");
  // The tenth capture of one second lists before the ninth.
  touch("6812ABCF_capture_9.pftrace", 0);
  touch("6812ABCF_capture_10.pftrace", 0);
  fs::last_write_time(dir() / "6812ABCF_capture_9.pftrace", now_ + std::chrono::seconds(1));
  fs::last_write_time(dir() / "6812ABCF_capture_10.pftrace", now_ + std::chrono::seconds(2));
  EXPECT_EQ(list_traces(2), (std::vector<std::string>{"6812ABCF_capture_10", "6812ABCF_capture_9"}));
  EXPECT_EQ(find_trace_file("a.b").value(), dir() / "a.b.pftrace");
}

TEST_F(TraceStoreTest, EqualTimesResolveToTheGreaterName) {
  touch("b.pftrace", 50);
  touch("a.pftrace", 50);
  touch("c.ptrace", 50);
  EXPECT_EQ(list_traces(5), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(resolve_session_id(std::nullopt).value(), "c");
}

TEST_F(TraceStoreTest, DuplicateStemsAndLookupOrder) {
  touch("s.pftrace", 10);
  touch("s.ptrace", 10);
  EXPECT_EQ(list_traces(10), (std::vector<std::string>{"s", "s"}));
  EXPECT_EQ(find_trace_file("s").value(), dir() / "s.pftrace");
  fs::remove(dir() / "s.pftrace");
  EXPECT_EQ(find_trace_file("s").value(), dir() / "s.ptrace");
}

TEST_F(TraceStoreTest, MissingTracesAndFolders) {
  auto e = find_trace_file("nope");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "Trace file not found: No trace found for session: nope (tried nope.pftrace and "
            "nope.ptrace in " +
                dir().string() + ")");
  touch("x.pftrace", 1);
  EXPECT_FALSE(find_trace_file("../traces/x"));  // a separator never matches
  fs::remove_all(dir());
  EXPECT_TRUE(list_traces(10).empty());
  auto r = resolve_session_id(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Invalid session ID: No traces available. Capture a trace first with capture_perfetto_trace, or provide "
            "a session_id explicitly.");
  EXPECT_EQ(resolve_session_id(std::string("given")).value(), "given");
  for (const char* bad : {"../x", "a/b", "..", "a\\b"}) {
    SCOPED_TRACE(bad);
    auto refused = resolve_session_id(std::string(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), PerfError::Kind::InvalidSessionId);
  }
}

TEST(HexToDatetimeTest, Table) {
  struct Case {
    const char* id;
    const char* expected;  // nullptr: no result
  } cases[] = {
      {"6812ABCD_capture", "2025-04-30T23:01:33+00:00"},
      {"6812abcd", "2025-04-30T23:01:33+00:00"},
      {"-1_x", "1969-12-31T23:59:59+00:00"},
      {"+10", "1970-01-01T00:00:16+00:00"},
      {"6762A3F0_capture", "2024-12-18T10:29:04+00:00"},
      {"my_trace", nullptr},
      {"", nullptr},
      {"-", nullptr},
      {"_capture", nullptr},
      {"zz", nullptr},
      {"7FFFFFFFFFFFFFFF", nullptr},   // fits i64, not the calendar
      {"10000000000000000", nullptr},  // does not fit i64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto t = hex_to_datetime(c.id);
    if (c.expected == nullptr) {
      EXPECT_FALSE(t.has_value());
    } else {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(format_rfc3339(*t), c.expected);
    }
  }
}

// Captures of one second, held at once or one after the other, each take
// their own id (and so their own file); the capture time still reads back.
TEST_F(TraceStoreTest, CapturesOfOneSecondTakeTheirOwnIds) {
  const auto second = std::chrono::system_clock::time_point(std::chrono::seconds(0x6812ABCD));
  auto a = reserve_generated_session_id(dir(), second);
  auto b = reserve_generated_session_id(dir(), second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "6812ABCD_capture");
  EXPECT_EQ(*b, "6812ABCD_capture_2");
  EXPECT_EQ(format_rfc3339(hex_to_datetime(*b).value()), "2025-04-30T23:01:33+00:00");
  // The held ids are no traces.
  EXPECT_TRUE(list_traces(10).empty());

  // `b` stores its trace; `a` failed and gives its id back, free again.
  touch(*b + ".pftrace", 0);
  release_session_id(dir(), *b);
  release_session_id(dir(), *a);
  auto c = reserve_generated_session_id(dir(), second);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "6812ABCD_capture");
  touch(*c + ".pftrace", 0);
  release_session_id(dir(), *c);
  // Both stored ids are taken, whichever extension holds them; the newer id
  // lists first.
  touch("6812ABCD_capture_3.ptrace", 0);
  auto d = reserve_generated_session_id(dir(), second);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "6812ABCD_capture_4");
  EXPECT_EQ(list_traces(10),
            (std::vector<std::string>{"6812ABCD_capture_3", "6812ABCD_capture_2", "6812ABCD_capture"}));
  // Another second starts over.
  EXPECT_EQ(reserve_generated_session_id(dir(), second + std::chrono::seconds(1)).value(), "6812ABCE_capture");
}

TEST(TraceNamesTest, GeneratedIdsAndRefusedOutputNames) {
  EXPECT_EQ(generated_session_id(std::chrono::system_clock::time_point(std::chrono::seconds(1734517744))),
            "6762A3F0_capture");
  for (const char* bad : {"", "../x", "/tmp/x", "a/b", "a\\b", "..", ".", "x/.."}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(invalid_output_name(bad).has_value());
  }
  EXPECT_TRUE(invalid_output_name(std::string_view("a\0b", 3)).has_value());
  // Regression: names that are one plain file name were refused.
  for (const char* good : {"my_trace", "6812ABCD_capture", "a.b", "x-1.v2", "my trace", "\u00dcbung1", "x..y", "a;b",
                           "...", ".hidden"}) {
    SCOPED_TRACE(good);
    EXPECT_FALSE(invalid_output_name(good).has_value());
  }
}

}  // namespace
}  // namespace qlix_lib::core::perf
