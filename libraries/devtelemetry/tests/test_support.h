// Shared helpers of the telemetry library's tests: a private folder, the
// program's services installed, and Debian's sqlite3 program to look into
// store files from outside.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "devtelemetry/session.h"
#include "telemetry/telemetry.h"
#include "test_support/scoped_env.h"
#include "utils/subprocess.h"

namespace devtelemetry {

// Shortens the flush period of the sessions started from now on (30 s in
// the programs); `Restore` puts the period back when it goes.
struct SessionTestPeer {
  static void set_flush_period(std::chrono::milliseconds period) {
    TelemetrySession::flush_period_ms_ = period.count();
  }
  struct Restore {
    ~Restore() { set_flush_period(std::chrono::seconds(TelemetrySession::kFlushPeriodTicks)); }
  };
};

}  // namespace devtelemetry

namespace devtelemetry::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "devtelemetry-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The write-ahead log's layout at SQLite's default page size: a header,
// then one frame (its own header and the page) per page written.
inline constexpr std::uintmax_t kWalHeader = 32;
inline constexpr std::uintmax_t kWalFrame = 24 + 4096;

// Runs `sql` with the sqlite3 program (5 s busy wait) and returns its output.
inline std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  qlix_lib::utils::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  auto r = qlix_lib::utils::Subprocess::run({"sqlite3", "-cmd", ".timeout 5000", db.string(), sql}, options);
  EXPECT_TRUE(r.has_value());
  if (!r) return "";
  EXPECT_TRUE(r->status.success()) << r->stderr_data;
  std::string out = r->stdout_data;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A private HOME and data folder, with the program's services installed.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (tmp_.path() / "home").string());
    env_.set("XDG_DATA_HOME", (tmp_.path() / "data").string());
    env_.unset("QLIX_DISABLE_TELEMETRY");
    env_.unset("DEVTELEMETRY_VERBOSE");
    // Nothing may leave loopback: unreachable addresses unless a test says.
    env_.set("DEVTELEMETRY_UPLOAD_URL", "https://127.0.0.1:9/logging_client_events");
    env_.set("DEVTELEMETRY_CONSENT_URL", "https://127.0.0.1:9/machine_user_consent");
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.unset(v);
    }
    qlix_lib::telemetry::install_library_services();
  }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path data_home() const { return tmp_.path() / "data"; }

  TempDir tmp_;
  qlix_lib::test_support::ScopedEnv env_;
};

}  // namespace devtelemetry::testing
