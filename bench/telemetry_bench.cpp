// What usage telemetry adds to one command and to one recorded call.
//
// BM_ConfigListTelemetryCost runs `qlix config list` with telemetry on
// (consent given, uploads aimed at a closed loopback port) and with
// QLIX_DISABLE_TELEMETRY=1, alternating, in one run; the medians and their
// difference are printed at the end (goal: under 2 ms, and no network wait
// on the command's path: the upload happens in the detached uploader).
// BM_ConfigListTelemetryCostSpaced does the same at a user's pace: each pair
// starts once the previous uploader has left, so every run with telemetry
// starts one, and the uploads reach a working loopback collector (the store
// is emptied between commands).
// BM_LogToolCall measures one recorded call in-process (event built, store
// insert under the locks); BM_LogToolCallOff the same call with no session.
// BM_CommandLifecycle splits the in-process cost of one command's telemetry
// into start, three events and close.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "telemetry/telemetry.h"
#include "test_support/scoped_env.h"
#include "test_support/services_fixture.h"
#include "utils/subprocess.h"

namespace {

namespace fs = std::filesystem;
using qlix_lib::utils::RunOptions;
using qlix_lib::utils::Subprocess;

fs::path g_dir;
std::vector<double> g_on_ms, g_off_ms;
std::vector<double> g_spaced_on_ms, g_spaced_off_ms;

// Where uploads go: a closed port, or a collector (origin and certificate).
struct Collector {
  std::string origin = "https://127.0.0.1:9";
  std::string ca_file;
};

double run_once(bool telemetry, const Collector& to = {}) {
  RunOptions options;
  options.env["HOME"] = (g_dir / "home").string();
  options.env["XDG_DATA_HOME"] = (g_dir / "data").string();
  options.env["QLIX_CONFIG_DIR"] = (g_dir / "config").string();
  options.env["DEVTELEMETRY_UPLOAD_URL"] = to.origin + "/logging_client_events";
  options.env["DEVTELEMETRY_CONSENT_URL"] = to.origin + "/machine_user_consent";
  if (!to.ca_file.empty()) options.env["DEVTELEMETRY_CA_FILE"] = to.ca_file;
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    options.env[v] = std::nullopt;
  }
  options.env["QLIX_DISABLE_TELEMETRY"] = telemetry ? std::nullopt : std::optional<std::string>("1");
  const auto start = std::chrono::steady_clock::now();
  auto r = Subprocess::run({QLIX_BINARY, "config", "list"}, options);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return r && r->status.success() ? ms : -1.0;
}

void BM_ConfigListTelemetryCost(benchmark::State& state) {
  for (auto _ : state) {
    const double off = run_once(false);
    const double on = run_once(true);
    if (off < 0 || on < 0) {
      state.SkipWithError("qlix config list failed");
      return;
    }
    g_off_ms.push_back(off);
    g_on_ms.push_back(on);
  }
}
BENCHMARK(BM_ConfigListTelemetryCost)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_ConfigListTelemetryCostSpaced(benchmark::State& state) {
  qlix_lib::test_support::Services collector(true);
  if (collector.error() ||
      !collector.set_routes(nlohmann::json::array(
          {{{"method", "POST"}, {"path", "/logging_client_events"}, {"status", 200}},
           {{"path", "/machine_user_consent"}, {"status", 200}, {"json", nlohmann::json::object()}}}))) {
    state.SkipWithError("the loopback collector did not start");
    return;
  }
  const Collector to{collector.url(), collector.ca_cert()};
  const fs::path lock = g_dir / "data" / "ZeltXR" / "telemetry" / "events.db.upload.lock";
  for (auto _ : state) {
    state.PauseTiming();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fs::exists(lock) && std::chrono::steady_clock::now() < deadline) ::usleep(5000);
    ::usleep(20000);
    state.ResumeTiming();
    const double off = run_once(false, to);
    const double on = run_once(true, to);
    if (off < 0 || on < 0) {
      state.SkipWithError("qlix config list failed");
      return;
    }
    g_spaced_off_ms.push_back(off);
    g_spaced_on_ms.push_back(on);
  }
}
BENCHMARK(BM_ConfigListTelemetryCostSpaced)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_LogToolCall(benchmark::State& state) {
  qlix_lib::telemetry::initialize_telemetry_for_tests(g_dir / "inproc");
  for (auto _ : state) {
    qlix_lib::telemetry::log_tool_call("mcp:ui_tap", true, 12, std::nullopt, std::string(R"({"text":"OK"})"));
  }
  qlix_lib::telemetry::reset_for_tests();
}
BENCHMARK(BM_LogToolCall)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_LogToolCallOff(benchmark::State& state) {
  qlix_lib::telemetry::reset_for_tests();
  for (auto _ : state) {
    qlix_lib::telemetry::log_tool_call("mcp:ui_tap", true, 12, std::nullopt, std::string(R"({"text":"OK"})"));
  }
}
BENCHMARK(BM_LogToolCallOff)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The telemetry steps of one command, in-process: start (consent, identity,
// store, session row), three events, close (flush thread stopped, uploader
// started).
void BM_CommandLifecycle(benchmark::State& state) {
  qlix_lib::test_support::ScopedEnv env;
  env.set("HOME", (g_dir / "home").string());
  env.set("XDG_DATA_HOME", (g_dir / "data").string());
  env.set("DEVTELEMETRY_UPLOAD_URL", "https://127.0.0.1:9/logging_client_events");
  env.set("DEVTELEMETRY_CONSENT_URL", "https://127.0.0.1:9/machine_user_consent");
  env.unset("QLIX_DISABLE_TELEMETRY");
  double t_init = 0, t_events = 0, t_close = 0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    qlix_lib::telemetry::initialize_telemetry(false);
    const auto b = std::chrono::steady_clock::now();
    qlix_lib::telemetry::log_server_lifecycle("cli_startup");
    qlix_lib::telemetry::log_tool_call("cli:config:list", true, 3, std::nullopt, std::string(R"({"command":"config"})"));
    qlix_lib::telemetry::log_server_lifecycle("cli_shutdown");
    const auto c = std::chrono::steady_clock::now();
    qlix_lib::telemetry::close_telemetry();
    const auto d = std::chrono::steady_clock::now();
    t_init += std::chrono::duration<double, std::milli>(b - a).count();
    t_events += std::chrono::duration<double, std::milli>(c - b).count();
    t_close += std::chrono::duration<double, std::milli>(d - c).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["init_ms"] = t_init / n;
  state.counters["events_ms"] = t_events / n;
  state.counters["close_ms"] = t_close / n;
}
BENCHMARK(BM_CommandLifecycle)->Unit(benchmark::kMillisecond)->Iterations(40);

// The value below which the fraction `q` of the runs lie.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}
double median(const std::vector<double>& v) { return quantile(v, 0.5); }

// One line per pace: medians, their difference, and the 90th percentiles
// (where an occasional wait for the disk shows).
void report(const std::string& what, const std::vector<double>& on, const std::vector<double>& off) {
  std::cout << what << ", median of " << on.size() << " paired runs: telemetry on " << median(on)
            << " ms, QLIX_DISABLE_TELEMETRY=1 " << median(off) << " ms, added " << (median(on) - median(off))
            << " ms (goal < 2 ms); 90th percentile on " << quantile(on, 0.9) << " ms, off " << quantile(off, 0.9)
            << " ms\n";
}

}  // namespace

int main(int argc, char** argv) {
  // BM_CommandLifecycle starts this program as the background uploader.
  qlix_lib::telemetry::try_run_uploader(argc, argv);
  g_dir = fs::temp_directory_path() / ("qlix-telemetry-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir / "data" / "ZeltXR" / "device_data");
  std::ofstream(g_dir / "data" / "ZeltXR" / "device_data" / "tools_consent.txt")
      << R"({"ConsentValue": 1, "ConsentVersion": 1, "UserConsentCachedValue": 2})";
  fs::create_directories(g_dir / "home");
  // Warm-up: creates the device id and the store.
  run_once(true);
  run_once(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Let the last detached uploaders finish before the folder goes.
  ::sleep(3);
  fs::remove_all(g_dir);
  report("qlix config list back to back", g_on_ms, g_off_ms);
  report("qlix config list at a user's pace (each after the previous uploader left)", g_spaced_on_ms,
         g_spaced_off_ms);
  return 0;
}
