#include "devtelemetry/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "devtelemetry/platform.h"
#include "test_support.h"

namespace devtelemetry::store {
namespace {

using devtelemetry::testing::sqlite3_cli;
namespace fs = std::filesystem;

class StoreTest : public devtelemetry::testing::TelemetryTest {
 protected:
  fs::path db() const { return dir() / "telemetry" / "events.db"; }

  EventStore open_store() {
    auto s = EventStore::open(db());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return std::move(*s);
  }

  std::int64_t insert(EventStore& s, const std::string& name) {
    auto id = s.insert_event("s1", "app", "1.0", event::TelemetryEvent::make(name));
    EXPECT_TRUE(id.has_value());
    return id.value_or(-2);
  }

  // Adds `n` rows straight through SQL.
  void bulk_insert(int n) {
    sqlite3_cli(db(), "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
                          ") INSERT INTO events (session_id, app_name, app_version, event_name, extra_json, timestamp) "
                          "SELECT 's0', 'app', '1.0', 'bulk', '{}', 1.0 FROM c;");
  }

  std::string count() { return sqlite3_cli(db(), "SELECT COUNT(*) FROM events;"); }
};

TEST_F(StoreTest, ANewFileHasSchemaVersionTwoInWalModeWithPrivateModes) {
  EventStore s = open_store();
  EXPECT_EQ(sqlite3_cli(db(), "SELECT version FROM schema_version;"), "2");
  EXPECT_EQ(sqlite3_cli(db(), "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(sqlite3_cli(db(), "SELECT name FROM sqlite_master WHERE type='index' AND name='idx_events_created';"),
            "idx_events_created");
  struct stat st {};
  ASSERT_EQ(::stat(db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(db().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, InsertStoresTheEventAndItsExtrasAsCompactJson) {
  EventStore s = open_store();
  auto e = event::TelemetryEvent::make("tool_call");
  e.set("cmd", "cli:device:list").set("n", event::ExtraValue::UInt(7)).set("neg", event::ExtraValue::Int(-3));
  e.set("ok", event::ExtraValue::Bool(true)).set("f", event::ExtraValue::Float(0.1));
  e.set("nan", event::ExtraValue::Float(std::nan("")));
  e.set("cmd", "replaced");
  e.timestamp = 12.75;
  auto id = s.insert_event("sess", "app", "1.0", std::move(e));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(sqlite3_cli(db(),
                        "SELECT session_id, app_name, app_version, event_name, timestamp, claimed_at IS NULL, "
                        "created_at = datetime('now') OR created_at = datetime('now', '-1 seconds') FROM events;"),
            "sess|app|1.0|tool_call|12.75|1|1");
  auto j = nlohmann::json::parse(sqlite3_cli(db(), "SELECT extra_json FROM events;"));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"cmd":"replaced","n":7,"neg":-3,"ok":true,"f":0.1,"nan":null})"));
  EXPECT_EQ(sqlite3_cli(db(), "SELECT extra_json FROM events;").find(' '), std::string::npos);
}

TEST_F(StoreTest, TheCapRefusesTheTenThousandthAndFirstRowOnly) {
  EventStore s = open_store();
  bulk_insert(9999);
  EXPECT_GT(insert(s, "last"), 0);
  EXPECT_EQ(count(), "10000");
  EXPECT_EQ(insert(s, "dropped"), -1);
  EXPECT_EQ(count(), "10000");
  EXPECT_EQ(sqlite3_cli(db(), "SELECT COUNT(*) FROM events WHERE event_name = 'dropped';"), "0");
  // Claimed rows count against the cap too.
  auto batch = s.claim_batch(128);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(insert(s, "dropped"), -1);
}

TEST_F(StoreTest, ClaimsHandOutPendingRowsInIdOrderUpToTheLimit) {
  EventStore s = open_store();
  for (int i = 0; i < 300; ++i) insert(s, "e" + std::to_string(i));
  std::vector<std::int64_t> seen;
  for (size_t expected : {128u, 128u, 44u, 0u}) {
    auto batch = s.claim_batch(128);
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    ASSERT_EQ(batch->size(), expected);
    for (const auto& e : *batch) seen.push_back(e.id);
  }
  ASSERT_EQ(seen.size(), 300u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(sqlite3_cli(db(), "SELECT COUNT(*) FROM events WHERE claimed_at IS NOT NULL;"), "300");
  // An empty claim left no transaction open: another connection can write.
  sqlite3_cli(db(), "DELETE FROM events WHERE id = 1;");
  auto first = s.claim_batch(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->empty());
}

TEST_F(StoreTest, ReleaseMakesRowsPendingAndDeleteRemovesThem) {
  EventStore s = open_store();
  for (int i = 0; i < 5; ++i) insert(s, "e");
  auto batch = s.claim_batch(3);
  ASSERT_TRUE(batch.has_value());
  ASSERT_TRUE(s.release_events({1, 2}).has_value());
  ASSERT_TRUE(s.delete_events({3}).has_value());
  EXPECT_TRUE(s.release_events({}).has_value());
  EXPECT_TRUE(s.delete_events({}).has_value());
  EXPECT_EQ(sqlite3_cli(db(), "SELECT group_concat(id || ':' || (claimed_at IS NULL), ',') FROM events;"),
            "1:1,2:1,4:1,5:1");
  auto again = s.claim_batch(128);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 4u);
  EXPECT_EQ(again->front().id, 1);
}

TEST_F(StoreTest, ClaimsOlderThanFiveMinutesAreRecoveredYoungerOnesAreNot) {
  EventStore s = open_store();
  for (int i = 0; i < 4; ++i) insert(s, "e");
  ASSERT_TRUE(s.claim_batch(128).has_value());
  // A process that died: two rows claimed 6 minutes ago, two 4 minutes ago.
  sqlite3_cli(db(),
              "UPDATE events SET claimed_at = datetime('now', '-6 minutes') WHERE id <= 2;"
              "UPDATE events SET claimed_at = datetime('now', '-4 minutes') WHERE id > 2;");
  auto batch = s.claim_batch(128);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].id, 1);
  EXPECT_EQ((*batch)[1].id, 2);
}

TEST_F(StoreTest, PendingMeansClaimableNowIncludingStaleClaims) {
  EventStore s = open_store();
  EXPECT_EQ(s.has_pending_events(), false);
  insert(s, "e");
  EXPECT_EQ(s.has_pending_events(), true);
  ASSERT_TRUE(s.claim_batch(128).has_value());
  EXPECT_EQ(s.has_pending_events(), false);  // claimed by a live uploader
  sqlite3_cli(db(), "UPDATE events SET claimed_at = datetime('now', '-6 minutes');");
  EXPECT_EQ(s.has_pending_events(), true);  // its claimant died
}

TEST_F(StoreTest, PurgeGoesByInsertionTimeNotEventTime) {
  EventStore s = open_store();
  for (int i = 0; i < 3; ++i) insert(s, "e");
  sqlite3_cli(db(),
              "UPDATE events SET created_at = datetime('now', '-31 days'), timestamp = 9e9 WHERE id = 1;"
              "UPDATE events SET created_at = datetime('now', '-1 days'), timestamp = 1.0 WHERE id = 2;"
              "UPDATE events SET claimed_at = datetime('now'), created_at = datetime('now', '-40 days') WHERE id = 3;");
  auto n = s.purge_old_events(30);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(sqlite3_cli(db(), "SELECT group_concat(id) FROM events;"), "2");
  auto all = s.delete_all_events();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, 1);
  EXPECT_EQ(count(), "0");
}

// The log is folded and started again by the fold, not by the next
// process's first write: that one appends to it, under the same header.
TEST_F(StoreTest, AFoldedLogIsStartedAgainSoTheNextWriterAppendsToIt) {
  using devtelemetry::testing::kWalFrame;
  using devtelemetry::testing::kWalHeader;
  const fs::path wal = db().string() + "-wal";
  {
    EventStore s = open_store();
    for (int i = 0; i < 3; ++i) insert(s, "before");
    ASSERT_TRUE(s.fold_log().has_value());
    EXPECT_EQ(fs::file_size(wal), kWalHeader + kWalFrame);
  }
  auto header = [&] { return platform::read_file(wal).value_or("").substr(0, kWalHeader); };
  const std::string started = header();
  EventStore next = open_store();
  insert(next, "after");
  EXPECT_EQ(header(), started);
  EXPECT_GT(fs::file_size(wal), kWalHeader + kWalFrame);
  EXPECT_EQ(count(), "4");
  EXPECT_EQ(sqlite3_cli(db(), "SELECT version FROM schema_version;"), "2");
}

TEST_F(StoreTest, SessionsAreReplacedByIdAndAMissingOneIsNone) {
  EventStore s = open_store();
  ASSERT_TRUE(s.register_session("a", "app", "1", "m1", "d1").has_value());
  ASSERT_TRUE(s.register_session("a", "app", "2", "m2", "d2").has_value());
  auto row = s.get_session("a");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->app_version, "2");
  EXPECT_EQ((*row)->device_id, "d2");
  EXPECT_EQ(sqlite3_cli(db(), "SELECT COUNT(*) FROM sessions;"), "1");
  auto none = s.get_session("zzz");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(StoreTest, AVersionOneFileIsMigratedInPlace) {
  fs::create_directories(db().parent_path());
  sqlite3_cli(db(),
              "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, app_name TEXT NOT "
              "NULL, app_version TEXT NOT NULL, event_name TEXT NOT NULL, extra_json TEXT NOT NULL, timestamp REAL NOT "
              "NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
              "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);"
              "INSERT INTO events (session_id, app_name, app_version, event_name, extra_json, timestamp) VALUES "
              "('old', 'app', '0.9', 'a', '{}', 1.0), ('old', 'app', '0.9', 'b', '{}', 2.0);");
  EventStore s = open_store();
  EXPECT_EQ(sqlite3_cli(db(), "SELECT version FROM schema_version;"), "2");
  EXPECT_EQ(sqlite3_cli(db(), "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'claimed_at';"), "1");
  auto batch = s.claim_batch(128);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->size(), 2u);

  // A file that already has the column but reads version 1 only gets its
  // version set.
  s.close();
  sqlite3_cli(db(), "UPDATE schema_version SET version = 1;");
  EventStore again = open_store();
  EXPECT_EQ(sqlite3_cli(db(), "SELECT version FROM schema_version;"), "2");
  EXPECT_EQ(count(), "2");
}

// The store as the schema script leaves it, before the store was marked as
// checked: what every earlier release wrote.
constexpr const char* kUnmarkedStore = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, app_name TEXT NOT NULL,
  app_version TEXT NOT NULL, event_name TEXT NOT NULL, extra_json TEXT NOT NULL, timestamp REAL NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), claimed_at TEXT);
CREATE INDEX idx_events_created ON events(created_at);
CREATE TABLE sessions (session_id TEXT PRIMARY KEY, app_name TEXT NOT NULL, app_version TEXT NOT NULL,
  machine_id TEXT NOT NULL, device_id TEXT NOT NULL, started_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (rowid, version) VALUES (1, 2);
INSERT INTO events (session_id, app_name, app_version, event_name, extra_json, timestamp) VALUES
  ('old', 'app', '1.0', 'a', '{}', 1.0);
)sql";

// Once a store is current, opening it again writes nothing: it opens while
// another connection holds the write lock, which the schema script's insert
// would wait for (and fail after the busy timeout).
TEST_F(StoreTest, ACurrentStoreOpensWhileAnotherConnectionWrites) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"made by this store",
       [this] {
         EventStore s = open_store();
         insert(s, "a");
       }},
      {"left by an earlier release", [this] { sqlite3_cli(db(), kUnmarkedStore); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db().parent_path());
    fs::create_directories(db().parent_path());
    c.make();
    {
      EventStore s = open_store();
      auto rows = s.read_all();
      ASSERT_TRUE(rows.has_value());
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ(rows->front().event_name, "a");
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    auto s = EventStore::open(db());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    if (s) {
      EXPECT_EQ(s->read_all().value_or(std::vector<StoredEvent>()).size(), 1u);
    }
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
}

// A change made to a current store from outside is seen at the next open,
// which repairs it as it would have before the store was marked.
TEST_F(StoreTest, ACurrentStoreChangedFromOutsideIsRepairedAtTheNextOpen) {
  struct Case {
    const char* change;
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"DROP INDEX idx_events_created;", "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_events_created';", "1"},
      {"DROP TABLE sessions;", "SELECT COUNT(*) FROM sessions;", "0"},
      {"DELETE FROM schema_version;", "SELECT rowid || ':' || version FROM schema_version;", "1:2"},
      {"UPDATE schema_version SET version = 1;", "SELECT version FROM schema_version;", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    fs::remove_all(db().parent_path());
    open_store().close();
    sqlite3_cli(db(), c.change);
    open_store().close();
    EXPECT_EQ(sqlite3_cli(db(), c.query), c.expected);
  }
}

TEST_F(StoreTest, ANonDatabaseFileOfOursIsReplaced) {
  fs::create_directories(db().parent_path());
  std::ofstream(db()) << "this is not a database, just some text that is long enough to fill a header page\n";
  std::ofstream(platform::with_extension(db(), "db-wal")) << "junk wal";
  std::ofstream(platform::with_extension(db(), "db-shm")) << "junk shm";
  EventStore s = open_store();
  EXPECT_GT(insert(s, "fresh"), 0);
  EXPECT_EQ(count(), "1");
  auto wal = platform::read_file(platform::with_extension(db(), "db-wal"));
  EXPECT_TRUE(!wal || wal->find("junk") == std::string::npos);
}

TEST_F(StoreTest, AFileNotOursIsNeverTouched) {
  const fs::path text = dir() / "notes.db";
  std::ofstream(text) << "my notes";
  const fs::path foreign = dir() / "contacts.db";
  sqlite3_cli(foreign, "CREATE TABLE contacts (name TEXT); INSERT INTO contacts VALUES ('ada');");
  const auto before = platform::read_file(foreign);

  for (const fs::path& p : {text, foreign}) {
    SCOPED_TRACE(p.string());
    auto s = EventStore::open(p, OpenMode::ExistingOrNew);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "not a telemetry event store: " + p.string());
  }
  EXPECT_EQ(platform::read_file(text), "my notes");
  EXPECT_EQ(platform::read_file(foreign), before);
  EXPECT_FALSE(fs::exists(platform::with_extension(foreign, "db-wal")));

  // A missing file is created; an existing store is used.
  const fs::path fresh = dir() / "elsewhere" / "events.db";
  ASSERT_TRUE(EventStore::open(fresh, OpenMode::ExistingOrNew).has_value());
  EXPECT_TRUE(is_event_store(fresh));
  ASSERT_TRUE(EventStore::open(fresh, OpenMode::ExistingOrNew).has_value());
}

TEST_F(StoreTest, AStoreLockedByAnotherProcessIsReportedNotRecreated) {
  {
    EventStore s = open_store();
    insert(s, "keep");
  }
  // Another connection holds the file exclusively in rollback mode.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode=DELETE; PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  auto s = EventStore::open(db());
  EXPECT_FALSE(s.has_value());
  sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(count(), "1");
  EXPECT_EQ(sqlite3_cli(db(), "SELECT event_name FROM events;"), "keep");
}

TEST_F(StoreTest, AStoreBusyInAnotherConnectionIsStillRecognisedOnceItIsFree) {
  {
    EventStore s = open_store();
    insert(s, "keep");
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  });
  EXPECT_TRUE(is_event_store(db()));
  release.join();
  EXPECT_EQ(count(), "1");
}

TEST_F(StoreTest, TwoProcessesNeverClaimTheSameRow) {
  { EventStore s = open_store(); }
  bulk_insert(3000);
  constexpr std::size_t kWorkers = 4;
  // The workers start claiming together, so that on a loaded machine one
  // that started first cannot drain the store before the others open it.
  const fs::path start = dir() / "start";
  fs::create_directories(start);
  std::vector<std::string> outputs(kWorkers);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      qlix_lib::utils::RunOptions options;
      options.timeout = std::chrono::seconds(60);
      auto r = qlix_lib::utils::Subprocess::run(
          {CLAIM_WORKER, db().string(), "16", start.string(), std::to_string(kWorkers)}, options);
      if (r && r->status.success()) outputs[w] = r->stdout_data;
    });
  }
  for (auto& t : threads) t.join();
  std::multiset<long long> ids;
  int busy_workers = 0;
  for (const std::string& out : outputs) {
    std::istringstream in(out);
    long long id = 0;
    int n = 0;
    while (in >> id) {
      ids.insert(id);
      ++n;
    }
    if (n > 0) ++busy_workers;
  }
  EXPECT_EQ(ids.size(), 3000u);
  EXPECT_EQ(std::set<long long>(ids.begin(), ids.end()).size(), ids.size()) << "a row was claimed twice";
  EXPECT_GE(busy_workers, 2);
}

}  // namespace
}  // namespace devtelemetry::store
