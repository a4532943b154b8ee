// The trace processor and the session cache against the trace processor
// stand-in (tests/tracestandin), and the pinned download against a loopback
// HTTP server.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/perf/operations.h"
#include "core/perf/processor.h"
#include "core/perf/session.h"
#include "core/perf/tests/perf_test_support.h"
#include "test_support/services_fixture.h"
#include "test_support/target_log.h"
#include "utils/json.h"

namespace qlix_lib::core::perf {
namespace {

using testing::PerfEnv;
namespace fs = std::filesystem;

// googletest builds a new fixture object per test, so each test gets its own folders and
// environment. Processors held in locals of the test body are destroyed before TearDown runs.
// live_children also counts zombies, so a child that was killed but not waited for fails the
// check.
class TraceProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!utils::Subprocess::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
  }
  void TearDown() override { EXPECT_TRUE(testing::live_children().empty()) << "a child process was left behind"; }
  PerfEnv env_;
};

// Returns null only if the processor did not start. A failed load is recorded as a test failure
// but the processor is still returned, so callers check the pointer before using it.
std::shared_ptr<TraceProcessor> start_loaded(const fs::path& trace, const TraceProcessorOptions& options = {}) {
  auto tp = TraceProcessor::create(options);
  EXPECT_TRUE(tp) << (tp ? "" : tp.error().message());
  if (!tp) return nullptr;
  auto loaded = (*tp)->load_trace(trace);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
  return *tp;
}

TEST_F(TraceProcessorTest, QueriesAcrossBatchesInBothEncodings) {
  const fs::path trace = env_.store("vr_game", "t1");
  for (const char* unpacked : {"", "1"}) {
    SCOPED_TRACE(unpacked);
    // Set before the processor starts, because a child takes its environment at launch and does
    // not see later changes.
    env_.env().set("TRACE_STANDIN_BATCH_ROWS", "3");
    if (*unpacked) env_.env().set("TRACE_STANDIN_UNPACKED", "1");
    auto tp = start_loaded(trace);
    ASSERT_TRUE(tp);
    auto rows = tp->query("SELECT name, dur, ts / 1e9 AS sec FROM slice WHERE name = 'xrEndFrame' ORDER BY ts");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->rows.size(), 10u);
    EXPECT_EQ(rows->rows[9].get_int("dur"), 16'000'000);
    // The exact comparison holds: a ts of 20,000,000 and 1e9 are both exact doubles, and their
    // quotient rounds to the same double as the literal 0.02.
    EXPECT_EQ(rows->rows[1].get_float("sec"), 0.02);
    EXPECT_EQ(rows->rows[0].get_text("name"), "xrEndFrame");
    // A failed query leaves the processor usable.
    auto bad = tp->query("SELECT nope FROM nowhere");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), PerfError::Kind::QueryFailed);
    EXPECT_EQ(bad.error().message(), "Query failed: no such table: nowhere");
    EXPECT_TRUE(tp->query("SELECT 1 AS one"));
  }
}

TEST_F(TraceProcessorTest, RejectedTraceAndMissingFile) {
  auto tp = TraceProcessor::create();
  ASSERT_TRUE(tp) << tp.error().message();
  const fs::path junk = env_.traces() / "junk.pftrace";
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before load_trace reads it.
  std::ofstream(junk) << "not a trace";
  auto r = (*tp)->load_trace(junk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to load trace: Unknown trace type: not a stand-in trace");
  // The same processor is used again after the rejection. A path that does not exist has its own
  // kind and is not mixed up with a trace that was refused.
  auto missing = (*tp)->load_trace(env_.traces() / "gone.pftrace");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PerfError::Kind::TraceNotFound);
}

TEST_F(TraceProcessorTest, SlowStartIsWaitedForAndChildOutputGoesToTheLog) {
  env_.env().set("TRACE_STANDIN_START_DELAY_MS", "700");
  TraceProcessorOptions options;
  options.log_file = env_.root() / "tp.log";
  auto tp = TraceProcessor::create(options);
  ASSERT_TRUE(tp) << tp.error().message();
  // The child holds no pipe of ours: its stdout and stderr are the log file.
  const fs::path fd1 = fs::read_symlink(fs::path("/proc") / std::to_string((*tp)->pid()) / "fd" / "1");
  EXPECT_EQ(fd1, fs::canonical(*options.log_file));
}

TEST_F(TraceProcessorTest, NeverReadyFailsAndKillsTheChild) {
  env_.env().set("TRACE_STANDIN_NEVER_READY", "1");
  TraceProcessorOptions options;
  // Five tries 50 ms apart keep the test short. The expected message still says 3 seconds, as its
  // text does not follow these options. TearDown checks that the child is gone.
  options.ready_attempts = 5;
  options.ready_pause = std::chrono::milliseconds(50);
  auto tp = TraceProcessor::create(options);
  ASSERT_FALSE(tp);
  EXPECT_EQ(tp.error().message(), "Failed to start trace processor: Trace processor failed to start within 3 seconds");
}

TEST_F(TraceProcessorTest, RetriesOnAPortTheChildCannotBind) {
  const fs::path counter = env_.root() / "fail-bind";
  // With 2 in the counter file create() must still end with a running processor; with 5, written
  // further down, it must give up with StartFailed. The first processor is still alive during that
  // second attempt.
  std::ofstream(counter) << "2";
  env_.env().set("TRACE_STANDIN_FAIL_BIND_FILE", counter.string());
  auto tp = TraceProcessor::create();
  ASSERT_TRUE(tp) << tp.error().message();
  EXPECT_TRUE((*tp)->load_trace(env_.store("empty", "r")));
  EXPECT_TRUE((*tp)->query("SELECT 1 AS x"));
  std::ofstream(counter) << "5";
  auto none = TraceProcessor::create();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), PerfError::Kind::StartFailed);
}

TEST_F(TraceProcessorTest, RefusesAChildListeningBeyondLoopback) {
  env_.env().set("TRACE_STANDIN_BIND_ALL", "1");
  auto tp = TraceProcessor::create();
  // Returning an error is not enough: the refused child must be stopped as well, which TearDown
  // checks.
  ASSERT_FALSE(tp);
  EXPECT_EQ(tp.error().message(),
            "Failed to start trace processor: trace processor listens beyond the loopback interface");
}

TEST_F(TraceProcessorTest, ProgramLookupOrder) {
  TraceProcessorDownload none;  // no download may happen here
  // A setting that names a missing file is passed over, not reported, and the lookup goes on. It
  // stays set for the whole test, so both results below come from other places.
  env_.env().set("QLIX_TRACE_PROCESSOR_PATH", (env_.root() / "missing").string());
  env_.env().set("PZRK_TRACE_PROCESSOR_PATH", env_.wrapper().string());
  EXPECT_EQ(TraceProcessor::ensure_trace_processor(none).value(), env_.wrapper());
  // PATH next, then the cache.
  env_.env().unset("PZRK_TRACE_PROCESSOR_PATH");
  const fs::path on_path = env_.root() / "path";
  fs::create_directories(on_path);
  fs::copy_file(env_.wrapper(), on_path / "trace_processor_shell");
  // The new folder goes in front of the old PATH, so its copy wins over a program of that name
  // installed on the machine.
  env_.env().set("PATH", on_path.string() + ":" + std::getenv("PATH"));
  EXPECT_EQ(TraceProcessor::ensure_trace_processor(none).value(), on_path / "trace_processor_shell");
}

// A loopback server for the pinned download.
class DownloadServer {
 public:
  // Binding before the thread starts fixes the port first, so base() is right as soon as the
  // constructor returns. The blocking accept loop then runs on the thread.
  explicit DownloadServer(std::string body) : body_(std::move(body)) {
    // The captured path part is the platform name, kept for the test to compare. A path of another
    // shape matches no route and gets a 404 from the library.
    server_.Get(R"(/v48\.1/([^/]+)/trace_processor_shell)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // Counted before the missing_ check, so requests that end in 404 are included.
                  ++requests_;
                  last_platform_ = req.matches[1];
                  if (missing_) {
                    res.status = 404;
                    return;
                  }
                  res.set_content(body_, "application/octet-stream");
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return, and only then can join() finish. Destroying a
  // std::thread that was not joined would end the program.
  ~DownloadServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  std::string last_platform() const { return last_platform_; }
  void set_missing(bool m) { missing_ = m; }

 private:
  httplib::Server server_;
  std::string body_;
  int port_ = 0;
  std::thread thread_;
  // Written on the server's threads and read by the test's own.
  std::atomic<int> requests_{0};
  std::string last_platform_;
  std::atomic<bool> missing_{false};
};

class DownloadTest : public TraceProcessorTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns only from the base SetUp, so the lines below run even when python3 is
    // absent; they just read, write and hash files.
    TraceProcessorTest::SetUp();
    // Nothing found before the download step.
    env_.env().unset("QLIX_TRACE_PROCESSOR_PATH").set("PATH", "/usr/bin:/bin");
    std::ifstream in(env_.wrapper());
    program_.assign(std::istreambuf_iterator<char>(in), {});
    fs::path digest_of = env_.root() / "program";
    std::ofstream(digest_of) << program_;
    digest_ = sha256_file(digest_of).value();
  }
  // Lies under the folder that PerfEnv puts in QLIX_CONFIG_DIR, so the cache of the user running
  // the tests is not touched.
  fs::path cached() const { return env_.config() / "bin" / "trace_processor_shell"; }
  // The pinned download, through the endpoint setting, pointed at `server`.
  TraceProcessorDownload pinned(const DownloadServer& server, const std::string& digest) {
    // The endpoint is set before the record is made, so that the record can pick it up. The digest
    // is then replaced by the caller's: a matching one, a wrong one, or an empty one that stands
    // for no pin.
    env_.env().set("QLIX_ENDPOINT_TRACE_PROCESSOR", server.base());
    TraceProcessorDownload d = TraceProcessorDownload::pinned();
    d.sha256 = digest;
    return d;
  }
  std::string program_;
  std::string digest_;
};

TEST_F(DownloadTest, GoodDigestInstallsAndCachedCopyIsRechecked) {
  DownloadServer server(program_);
  const TraceProcessorDownload d = pinned(server, digest_);
  EXPECT_EQ(d.url(), server.base() + "/v48.1/" + trace_processor_platform() + "/trace_processor_shell");
  auto path = TraceProcessor::ensure_trace_processor(d);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, cached());
  EXPECT_EQ(server.last_platform(), trace_processor_platform());
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms(0755));
  // Only the final file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(cached().parent_path()), fs::directory_iterator()), 1);

  // A matching cached copy is used without a request.
  EXPECT_TRUE(TraceProcessor::ensure_trace_processor(d));
  EXPECT_EQ(server.requests(), 1);
  // A changed cached copy is not run: it is fetched again.
  std::ofstream(cached(), std::ios::app) << "# changed\n";
  ASSERT_TRUE(TraceProcessor::ensure_trace_processor(d));
  // The appended line changed the digest. Going from 1 request to 2 shows a new download, and the
  // digest check below shows that it replaced the altered file.
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(sha256_file(cached()), digest_);

  // The downloaded program starts and serves.
  TraceProcessorOptions options;
  options.download = d;
  auto tp = TraceProcessor::create(options);
  ASSERT_TRUE(tp) << tp.error().message();
}

TEST_F(DownloadTest, BadDigestIsDeletedAndNeverRun) {
  DownloadServer server(program_);
  TraceProcessorOptions options;
  options.download = pinned(server, std::string(64, '0'));
  auto tp = TraceProcessor::create(options);
  ASSERT_FALSE(tp);
  EXPECT_EQ(tp.error().kind(), PerfError::Kind::DownloadFailed);
  EXPECT_NE(tp.error().message().find("Digest mismatch"), std::string::npos);
  EXPECT_FALSE(fs::exists(cached()));
  // No partial file may stay behind either. is_empty() throws for a missing folder, so the folder
  // itself is expected to exist.
  EXPECT_TRUE(fs::is_empty(cached().parent_path()));
  // Without a pinned digest a plain-HTTP download is refused.
  auto unpinned = TraceProcessor::ensure_trace_processor(pinned(server, ""));
  ASSERT_FALSE(unpinned);
  EXPECT_NE(unpinned.error().message().find("over plain HTTP without a pinned SHA-256 (build setting "
                                            "QLIX_TRACE_PROCESSOR_SHA256_"),
            std::string::npos)
      << unpinned.error().message();
  EXPECT_TRUE(fs::is_empty(cached().parent_path()));
}

TEST_F(DownloadTest, UnpinnedBuildAcceptsTheFirstHttpsDownloadAndChecksAgainstItLater) {
  qlix_lib::test_support::Services https(true);
  ASSERT_FALSE(https.error()) << *https.error();
  // SSL_CERT_FILE makes the client accept the certificate of the local HTTPS server.
  env_.env().set("SSL_CERT_FILE", https.ca_cert()).set("QLIX_ENDPOINT_TRACE_PROCESSOR", https.url());
  TraceProcessorDownload d = TraceProcessorDownload::pinned();
  d.sha256.clear();  // a default build pins nothing
  const std::string path = "/v48.1/" + trace_processor_platform() + "/trace_processor_shell";
  ASSERT_TRUE(https.set_routes({{{"path", path}, {"body", program_}}}));

  // Created before the first download so that it catches the line about accepting it.
  qlix_lib::test_support::TargetLog log("perf::trace_processor");
  auto first = TraceProcessor::ensure_trace_processor(d);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(log.text().find("accepted on first use over HTTPS with SHA-256 " + digest_), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("QLIX_TRACE_PROCESSOR_SHA256_"), std::string::npos);
  // The digest accepted on first use is kept beside the program, in a file with .sha256 added to
  // its name, and later checks use it as they would a pinned one.
  std::ifstream recorded(cached().string() + ".sha256");
  std::string line;
  std::getline(recorded, line);
  EXPECT_EQ(line, digest_);

  // The cached copy is checked against the recorded digest: a changed one is
  // fetched again, and a download that differs from it is refused.
  EXPECT_TRUE(TraceProcessor::ensure_trace_processor(d));
  std::ofstream(cached(), std::ios::app) << "# changed\n";
  ASSERT_TRUE(TraceProcessor::ensure_trace_processor(d));
  EXPECT_EQ(sha256_file(cached()), digest_);
  std::ofstream(cached(), std::ios::app) << "# changed\n";
  // The cached copy has just been altered, and now the server sends other bytes as well. The
  // recorded digest wins: the new bytes are refused and not taken as another first use.
  ASSERT_TRUE(https.set_routes({{{"path", path}, {"body", program_ + "# another build\n"}}}));
  auto swapped = TraceProcessor::ensure_trace_processor(d);
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().message().find("Digest mismatch"), std::string::npos) << swapped.error().message();
  EXPECT_NE(swapped.error().message().find("expected SHA-256 " + digest_), std::string::npos);

  // The downloaded program runs.
  ASSERT_TRUE(https.set_routes({{{"path", path}, {"body", program_}}}));
  TraceProcessorOptions options;
  options.download = d;
  auto tp = TraceProcessor::create(options);
  ASSERT_TRUE(tp) << tp.error().message();
}

TEST_F(DownloadTest, NotFoundAndConcurrentDownloads) {
  DownloadServer server(program_);
  server.set_missing(true);
  const TraceProcessorDownload d = pinned(server, digest_);
  auto r = TraceProcessor::ensure_trace_processor(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Failed to download trace processor: Download failed with HTTP 404 Not Found: " + d.url());
  // A failed request leaves the folder in place with nothing in it, not even a partial file.
  EXPECT_TRUE(fs::is_empty(cached().parent_path()));

  server.set_missing(false);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // The four threads start with no cached copy. How many requests they make is left open; what
    // counts is that each call succeeds, the installed file is whole and no temporary file
    // remains.
    threads.emplace_back([&] {
      if (TraceProcessor::ensure_trace_processor(d)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(sha256_file(cached()), digest_);
  EXPECT_EQ(std::distance(fs::directory_iterator(cached().parent_path()), fs::directory_iterator()), 1);
}

class SessionTest : public TraceProcessorTest {};

TEST_F(SessionTest, LoadsOncePerIdEvenWhenAskedConcurrently) {
  env_.store("vr_game", "s1");
  const fs::path log = env_.root() / "requests.log";
  env_.env().set("TRACE_STANDIN_REQUEST_LOG", log.string());
  TraceSessionManager sessions;
  // Sized before the threads start: each thread writes its own element, so no lock is needed. i is
  // captured by value because the loop goes on changing it.
  std::vector<std::shared_ptr<TraceProcessor>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto tp = sessions.get_or_load("s1");
      if (tp) got[i] = *tp;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], got[0]);
  // The equality above would also hold if every load had failed and left four null pointers.
  ASSERT_TRUE(got[0]);
  std::ifstream in(log);
  int parses = 0;
  // Adds 1 for each line that is exactly POST /parse. A total of 1 means the trace was sent once,
  // though four threads asked for it.
  for (std::string line; std::getline(in, line);) parses += line == "POST /parse";
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(sessions.size(), 1u);

  // Deleting the file does not disturb the loaded session.
  fs::remove(env_.traces() / "s1.pftrace");
  // A loaded session must be found before the file is looked for; otherwise this would end in
  // TraceNotFound.
  auto again = sessions.get_or_load("s1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, got[0]);
  EXPECT_TRUE((*again)->query("SELECT COUNT(*) AS n FROM slice"));
}

TEST_F(SessionTest, MissingTraceStartsNothingAndFailedLoadStoresNothing) {
  TraceSessionManager sessions;
  auto r = sessions.get_or_load("absent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PerfError::Kind::TraceNotFound);
  std::ofstream(env_.traces() / "bad.pftrace") << "garbage";
  auto bad = sessions.get_or_load("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), PerfError::Kind::LoadFailed);
  // A failed load must not leave an entry behind, or the id would stay tied to a processor without
  // a trace. Reusing the id "bad" below shows that the failure is not remembered.
  EXPECT_EQ(sessions.size(), 0u);
  EXPECT_TRUE(testing::live_children().empty());  // the rejected processor is gone
  // A good trace under that id loads on the next request.
  env_.store("empty", "bad");
  EXPECT_TRUE(sessions.get_or_load("bad"));
}

TEST_F(SessionTest, IdleAndSurplusSessionsAreEvicted) {
  env_.store("empty", "a");
  env_.store("empty", "b");
  env_.store("empty", "c");
  TraceSessionManager::Options options;
  // With room for two, loading "c" pushes out "a". The test keeps none of the returned pointers,
  // so it does not hold an evicted processor alive.
  options.max_sessions = 2;
  // The idle limit leaves room for three loads on a busy machine; the
  // eviction is then awaited, not timed.
  options.idle_limit = std::chrono::milliseconds(6000);
  options.sweep_interval = std::chrono::milliseconds(100);
  TraceSessionManager sessions(options);
  ASSERT_TRUE(sessions.get_or_load("a"));
  ASSERT_TRUE(sessions.get_or_load("b"));
  ASSERT_TRUE(sessions.get_or_load("c"));
  EXPECT_EQ(sessions.size(), 2u);  // "a" was the least recently used
  EXPECT_EQ(testing::live_children().size(), 2u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  // Waits for both, since a session leaving the cache and its child leaving the process table are
  // separate events. The loop never calls get_or_load, so eviction must happen without a new
  // request. The 40 second deadline only bounds a failing run.
  while ((sessions.size() != 0 || !testing::live_children().empty()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(sessions.size(), 0u);
  EXPECT_TRUE(testing::live_children().empty());
}

// The analyses on the hand-computed fixture, through the facade.
class AnalysisTest : public TraceProcessorTest {};

TEST_F(AnalysisTest, FullAnalysisOfTheVrGame) {
  env_.store("vr_game", "game");
  env_.env().set("TRACE_STANDIN_BATCH_ROWS", "2");
  PerfOperations ops;
  auto a = ops.analyze_trace("game", "overview");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_DOUBLE_EQ(a->trace_duration_sec, 2.0);
  EXPECT_EQ(a->process_count, 3);
  EXPECT_EQ(a->slice_count, 16);
  EXPECT_EQ(a->target_app, "com.example.game");
  ASSERT_TRUE(a->frame_timing);
  // The summary below turns 13.0 ms into 1000 / 13 = 76.9, shown as 77fps. The limit for a slow
  // frame comes from the target rate: 1000 / 72 = 13.9 ms.
  EXPECT_DOUBLE_EQ(a->frame_timing->avg_frame_time_ms, 13.0);
  EXPECT_DOUBLE_EQ(a->frame_timing->p95_frame_time_ms, 16.0);
  EXPECT_EQ(a->frame_timing->slow_frame_count, 4u);
  EXPECT_EQ(a->frame_timing->target_fps, 72u);
  ASSERT_EQ(a->top_threads.size(), 2u);
  EXPECT_EQ(a->top_threads[0].name, "main");
  // The three shares of a thread add up to 100: 85 + 5 + 10 for "main", 40 + 10 + 50 for the
  // second thread.
  EXPECT_DOUBLE_EQ(a->top_threads[0].running_pct, 85.0);
  EXPECT_DOUBLE_EQ(a->top_threads[0].runnable_pct, 5.0);
  EXPECT_DOUBLE_EQ(a->top_threads[0].sleeping_pct, 10.0);
  EXPECT_DOUBLE_EQ(a->top_threads[1].running_pct, 40.0);
  EXPECT_DOUBLE_EQ(a->top_threads[1].runnable_pct, 10.0);
  EXPECT_DOUBLE_EQ(a->top_threads[1].sleeping_pct, 50.0);
  // The order is part of the check: frames first, then threads. "main" at 85% is reported and the
  // second thread at 40% is not. The summary counts these entries.
  EXPECT_EQ(a->bottlenecks, (std::vector<std::string>{"4 slow frames detected (>13.9ms target at 72fps)",
                                                      "Thread 'main' running at 85% \u2014 may be CPU-bound"}));
  EXPECT_EQ(a->summary, "Frame rate: 77fps avg, 4 slow frames. 2 bottleneck(s) detected");
  // gpu_metrics is an array when the trace has GPU data and a plain text otherwise, as the idle
  // trace in the next test shows, so the type is checked before indexing.
  ASSERT_TRUE(a->gpu_metrics && a->gpu_metrics->is_array());
  ASSERT_EQ(a->gpu_metrics->size(), 3u);
  EXPECT_EQ((*a->gpu_metrics)[0]["name"], "% Time ALUs Working");
  EXPECT_EQ((*a->gpu_metrics)[1]["samples"], 23);
  EXPECT_EQ((*a->gpu_metrics)[1]["max_val"], 99.0);
  // The JSON record keeps its field order.
  const auto j = a->to_json();
  // Walks the object in its stored order. The expected list is not alphabetical, so a JSON type
  // that sorts its keys would fail here.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"session_id", "trace_duration_sec", "process_count", "slice_count", "target_app",
                                      "summary", "frame_timing", "gpu_metrics", "top_threads", "bottlenecks"}));

  auto gpu_only = ops.analyze_trace("game", "gpu");
  ASSERT_TRUE(gpu_only);
  EXPECT_FALSE(gpu_only->frame_timing);
  EXPECT_TRUE(gpu_only->top_threads.empty());
  EXPECT_TRUE(gpu_only->bottlenecks.empty());
  // Without frame timing the summary falls back to the totals of the trace.
  EXPECT_EQ(gpu_only->summary, "Trace: 2.0s, 3 processes, 16 slices");
}

TEST_F(AnalysisTest, OtherOperations) {
  env_.store("vr_game", "game");
  env_.store("empty", "idle");
  PerfOperations ops;
  EXPECT_EQ(ops.load_trace("game").value(),
            "Trace loaded successfully for session game.\nSample data: 10 rows from slice table.\nPlease call "
            "get_perfetto_context if you haven't already.");
  EXPECT_TRUE(ops.detect_gpu_data("game").value());
  EXPECT_FALSE(ops.detect_gpu_data("idle").value());

  // The SQL goes through unchanged: a double-quoted identifier stays an identifier.
  EXPECT_EQ(ops.run_sql_query("game", R"(SELECT "name", 'it''s' AS q FROM process WHERE upid = 1)").value(),
            R"([{"name":"com.example.game","q":"it's"}])");
  // A query without rows is a normal result, an empty array, and not an error.
  EXPECT_EQ(ops.run_sql_query("game", "SELECT * FROM slice WHERE 0").value(), "[]");

  // The shares are taken of the time covered by the states found, not of the requested window: 40
  // of 100 ms is 40.0%, where 40 of the 1000 ms window would be 4%. The remaining 60 ms lie in a
  // state that the three lines checked below do not count.
  const std::string states = ops.get_thread_state("game", 2, 0, 1'000'000'000).value();
  EXPECT_NE(states.find("Total states found: 3\n"), std::string::npos);
  EXPECT_NE(states.find("- Total duration: 100.00 ms\n- Running: 40.00 ms (40.0%)\n- Runnable: 0.00 ms (0.0%)\n"
                        "- Sleeping: 0.00 ms (0.0%)"),
            std::string::npos)
      << states;

  auto counters = utils::parse_json_strict(ops.get_gpu_counters("game", {0}, {1'000'000'000}).value());
  ASSERT_TRUE(counters);
  EXPECT_EQ((*counters)[0]["samples"], 20);
  EXPECT_DOUBLE_EQ((*counters)[0]["mean"].get<double>(), 10.5);
  EXPECT_DOUBLE_EQ((*counters)[0]["quantile_75"].get<double>(), 16.0);
  // A counter with too few samples stays in the list and carries a note.
  EXPECT_EQ((*counters)[2]["note"], "Insufficient samples");
  EXPECT_EQ((*counters)[4]["samples"], 20);  // one sample exactly on the end
  // Starts and ends must be equal in number, so three starts with two ends are refused and not cut
  // to the shorter length.
  auto unequal = ops.get_gpu_counters("game", {1, 2, 3}, {4, 5});
  ASSERT_FALSE(unequal);
  EXPECT_EQ(unequal.error().message(), "Query failed: start_ts and end_ts arrays must have the same length");

  auto idle = ops.analyze_trace("idle", "overview");
  // A trace without processes or slices is still analyzed: the counts are zero, the target is
  // "unknown" and gpu_metrics holds a sentence in place of the array.
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_EQ(idle->target_app, "unknown");
  EXPECT_EQ(idle->summary, "Trace: 0.0s, 0 processes, 0 slices");
  EXPECT_EQ(idle->gpu_metrics, nlohmann::json("No GPU data in trace"));

  auto missing = ops.analyze_trace("nope", "overview");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PerfError::Kind::TraceNotFound);
}

}  // namespace
}  // namespace qlix_lib::core::perf
