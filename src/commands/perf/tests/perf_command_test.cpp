// The `perf` group's grammar, its printing helpers, the text reports of the
// profiling commands and the viewer's response bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "commands/perf/commands.h"
#include "commands/perf/perf.h"
#include "commands/perf/simpleperf_report.h"
#include "test_support/scoped_env.h"
#include "test_support/standin_fixture.h"

namespace qlix_lib::commands::perf {
namespace {

namespace sp = core::simpleperf;

// Keeps the stderr text next to the outcome, so a failed assertion can show why the parse was
// refused.
struct Parsed {
  cli::ParseOutcome outcome;
  std::string err;
  const PerfCommand* command() const {
    // Null means the words were refused, or no command was chosen. The pointer form of any_cast
    // also gives null for a payload of another type instead of throwing. The result points into
    // `outcome`, so it is valid only while this Parsed lives.
    if (!outcome.cli || !outcome.cli->command) return nullptr;
    return std::any_cast<PerfCommand>(&outcome.cli->command->payload);
  }
};

// Runs the real command tree on words given without their leading "perf", which is added here.
// Each call builds a new tree, so no option value carries over from one case to the next.
Parsed parse(std::vector<std::string> args) {
  auto root = cli::Cli::command_tree();
  cli::prepare_for_parsing(*root);
  args.insert(args.begin(), "perf");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Parsed p;
  p.outcome = cli::parse_command_line(*root, args);
  (void)::testing::internal::GetCapturedStdout();
  // Both captures have to end before the return: gtest allows one capture per stream at a time,
  // and the next call starts new ones.
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

TEST(PerfGrammar, ParsesEachFamily) {
  {
    Parsed p = parse({"capture", "--mode", "custom", "-f", "JSON", "--app", "com.x"});
    ASSERT_NE(p.command(), nullptr) << p.err;
    const auto& c = std::get<CaptureCmd>(*p.command());
    EXPECT_EQ(c.mode, "custom");
    EXPECT_EQ(c.duration, 5000u);
    EXPECT_EQ(c.app, "com.x");
    EXPECT_TRUE(c.gpu_metrics);
    EXPECT_TRUE(c.cpu_scheduling);
    EXPECT_FALSE(c.gpu_render_stage);
    EXPECT_EQ(c.format, OutputFormat::Json);
  }
  {
    // A list option grows by repeating the flag and also by commas: `--start-ts 1 --start-ts 2`
    // gives {1, 2}, and `--end-ts 3,4` gives {3, 4}.
    Parsed p = parse({"gpu-counters", "s1", "--start-ts", "1", "--start-ts", "2", "--end-ts", "3,4"});
    ASSERT_NE(p.command(), nullptr) << p.err;
    const auto& c = std::get<GpuCountersCmd>(*p.command());
    EXPECT_EQ(c.start_ts, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(c.end_ts, (std::vector<std::int64_t>{3, 4}));
    // Without -f the format stays unset rather than taking a default here, so "not given" can be
    // told from a chosen format.
    EXPECT_EQ(c.format, std::nullopt);
  }
  {
    Parsed p = parse({"thread-state", "s1", "42"});
    ASSERT_NE(p.command(), nullptr) << p.err;
    const auto& c = std::get<ThreadStateCmd>(*p.command());
    EXPECT_EQ(c.utid, 42);
    EXPECT_EQ(c.start_ts, 0);
    // With only the thread given, the range runs from 0 to 10^18.
    EXPECT_EQ(c.end_ts, 1'000'000'000'000'000'000);
  }
  {
    // In record, -f is the output format, not the frequency.
    Parsed p = parse({"simpleperf", "record", "-f", "json"});
    ASSERT_NE(p.command(), nullptr) << p.err;
    const auto& c = std::get<SimpleperfCommand>(*p.command());
    EXPECT_EQ(c.kind, SimpleperfCommand::Kind::Record);
    EXPECT_EQ(c.frequency, 4000u);
    EXPECT_EQ(c.duration, 10u);
    EXPECT_EQ(c.format, OutputFormat::Json);
  }
  {
    Parsed p = parse({"stop", "4711", "out1"});
    ASSERT_NE(p.command(), nullptr) << p.err;
    EXPECT_EQ(std::get<StopCmd>(*p.command()).pid, 4711u);
  }
  {
    Parsed p = parse({"analyze-trace"});
    ASSERT_NE(p.command(), nullptr) << p.err;
    EXPECT_EQ(std::get<AnalyzeTraceCmd>(*p.command()).session_id, std::nullopt);
    EXPECT_EQ(std::get<AnalyzeTraceCmd>(*p.command()).focus, "overview");
  }
}

// Each row must leave no parsed command and exit with 2. The rows cover missing subcommands, a
// zero duration, an unknown format, a negative pid, a word where a number belongs, one bad element
// in a comma list, and a query with nothing after the session.
TEST(PerfGrammar, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"simpleperf"},
      {"simpleperf", "classify", "--duration", "0"},
      {"traces", "-f", "yaml"},
      {"stop", "-1", "x"},
      {"thread-state", "s1", "abc"},
      {"gpu-counters", "s1", "--start-ts", "1,x"},
      {"query", "s1"},
  };
  for (const auto& args : cases) {
    // The rows share the same assertions, so the trace is what tells which one failed.
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed p = parse(args);
    EXPECT_FALSE(p.outcome.cli.has_value());
    EXPECT_EQ(p.outcome.exit_code, 2);
  }
}

// Commas go in groups of three counted from the right, so 999 has none and 1000 is the first to
// get one. The last row is 2^64 - 1, the largest value the type holds.
TEST(PerfPrint, FormatCount) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {1000000000, "1,000,000,000"},
      {1000000000000, "1,000,000,000,000"},
      {18446744073709551615u, "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(format_count(n), want) << n;
}

// A text longer than `max` bytes keeps its first `max - 3` characters and gets "...": at 5,
// "abcdefgh" keeps "ab". Below 3 nothing is kept but the dots stay, so the result for 2 is longer
// than the limit. The four two-byte letters make 8 bytes: they fit at 8, while at 6 three letters
// are kept, which with the dots is 9 bytes.
TEST(PerfPrint, TruncateStr) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abcdefgh", 8, "abcdefgh"},
      {"abcdefgh", 5, "ab..."},
      {"abcdefgh", 2, "..."},
      {"", 0, ""},
      // Bytes decide whether to cut; characters decide where.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 6, "\xc3\xa9\xc3\xa9\xc3\xa9..."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 8, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    EXPECT_EQ(truncate_str(c.text, c.max), c.want);
  }
}

// Only Table lays JSON out afresh; Plain and Json pass the text on unchanged. Text that does not
// parse as JSON is also passed on under Table, not reported as an error. Each result ends in one
// line feed.
TEST(PerfPrint, TextResultRule) {
  struct Case {
    const char* text;
    OutputFormat format;
    const char* want;
  };
  const Case cases[] = {
      {R"([{"a":1}])", OutputFormat::Plain, "[{\"a\":1}]\n"},
      {R"([{"a":1}])", OutputFormat::Json, "[{\"a\":1}]\n"},
      {R"([{"a":1,"b":"x"}])", OutputFormat::Table, "[\n  {\n    \"a\": 1,\n    \"b\": \"x\"\n  }\n]\n"},
      {"Thread 42: not JSON", OutputFormat::Table, "Thread 42: not JSON\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    print_text_result(c.text, c.format, out);
    EXPECT_EQ(out.str(), c.want) << c.text;
  }
}

TEST(PerfPrint, TracesOfAnEmptyStore) {
  qlix_lib::test_support::TempDir dir;
  qlix_lib::test_support::ScopedEnv env;
  // The folder "none" is never created, so this also fixes that a missing store counts as an empty
  // one and not as a failure.
  env.set("PZRK_PERFETTO_TRACES_PATH", (dir.path() / "none").string());
  const std::pair<OutputFormat, const char*> cases[] = {{OutputFormat::Json, "[]\n"},
                                                        {OutputFormat::Table, "No traces found.\n"},
                                                        {OutputFormat::Plain, "No traces found.\n"}};
  for (const auto& [format, want] : cases) {
    std::ostringstream out;
    ASSERT_TRUE(traces(10, format, out));
    EXPECT_EQ(out.str(), want);
  }
}

TEST(PerfViewer, ResponseBytes) {
  // The body holds a zero byte, so both strings need an explicit length; a plain literal would
  // stop at "x". The 47 bytes are 17 for the status line, 6 and 19 for the headers, 2 for the
  // blank line and 3 for the body. Headers come out in the order given.
  EXPECT_EQ(build_http_response("200 OK", {{"A", "1"}, {"Content-Length", "3"}}, std::string("x\0y", 3)),
            std::string("HTTP/1.1 200 OK\r\nA: 1\r\nContent-Length: 3\r\n\r\nx\0y", 47));
  EXPECT_EQ(build_http_response("404 Not Found", {{"Content-Length", "0"}, {"Connection", "close"}}, ""),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The origin is scheme, host and port: the path "/v2/" and the fragment after it are dropped, and
// the port 8443 is kept.
TEST(PerfViewer, OriginOfTheWebUi) {
  qlix_lib::test_support::ScopedEnv env;
  env.set("QLIX_ENDPOINT_PERFETTO_UI", "https://ui.example.test:8443/v2/#!/");
  EXPECT_EQ(perfetto_ui_origin(), "https://ui.example.test:8443");
}

TEST(PerfViewer, PortTakenFailsBeforeTheBrowserOpens) {
  qlix_lib::test_support::TempDir dir;
  qlix_lib::test_support::ScopedEnv env;
  const std::filesystem::path traces = dir.path() / "traces";
  std::filesystem::create_directories(traces);
  std::ofstream(traces / "s1.pftrace") << "trace";
  // Hold a loopback port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  // The port is left at zero, so bind lets the kernel choose a free one; getsockname then reads
  // back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const std::filesystem::path marker = dir.path() / "opened";
  const std::filesystem::path opener = dir.path() / "opener";
  // If the opener runs at all it leaves the marker file behind, which is how the test can see a
  // browser launch.
  std::ofstream(opener) << "#!/bin/sh\ntouch " << marker.string() << "\n";
  // The script needs its execute bits, or the opener could not be started and the missing marker
  // would prove nothing.
  std::filesystem::permissions(opener, std::filesystem::perms(0755));
  env.set("PZRK_PERFETTO_TRACES_PATH", traces.string())
      .set("QLIX_PERF_VIEWER_PORT", port)
      .set("QLIX_OPENER", opener.string());

  std::ostringstream out, err;
  auto r = open_in_perfetto_ui("s1", out, err);
  ::close(holder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to bind port " + port + " \u2014 is another Perfetto server running?");
  EXPECT_TRUE(r.error().cause().has_value());
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The "Serving trace" text must not appear either, since nothing was served.
  EXPECT_EQ(out.str(), "");

  // The port is free again by now, so this failure can only come from looking up the trace.
  // `rfind(..., 0) == 0` tests for a prefix, which leaves the path after it open.
  auto missing = open_in_perfetto_ui("nope", out, err);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("Trace file not found: ", 0), 0u) << missing.error().message();
}

// No client ever connects here. The call has to return because the opener could not start; if it
// went on waiting for a request, the test would hang.
TEST(PerfViewer, OpenerFailureEndsTheServer) {
  qlix_lib::test_support::TempDir dir;
  qlix_lib::test_support::ScopedEnv env;
  const std::filesystem::path traces = dir.path() / "traces";
  std::filesystem::create_directories(traces);
  std::ofstream(traces / "s1.pftrace") << "trace";
  env.set("PZRK_PERFETTO_TRACES_PATH", traces.string()).set("QLIX_OPENER", (dir.path() / "no-such-opener").string());
  // Any free port will do: pick one the kernel hands out.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);
  // The port is read from the environment, so it has to be set before the call below.
  env.set("QLIX_PERF_VIEWER_PORT", std::to_string(ntohs(addr.sin_port)));
  std::ostringstream out, err;
  auto r = open_in_perfetto_ui("s1", out, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to open browser");
  EXPECT_TRUE(r.error().cause().has_value());
  // The failure travels in the returned error alone and is not printed as well.
  EXPECT_EQ(err.str(), "");
}

// A free loopback port (taken and released at once).
std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  (void)::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  // The socket address holds the port in network byte order, so it is turned into host order
  // before anyone prints it or compares it.
  return ntohs(addr.sin_port);
}

// The request arrives in two pieces (so it is read up to the end of its
// headers), and the client then drops the connection before the large
// trace is through: the command must fail, not claim the trace was served.
TEST(PerfViewer, ASendCutShortIsAFailure) {
  qlix_lib::test_support::TempDir dir;
  qlix_lib::test_support::ScopedEnv env;
  const std::filesystem::path traces = dir.path() / "traces";
  std::filesystem::create_directories(traces);
  // 32 << 20 is 33,554,432 bytes, far more than loopback socket buffers normally hold, so the
  // server is still sending when the client goes away. A small trace could fit in the buffers and
  // look fully sent.
  std::ofstream(traces / "big.pftrace") << std::string(32 << 20, 'x');
  const std::filesystem::path link_file = dir.path() / "link";
  const std::filesystem::path opener = dir.path() / "opener";
  // The link is written under a temporary name and then renamed, so the client thread sees either
  // no file or the whole link, never half of it.
  std::ofstream(opener) << "#!/bin/sh\necho \"$1\" > " << link_file.string() << ".tmp && mv " << link_file.string()
                        << ".tmp " << link_file.string() << "\n";
  std::filesystem::permissions(opener, std::filesystem::perms(0755));
  const std::uint16_t port = free_port();
  env.set("PZRK_PERFETTO_TRACES_PATH", traces.string())
      .set("QLIX_PERF_VIEWER_PORT", std::to_string(port))
      .set("QLIX_OPENER", opener.string());

  // The call under test blocks while it serves, so the client needs its own thread. It captures
  // locals by reference; being declared after them, the jthread is joined before they are
  // destroyed, even if the test returns early.
  std::jthread client([&] {
    std::string link;
    // Polls for up to 200 x 25 ms, that is 5 seconds, and stops as soon as a link is read.
    for (int i = 0; i < 200 && link.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::ifstream in(link_file);
      std::getline(in, link);
    }
    const std::string marker = "%2F127.0.0.1%3A" + std::to_string(port) + "%2F";
    const size_t at = link.find(marker);
    ASSERT_NE(at, std::string::npos) << link;
    const std::string token = link.substr(at + marker.size());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The cut falls inside the request line, five characters into the token, so a server acting on
    // its first read would see a wrong path.
    const std::string first = "GET /" + token.substr(0, 5);
    const std::string rest = token.substr(5) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    // The pause keeps the kernel from handing both pieces to the server in one read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    char buf[4096];
    // One read is enough: only the 15 characters of "HTTP/1.1 200 OK" are checked, and the rest of
    // the trace is left unread on purpose.
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_GT(got, 15);
    if (got > 15) {
      EXPECT_EQ(std::string(buf, 15), "HTTP/1.1 200 OK");
    }
    // Linger on with a time of zero makes close drop the connection at once, so the server's
    // pending send fails instead of draining quietly.
    linger hard{1, 0};  // close with a reset
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  });
  std::ostringstream out, err;
  auto r = open_in_perfetto_ui("big", out, err);
  // Waits for the client's own checks to finish before the result is judged.
  client.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to send the trace to Perfetto UI");
  EXPECT_TRUE(r.error().cause().has_value());
  EXPECT_EQ(err.str(), "");
  // The announcement is printed before the transfer, so it is there even though the send failed.
  // The size counts 1,048,576 bytes as one MB, which gives exactly 32.0.
  EXPECT_EQ(out.str(), "Serving trace (32.0 MB) on http://127.0.0.1:" + std::to_string(port) +
                           "\nPerfetto UI will load the trace automatically.\n");
}

// Makes `n` hotspots whose percentages fall from n to 1 while their samples rise from 1000. The
// percentages are not worked out from the samples. For 25 the total is 25 x 1000 + 300 = 25,300.
sp::RecordResult record_with(size_t n) {
  sp::RecordResult r;
  r.process = "com.example.game";
  r.pid = 4321;
  r.duration_seconds = 10;
  r.frequency = 4000;
  r.output_path = "/tmp/x/simpleperf_20250131_142501.data";
  for (size_t i = 0; i < n; ++i) {
    r.hotspots.push_back({static_cast<double>(n - i), 1000 + i, "fn" + std::to_string(i), "lib.so"});
    r.total_samples += 1000 + i;
  }
  return r;
}

TEST(SimpleperfReport, RecordShowsTwentyRowsAndAllSamples) {
  const sp::RecordResult r = record_with(25);
  const std::string text = record_report(r);
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Six heading lines, the last being the column titles, then the twenty rows that are kept.
  ASSERT_EQ(lines.size(), 6u + 20u);
  // The total still counts all 25 hotspots, including the five that get no row.
  EXPECT_EQ(lines[0], "Hotspot Profile (10.0s, " + std::to_string(r.total_samples) + " samples)");
  // The function column is 40 wide: "Function" needs 32 spaces after it and "fn0" needs 37.
  EXPECT_EQ(lines[5], "       %       Samples  " + std::string("Function") + std::string(32, ' ') + "  Module");
  EXPECT_EQ(lines[6], "   25.0%         1,000  fn0" + std::string(37, ' ') + "  lib.so");
  EXPECT_EQ(r.to_json()["hotspots"].size(), 25u);
}

// An empty thread list still prints the heading and the column titles, with no rows and no special
// message.
TEST(SimpleperfReport, KernelOverheadWithNoThreads) {
  sp::KernelOverheadResult r{"com.x", 7, 2.5, {}};
  EXPECT_EQ(kernel_overhead_report(r),
            "Kernel Overhead Analysis (2.5s)\nProcess: com.x (PID 7)\n\n"
            "  Thread                        User Cycles     Kernel Cycles    Kernel %\n");
}

TEST(SimpleperfReport, StallRatioAsPercentInTextAndFractionInJson) {
  sp::ClassifyResult r;
  r.process = "p";
  r.metrics.stall_ratio = 0.25;
  // The line feeds at both ends make this match a whole line, so a change in the padding fails
  // too.
  EXPECT_NE(classify_report(r).find("\n  Stall ratio:           25.0%\n"), std::string::npos);
  EXPECT_EQ(r.to_json()["metrics"]["stall_ratio"].get<double>(), 0.25);
}

}  // namespace
}  // namespace qlix_lib::commands::perf
