// Device round trips through the external backend compared with running
// `adb` directly, in one run, against the headset stand-in (a private adb
// server on a loopback port, started by tests/standin/harness.py).
//
// Each pair runs the same work: 100 `shell echo ok` round trips, and a
// 100 MB push followed by a pull. The ratios printed at the end are the
// backend's time over plain adb's; the backend should add next to nothing.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "adb/cli_backend.h"
#include "utils/subprocess.h"
#include "standin_harness.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using qlix_lib::adb::AdbBackend;
using qlix_lib::adb::CliBackend;
using qlix_lib::utils::RunOptions;
using qlix_lib::utils::Subprocess;

constexpr int kRoundTrips = 100;
constexpr size_t kTransferBytes = 100u * 1000 * 1000;

struct Setup {
  qlix_bench::Standin standin;
  fs::path dir;
  fs::path payload;
  std::unique_ptr<AdbBackend> backend;
};

Setup* g_setup = nullptr;

std::optional<std::string> start(Setup& s) {
  if (auto e = qlix_bench::start(s.standin)) return e;
  // Every adb child of this process talks to the private server.
  ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(s.standin.port).c_str(), 1);
  ::setenv("HOME", s.standin.home.c_str(), 1);
  ::unsetenv("ANDROID_SERIAL");

  std::string pattern = (fs::temp_directory_path() / "qlix-adb-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
  s.dir = pattern;
  s.backend = CliBackend(s.standin.adb).with_device(s.standin.serial);
  // One round trip first, so neither side pays for the server's first connection.
  if (!s.backend->shell("echo ok")) return "the device does not answer";
  return std::nullopt;
}

void stop(Setup& s) {
  if (s.standin.harness.pid() > 0) qlix_bench::stop(s.standin);
  std::error_code ec;
  if (!s.dir.empty()) fs::remove_all(s.dir, ec);
}

bool run_adb(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {g_setup->standin.adb, "-s", g_setup->standin.serial};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Subprocess::run(argv, RunOptions{});
  return r && r->status.success();
}

void BM_BackendShellEcho(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      auto r = g_setup->backend->shell("echo ok");
      if (!r || *r != "ok\n") {
        state.SkipWithError("shell echo failed");
        return;
      }
    }
  }
}

void BM_AdbShellEcho(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      if (!run_adb({"shell", "echo ok"})) {
        state.SkipWithError("adb shell echo failed");
        return;
      }
    }
  }
}

// Writes the transfer payload on first use (after the round trips, so its
// write-back does not disturb them).
bool ensure_payload() {
  if (!g_setup->payload.empty()) return true;
  const fs::path path = g_setup->dir / "payload.bin";
  std::mt19937_64 gen(7);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  for (size_t written = 0; written < kTransferBytes;) {
    for (auto& v : block) v = gen();
    const size_t n = std::min(kTransferBytes - written, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  out.close();
  if (!out) return false;
  g_setup->payload = path;
  return true;
}

void BM_BackendPushPull(benchmark::State& state) {
  if (!ensure_payload()) {
    state.SkipWithError("could not write the payload");
    return;
  }
  const std::string back = (g_setup->dir / "back-backend.bin").string();
  for (auto _ : state) {
    if (!g_setup->backend->push(g_setup->payload.string(), "/sdcard/bench.bin") ||
        !g_setup->backend->pull("/sdcard/bench.bin", back)) {
      state.SkipWithError("push/pull failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kTransferBytes));
}

void BM_AdbPushPull(benchmark::State& state) {
  if (!ensure_payload()) {
    state.SkipWithError("could not write the payload");
    return;
  }
  const std::string back = (g_setup->dir / "back-adb.bin").string();
  for (auto _ : state) {
    if (!run_adb({"push", g_setup->payload.string(), "/sdcard/bench.bin"}) ||
        !run_adb({"pull", "/sdcard/bench.bin", back})) {
      state.SkipWithError("adb push/pull failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kTransferBytes));
}

BENCHMARK(BM_BackendShellEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AdbShellEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BackendPushPull)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_AdbPushPull)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  if (auto error = start(setup)) {
    std::cout << "stand-in not available (" << *error << "); nothing measured\n";
    stop(setup);
    return 0;
  }
  g_setup = &setup;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_setup = nullptr;
  setup.backend.reset();
  stop(setup);
  const std::pair<const char*, const char*> pairs[] = {{"BM_BackendShellEcho", "BM_AdbShellEcho"},
                                                       {"BM_BackendPushPull", "BM_AdbPushPull"}};
  for (const auto& [ours, theirs] : pairs) {
    auto a = reporter.times.find(ours);
    auto b = reporter.times.find(theirs);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) {
      std::cout << ours << " / " << theirs << ": not measured\n";
      continue;
    }
    std::cout << ours << " / " << theirs << " = " << a->second / b->second << "\n";
  }
  return 0;
}
