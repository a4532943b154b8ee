#include "devtelemetry/uploader.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "devtelemetry/background.h"
#include "devtelemetry/consent.h"
#include "devtelemetry/platform.h"
#include "devtelemetry/session.h"
#include "test_support.h"
#include "test_support/services_fixture.h"

namespace devtelemetry::uploader {
namespace {

namespace fs = std::filesystem;
using devtelemetry::testing::kWalFrame;
using devtelemetry::testing::kWalHeader;
using devtelemetry::testing::sqlite3_cli;
using nlohmann::json;

store::StoredEvent row(std::int64_t id, std::string extra, double ts = 1.5) {
  return store::StoredEvent{id, "sess-" + std::to_string(id), "app", "v" + std::to_string(id), "ev", std::move(extra),
                            ts};
}

TEST(PayloadTest, TheMessageDescribesTheFirstEventWithSortedKeys) {
  EXPECT_EQ(build_payload({}, "dev").error().message(), "no events to upload");
  const std::uint32_t seq = UPLOAD_SEQ.load();
  EXPECT_EQ(build_payload({}, "dev").error().message(), "no events to upload");  // seq untouched
  auto body = build_payload({row(4, R"({"b":1,"a":"x"})", 12.75), row(5, "not json", std::nan("")),
                             row(6, R"({"app_name":"own"})"), row(7, "[1,2]")},
                            "device-1");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->find(' '), std::string::npos);
  const json j = json::parse(*body);
  ASSERT_EQ(j.size(), 1u);
  const json& m = j["message"];
  EXPECT_EQ(m["ambrel_access_token"], "");
  EXPECT_EQ(m["ambrel_userid"], "0");
  EXPECT_EQ(m["app_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(m["app_ver"], "v4");
  EXPECT_EQ(m["device_id"], "device-1");
  EXPECT_EQ(m["log_type"], "client_event");
  EXPECT_EQ(m["raw_client_time"], 12);
  EXPECT_EQ(m["time"], 12);
  EXPECT_EQ(m["seq"], seq);
  EXPECT_EQ(m["session_id"], "sess-4");
  EXPECT_EQ(m["uid"], "0");
  ASSERT_EQ(m["data"].size(), 4u);
  EXPECT_EQ(m["data"][0], json::parse(R"({"extra":{"a":"x","app_name":"app","b":1},"name":"ev","time":12.75})"));
  EXPECT_EQ(m["data"][1], json::parse(R"({"extra":{"app_name":"app"},"name":"ev","time":null})"));
  EXPECT_EQ(m["data"][2]["extra"], json::parse(R"({"app_name":"own"})"));
  EXPECT_EQ(m["data"][3]["extra"], json::parse("[1,2]"));
  // Keys come out in ascending byte order.
  EXPECT_LT(body->find("\"ambrel_access_token\""), body->find("\"ambrel_userid\""));
  EXPECT_LT(body->find("\"session_id\""), body->find("\"time\":12,"));
  auto next = build_payload({row(1, "{}")}, "d");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(json::parse(*next)["message"]["seq"], seq + 1);
}

TEST(ProxyTest, TheFirstNonEmptyVariableIsUsedAndCredentialsAreHidden) {
  qlix_lib::test_support::ScopedEnv env;
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    env.unset(v);
  EXPECT_EQ(proxy_from_environment(), std::nullopt);
  env.set("HTTPS_PROXY", "");
  env.set("http_proxy", "http://127.0.0.1:3128");
  env.set("ALL_PROXY", "http://127.0.0.1:9999");
  EXPECT_EQ(proxy_from_environment(), "http://127.0.0.1:3128");
  env.set("https_proxy", "http://::bad[");
  EXPECT_EQ(proxy_from_environment(), std::nullopt);
  EXPECT_EQ(http::redact_credentials("http://user:secret@proxy.local:3128/x"), "http://***@proxy.local:3128/x");
  EXPECT_EQ(http::redact_credentials("http://proxy.local:3128"), "http://proxy.local:3128");
  EXPECT_EQ(http::redact_credentials("alice:pw@10.0.0.1:80"), "***@10.0.0.1:80");
}

class UploadTest : public devtelemetry::testing::TelemetryTest {
 protected:
  // A session in the data folder "base" that uploads at close itself.
  TelemetryConfig session_config(ConsentRefresh refresh) const {
    TelemetryConfig config;
    config.app_name = "app";
    config.app_version = "9";
    config.data_dir = dir() / "base";
    config.uploader.mode = UploaderMode::SyncFlush{};
    config.consent_refresh = refresh;
    return config;
  }
  void SetUp() override {
    TelemetryTest::SetUp();
    ASSERT_FALSE(services_.error()) << *services_.error();
    env_.set("DEVTELEMETRY_CA_FILE", services_.ca_cert());
    env_.set("DEVTELEMETRY_UPLOAD_URL", services_.url() + "/logging_client_events");
    env_.set("DEVTELEMETRY_CONSENT_URL", services_.url() + "/machine_user_consent");
    reset_upload_client_for_tests();
  }
  void TearDown() override { reset_upload_client_for_tests(); }

  fs::path db() const { return data_home() / "ZeltXR" / "telemetry" / "events.db"; }

  void routes(json upload_answer, json consent_answer = {{"status", 200}, {"json", json::object()}}) {
    upload_answer["method"] = "POST";
    upload_answer["path"] = "/logging_client_events";
    consent_answer["path"] = "/machine_user_consent";
    ASSERT_TRUE(services_.set_routes(json::array({upload_answer, consent_answer})));
  }

  // A default store with `n` pending events of one session.
  void fill(int n) {
    auto st = store::EventStore::open(db());
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->register_session("sess", "app", "1.0", "mach", "device-9").has_value());
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(st->insert_event("sess", "app", "1.0", event::TelemetryEvent::make("e")).has_value());
  }

  json uploads() { return services_.requests("/logging_client_events"); }
  std::string pending() { return sqlite3_cli(db(), "SELECT COUNT(*) FROM events;"); }

  qlix_lib::test_support::Services services_{true};
};

TEST_F(UploadTest, OneRunUploadsThreeHundredEventsIn128_128_44) {
  routes({{"status", 200}, {"json", {{"success", true}}}});
  consent::save(10, 1);
  fill(300);
  background::run_uploader_main(db());
  const json log = uploads();
  ASSERT_EQ(log.size(), 3u);
  std::vector<size_t> sizes;
  std::int64_t last_seq = -1;
  for (const json& r : log) {
    const json& m = r["json"]["message"];
    sizes.push_back(m["data"].size());
    EXPECT_EQ(m["device_id"], "device-9");
    EXPECT_GT(m["seq"].get<std::int64_t>(), last_seq);
    last_seq = m["seq"];
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    const std::string auth = r["headers"]["authorization"];
    EXPECT_EQ(auth.substr(0, 6), "OAuth ");
    EXPECT_EQ(auth.size(), 6u + 19u);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{128, 128, 44}));
  EXPECT_EQ(pending(), "0");
  EXPECT_FALSE(fs::exists(background::lock_path_for(db())));
  // The session that started the uploader asked for the web decision; the
  // uploader asks nothing.
  EXPECT_EQ(services_.requests("/machine_user_consent").size(), 0u);
}

TEST_F(UploadTest, AFailingEndpointCostsOneAttemptAndKeepsEverythingPending) {
  routes({{"status", 503}, {"body", "busy"}});
  consent::save(10, 1);
  fill(200);
  background::run_uploader_main(db());
  EXPECT_EQ(uploads().size(), 1u);
  // The run leaves the log folded into the database and started again with
  // one page (the next command reads almost no log to open the store, and
  // appends to it without waiting for the disk), and nothing of it lost.
  const fs::path wal = db().string() + "-wal";
  EXPECT_EQ(fs::file_size(wal), kWalHeader + kWalFrame);
  EXPECT_GT(fs::file_size(db()), 200u * 64u);
  EXPECT_EQ(pending(), "200");
  EXPECT_EQ(sqlite3_cli(db(), "SELECT COUNT(*) FROM events WHERE claimed_at IS NOT NULL;"), "0");
  EXPECT_FALSE(fs::exists(background::lock_path_for(db())));
}

TEST_F(UploadTest, NoConsentNothingIsSentAndAnOptOutDeletesThePendingEvents) {
  routes({{"status", 200}});
  fill(5);
  background::run_uploader_main(db());  // not set
  EXPECT_EQ(uploads().size(), 0u);
  EXPECT_EQ(pending(), "5");
  consent::save(10, 0);
  background::run_uploader_main(db());
  EXPECT_EQ(uploads().size(), 0u);
  EXPECT_EQ(pending(), "0");
}

// The uploader goes by the decision cached when its session started: it
// sends the device id nowhere but with the events it uploads.
TEST_F(UploadTest, TheUploaderGoesByTheCachedDecision) {
  routes({{"status", 200}}, {{"status", 200}, {"json", {{"machine_user_consent", true}}}});
  fill(3);
  background::run_uploader_main(db());  // not set: nothing sent
  EXPECT_EQ(uploads().size(), 0u);
  consent::ConsentFile f = consent::read_consent_file();
  f.user_consent_cached_value = 1;
  ASSERT_TRUE(consent::write_consent_file(std::nullopt, f).has_value());
  background::run_uploader_main(db());
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_EQ(pending(), "0");
  EXPECT_EQ(services_.requests("/machine_user_consent").size(), 0u);
}

TEST_F(UploadTest, SuccessIsAny2xxAndOtherAnswersCarryStatusAndBody) {
  routes({{"responses", json::array({{{"status", 204}}, {{"status", 400}, {"body", "bad batch"}}})}});
  EXPECT_TRUE(upload_batch({row(1, "{}")}, "d").has_value());
  auto failed = upload_batch({row(1, "{}")}, "d");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "upload failed with status 400 Bad Request: bad batch");
}

TEST_F(UploadTest, ASlowServerFailsWithinTheTimeLimit) {
  routes({{"status", 200}, {"delay_ms", 9000}});
  const auto start = std::chrono::steady_clock::now();
  auto r = upload_batch({row(1, "{}")}, "d");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to send upload request");
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::milliseconds(7000));
}

TEST_F(UploadTest, UploadsGoThroughAProxy) {
  routes({{"status", 200}});
  // Debian's tinyproxy on a loopback port of its own, with its own config.
  int port = 0;
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);
  }
  const fs::path conf = dir() / "tinyproxy.conf";
  const fs::path log = dir() / "tinyproxy.log";
  std::ofstream(conf) << "Port " << port
                      << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogLevel Connect\nLogFile \"" << log.string()
                      << "\"\nPidFile \"" << (dir() / "tinyproxy.pid").string() << "\"\nMaxClients 10\n";
  qlix_lib::utils::SpawnOptions options;
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  auto proxy = qlix_lib::utils::Subprocess::spawn({"tinyproxy", "-d", "-c", conf.string()}, options);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
  // Wait until it listens.
  for (int i = 0; i < 100; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  env_.set("https_proxy", "http://127.0.0.1:" + std::to_string(port));
  reset_upload_client_for_tests();
  auto r = upload_batch({row(1, "{}")}, "through-proxy");
  proxy->kill();
  ASSERT_TRUE(r.has_value()) << r.error().message() << ": " << r.error().causes().front();
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0]["json"]["message"]["device_id"], "through-proxy");
  const auto proxy_log = platform::read_file(log);
  ASSERT_TRUE(proxy_log.has_value());
  EXPECT_NE(proxy_log->find("CONNECT"), std::string::npos) << *proxy_log;
}

TEST_F(UploadTest, TheLockKeepsASecondUploaderOutUntilItIsStale) {
  routes({{"status", 200}});
  consent::save(10, 1);
  fill(2);
  const fs::path lock = background::lock_path_for(db());
  std::ofstream(lock) << "12345";
  auto age = [&](int seconds) {
    timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ::utimes(lock.c_str(), times);
  };
  age(299);
  EXPECT_TRUE(background::upload_lock_held(db()));
  background::run_uploader_main(db());
  EXPECT_EQ(uploads().size(), 0u);
  EXPECT_EQ(*platform::read_file(lock), "12345");
  age(-60);  // dated in the future: held
  EXPECT_TRUE(background::upload_lock_held(db()));
  age(301);
  EXPECT_FALSE(background::upload_lock_held(db()));
  auto acquired = background::try_acquire_upload_lock(db());
  ASSERT_TRUE(acquired.has_value());
  EXPECT_EQ(*platform::read_file(lock), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove(lock);
  EXPECT_FALSE(background::upload_lock_held(db()));
  background::run_uploader_main(db());
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(UploadTest, AnUploaderNeverTouchesAFileThatIsNotAStore) {
  routes({{"status", 200}});
  const fs::path notes = dir() / "notes.db";
  std::ofstream(notes) << "precious";
  background::run_uploader_main(notes);
  EXPECT_EQ(platform::read_file(notes), "precious");
  EXPECT_FALSE(fs::exists(background::lock_path_for(notes)));
  EXPECT_EQ(uploads().size(), 0u);
  // The default store is ours: a damaged one is recreated.
  fs::create_directories(db().parent_path());
  std::ofstream(db()) << "damaged beyond repair, definitely not an SQLite header";
  background::run_uploader_main(db());
  EXPECT_TRUE(store::is_event_store(db()));
}

TEST_F(UploadTest, ASyncFlushSessionUploadsOneBatchAtClose) {
  routes({{"status", 200}});
  consent::save_with_override(10, 1, dir() / "base");
  auto t = DevTelemetry::init(session_config(ConsentRefresh::None));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(t->enabled());
  for (int i = 0; i < 3; ++i) t->log(event::TelemetryEvent::make("e"));
  const fs::path store_path = t->session()->db_path();
  EXPECT_EQ(store_path, dir() / "base" / "telemetry" / "events.db");
  const auto start = std::chrono::steady_clock::now();
  t->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));  // the flush thread stops at once
  const json log = uploads();
  ASSERT_EQ(log.size(), 1u);
  const json& data = log[0]["json"]["message"]["data"];
  ASSERT_EQ(data.size(), 3u);
  EXPECT_TRUE(data[0]["extra"].contains("machine_id"));
  EXPECT_EQ(sqlite3_cli(store_path, "SELECT COUNT(*) FROM events;"), "0");
}

// Consent is read again before each upload: one withdrawn while the
// process runs (here by another tool, between start and close) stops the
// uploads of this session, and its events stay in the store.
TEST_F(UploadTest, AConsentWithdrawnWhileRunningStopsTheUploads) {
  routes({{"status", 200}});
  consent::save_with_override(10, 1, dir() / "base");
  auto t = DevTelemetry::init(session_config(ConsentRefresh::None));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(t->enabled());
  for (int i = 0; i < 3; ++i) t->log(event::TelemetryEvent::make("e"));
  consent::ConsentFile withdrawn;
  withdrawn.consent_value = 0;
  ASSERT_TRUE(consent::write_consent_file(dir() / "base", withdrawn).has_value());
  const fs::path store_path = t->session()->db_path();
  t->close();
  EXPECT_EQ(uploads().size(), 0u);
  EXPECT_EQ(sqlite3_cli(store_path, "SELECT COUNT(*) FROM events WHERE claimed_at IS NULL;"), "3");
}

// The handle's status is read after the web decision came back, whichever
// thread fetched it: a first decision enables the handle of this very run.
TEST_F(UploadTest, TheWebDecisionIsFetchedBeforeTheStatusIsRead) {
  routes({{"status", 200}}, {{"status", 200}, {"json", {{"machine_user_consent", true}}}});
  for (ConsentRefresh refresh : {ConsentRefresh::CallingThread, ConsentRefresh::OwnThread}) {
    SCOPED_TRACE(refresh == ConsentRefresh::CallingThread ? "calling thread" : "own thread");
    fs::remove(dir() / "base" / "device_data" / "tools_consent.txt");
    services_.clear_log();
    auto t = DevTelemetry::init(session_config(refresh));
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_TRUE(t->enabled());
    EXPECT_EQ(consent::read_consent_file(dir() / "base").user_consent_cached_value, 1);
    const json asked = services_.requests("/machine_user_consent");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["query"]["machine_id"], t->session()->device_id());
    t->close();
  }
}

TEST_F(UploadTest, AStopEndsASlowConsentRequestAndTheSessionStarts) {
  routes({{"status", 200}}, {{"status", 200}, {"json", json::object()}, {"delay_ms", 20000}});
  consent::save_with_override(10, 1, dir() / "base");
  std::stop_source stop;
  TelemetryConfig config = session_config(ConsentRefresh::OwnThread);
  config.stop = stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is under way
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto t = DevTelemetry::init(config);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // not the answer's 20 s
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_TRUE(t->enabled());  // the local answer still holds
  t->log(event::TelemetryEvent::make("after"));
  EXPECT_EQ(sqlite3_cli(t->session()->db_path(), "SELECT COUNT(*) FROM events;"), "1");
}

// The flush thread is what uploads for a program that never closes its
// session (the agent server): every period, one batch, without a close.
TEST_F(UploadTest, TheFlushThreadUploadsEveryPeriodWithoutAClose) {
  routes({{"status", 200}});
  consent::save_with_override(10, 1, dir() / "base");
  SessionTestPeer::Restore restore;
  SessionTestPeer::set_flush_period(std::chrono::milliseconds(200));
  auto t = DevTelemetry::init(session_config(ConsentRefresh::None));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  const fs::path store_path = t->session()->db_path();
  auto uploaded = [&] {
    size_t n = 0;
    for (const json& r : uploads()) n += r["json"]["message"]["data"].size();
    return n;
  };
  auto wait_for_uploads = [&](size_t events) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (uploaded() < events && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return uploaded();
  };
  for (int i = 0; i < 3; ++i) t->log(event::TelemetryEvent::make("first"));
  EXPECT_EQ(wait_for_uploads(3), 3u);
  // 130 more: the next passes move one batch of 128 each.
  for (int i = 0; i < 130; ++i) t->log(event::TelemetryEvent::make("second"));
  EXPECT_EQ(wait_for_uploads(133), 133u);
  const json log = uploads();
  ASSERT_GE(log.size(), 3u);
  std::vector<size_t> sizes;
  for (const json& r : log) sizes.push_back(r["json"]["message"]["data"].size());
  EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 128u);
  // The last pass deletes its batch once the collector answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sqlite3_cli(store_path, "SELECT COUNT(*) FROM events;") != "0" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sqlite3_cli(store_path, "SELECT COUNT(*) FROM events;"), "0");
  t->close();
}

// Closing a session that hands its events to a background uploader (the
// real program, on the loopback collector): every close of an enabled
// session starts one; it takes the upload lock or leaves at once, and every
// event reaches the collector once some uploader holds the lock.
class CloseSpawnTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    routes({{"status", 200}});
    consent::save_with_override(10, 1, dir() / "base");
    saved_ = host::current();
    host::Services counting = saved_;
    counting.spawn_detached = [this](const fs::path& exe, const std::vector<std::string>& args) {
      ++spawns_;
      auto pid = saved_.spawn_detached(exe, args);
      if (pid) pids_.push_back(*pid);
      return pid;
    };
    host::install(counting);
  }
  void TearDown() override {
    host::install(saved_);
    UploadTest::TearDown();
  }

  fs::path store() const { return dir() / "base" / "telemetry" / "events.db"; }
  fs::path lock() const { return background::lock_path_for(store()); }

  // A session that records `events` events and closes.
  void command(int events) {
    TelemetryConfig config = session_config(ConsentRefresh::None);
    config.uploader.mode = UploaderMode::Process{QLIX_BINARY};
    auto t = DevTelemetry::init(config);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    ASSERT_TRUE(t->enabled());
    for (int i = 0; i < events; ++i) t->log(event::TelemetryEvent::make("e" + std::to_string(i)));
    t->close();
  }
  std::string pending_in_store() { return sqlite3_cli(store(), "SELECT COUNT(*) FROM events;"); }
  // Waits for the started uploader to empty the store and leave.
  void wait_for_uploader() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && (fs::exists(lock()) || pending_in_store() != "0")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(pending_in_store(), "0");
    EXPECT_FALSE(fs::exists(lock()));
  }
  size_t uploaded_events() {
    size_t n = 0;
    for (const json& r : uploads()) n += r["json"]["message"]["data"].size();
    return n;
  }
  void set_lock_age(int seconds) {
    fs::create_directories(lock().parent_path());
    std::ofstream(lock()) << "12345";
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - seconds;
    struct timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(lock().c_str(), times), 0);
  }

  // Waits until every uploader started so far has ended.
  void wait_for_uploaders_to_end() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int pid : pids_) {
      while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(')');
        if (!stat || paren == std::string::npos || text.compare(paren, 4, ") Z ") == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  host::Services saved_;
  int spawns_ = 0;
  std::vector<int> pids_;
};

TEST_F(CloseSpawnTest, EveryCloseStartsAnUploaderThatLeavesWhenNothingIsPending) {
  command(0);
  EXPECT_EQ(spawns_, 1);
  wait_for_uploaders_to_end();
  EXPECT_EQ(pending_in_store(), "0");
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_EQ(sqlite3_cli(store(), "SELECT COUNT(*) FROM sessions;"), "1");
  EXPECT_EQ(uploads().size(), 0u);
}

// A run without consent records nothing, and its close starts no uploader,
// whatever the store holds.
TEST_F(CloseSpawnTest, ClosingWithoutConsentStartsNothing) {
  {
    // Events of an earlier run wait in the session's store.
    auto st = store::EventStore::open(store());
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->register_session("old", "app", "9", "mach", "dev").has_value());
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(st->insert_event("old", "app", "9", event::TelemetryEvent::make("e")).has_value());
  }
  for (int value : {0, 2}) {
    SCOPED_TRACE(value == 0 ? "opted out" : "not set");
    consent::ConsentFile f;
    f.consent_value = value;
    ASSERT_TRUE(consent::write_consent_file(dir() / "base", f).has_value());
    TelemetryConfig config = session_config(ConsentRefresh::CallingThread);
    config.uploader.mode = UploaderMode::Process{QLIX_BINARY};
    auto t = DevTelemetry::init(config);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    ASSERT_FALSE(t->enabled());
    t->log(event::TelemetryEvent::make("e"));
    t->close();
  }
  EXPECT_EQ(spawns_, 0);
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_EQ(pending_in_store(), "3");
}

TEST_F(CloseSpawnTest, PendingEventsStartOneUploaderThatSendsThemAll) {
  command(3);
  EXPECT_EQ(spawns_, 1);
  wait_for_uploader();
  EXPECT_EQ(uploaded_events(), 3u);
}

TEST_F(CloseSpawnTest, AFreshLockLeavesTheEventsToItsHolderAStaleOneIsReplaced) {
  set_lock_age(10);
  command(3);
  EXPECT_EQ(spawns_, 1);
  wait_for_uploaders_to_end();
  EXPECT_EQ(pending_in_store(), "3");  // kept for the holder
  EXPECT_EQ(*platform::read_file(lock()), "12345");
  EXPECT_EQ(uploads().size(), 0u);
  // The holder died: past 300 seconds its lock is stale, and the uploader
  // of the next close sends both commands' events.
  set_lock_age(301);
  command(2);
  EXPECT_EQ(spawns_, 2);
  wait_for_uploader();
  EXPECT_EQ(uploaded_events(), 5u);
}

TEST_F(UploadTest, WithoutConsentTheSessionStoresNothingAndStartsNoThread) {
  SessionTestPeer::Restore restore;
  SessionTestPeer::set_flush_period(std::chrono::milliseconds(50));  // a flush thread would have run by close
  auto t = DevTelemetry::init(session_config(ConsentRefresh::None));
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->enabled());
  t->log(event::TelemetryEvent::make("e"));
  const fs::path store_path = t->session()->db_path();
  t->close();
  EXPECT_EQ(sqlite3_cli(store_path, "SELECT COUNT(*) FROM events;"), "0");
  EXPECT_EQ(sqlite3_cli(store_path, "SELECT COUNT(*) FROM sessions;"), "1");
  EXPECT_EQ(uploads().size(), 0u);
}

}  // namespace
}  // namespace devtelemetry::uploader
