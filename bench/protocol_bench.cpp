// The built-in protocol backend compared, in one run, with the external
// backend and with running `adb` itself, against the headset stand-in (a
// private adb server on a loopback port, started by tests/standin/harness.py).
//
// Each contender does the same work: 100 `shell echo ok` round trips, then a
// 200 MB push and a pull of it back. Printed: the times, the throughput, the
// ratios against adb (below 1 is faster), and the peak memory: this
// process's peak resident size during each in-process contender (the peak is
// reset before each one), and the largest adb child.
//
// Usage: protocol_bench [--megabytes N] [--round-trips N]
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/cli_backend.h"
#include "adb/library_backend.h"
#include "utils/subprocess.h"
#include "standin_harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qlix_lib::adb::AdbBackend;
using qlix_lib::utils::Subprocess;

using qlix_bench::Standin;

// Starts the stand-in; every adb child and the protocol client then talk to
// its private server.
std::optional<std::string> start_for_this_process(Standin& h) {
  if (auto e = qlix_bench::start(h)) return e;
  ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(h.port).c_str(), 1);
  ::setenv("HOME", h.home.c_str(), 1);
  ::unsetenv("ANDROID_SERIAL");
  ::unsetenv("ADB_SERVER_SOCKET");
  ::unsetenv("ANDROID_ADB_SERVER_ADDRESS");
  return std::nullopt;
}

// A /proc/self/status field in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

long children_peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_maxrss;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Result {
  std::string name;
  double round_trips_s = -1;
  double push_s = -1;
  double pull_s = -1;
  long peak_kib = -1;  // in-process growth over the start, or the adb child's peak
  bool ok = true;
};

// The work, with three callables per contender.
struct Contender {
  std::string name;
  std::function<bool()> echo;
  std::function<bool(const std::string&, const std::string&)> push;
  std::function<bool(const std::string&, const std::string&)> pull;
  bool in_process;
};

Result measure(const Contender& c, int round_trips, const fs::path& payload, const fs::path& back) {
  Result r;
  r.name = c.name;
  if (!c.echo()) {  // warm-up: the server's first connection costs nobody
    r.ok = false;
    return r;
  }
  reset_peak();
  const long base = status_kib("VmRSS");
  auto t = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    if (!c.echo()) {
      r.ok = false;
      return r;
    }
  }
  r.round_trips_s = seconds_since(t);
  t = Clock::now();
  if (!c.push(payload.string(), "/sdcard/bench.bin")) {
    r.ok = false;
    return r;
  }
  r.push_s = seconds_since(t);
  t = Clock::now();
  if (!c.pull("/sdcard/bench.bin", back.string())) {
    r.ok = false;
    return r;
  }
  r.pull_s = seconds_since(t);
  r.peak_kib = c.in_process ? status_kib("VmHWM") - base : children_peak_kib();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 200;
  int round_trips = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--megabytes") megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--round-trips") round_trips = std::atoi(argv[i + 1]);
  }
  Standin h;
  if (auto e = start_for_this_process(h)) {
    std::cerr << "protocol_bench: " << *e << "\n";
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "qlix-protocol-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path payload = dir / "payload.bin";
  const size_t bytes = megabytes * 1000 * 1000;
  {
    std::mt19937_64 gen(7);
    std::ofstream out(payload, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    for (size_t written = 0; written < bytes;) {
      for (auto& v : block) v = gen();
      const size_t n = std::min(bytes - written, block.size() * sizeof(uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }

  std::shared_ptr<AdbBackend> library =
      qlix_lib::adb::LibraryBackend(h.adb).with_device(h.serial);
  std::shared_ptr<AdbBackend> external = qlix_lib::adb::CliBackend(h.adb).with_device(h.serial);
  auto backend_contender = [](std::string name, std::shared_ptr<AdbBackend> b) {
    return Contender{std::move(name), [b] { auto r = b->shell("echo ok"); return r && *r == "ok\n"; },
                     [b](const std::string& l, const std::string& r) { return b->push(l, r).has_value(); },
                     [b](const std::string& r, const std::string& l) { return b->pull(r, l).has_value(); }, true};
  };
  auto run_adb = [&h](std::vector<std::string> args) {
    std::vector<std::string> full = {h.adb, "-s", h.serial};
    full.insert(full.end(), args.begin(), args.end());
    auto r = Subprocess::run(full, {});
    return r && r->status.success() ? std::optional<std::string>(r->stdout_data) : std::nullopt;
  };
  const std::vector<Contender> contenders = {
      backend_contender("protocol backend", library),
      backend_contender("external backend", external),
      Contender{"adb itself", [&] { auto o = run_adb({"shell", "echo ok"}); return o && *o == "ok\n"; },
                [&](const std::string& l, const std::string& r) { return run_adb({"push", l, r}).has_value(); },
                [&](const std::string& r, const std::string& l) { return run_adb({"pull", r, l}).has_value(); },
                false},
  };

  std::vector<Result> results;
  for (const Contender& c : contenders) {
    results.push_back(measure(c, round_trips, payload, dir / "back.bin"));
    std::error_code ec;
    fs::remove(dir / "back.bin", ec);
  }

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%d shell round trips, %zu MB push and pull, against the stand-in\n\n", round_trips, megabytes);
  std::printf("%-18s %12s %10s %10s %12s %12s %12s\n", "", "round trips", "per trip", "push", "push MB/s", "pull",
              "pull MB/s");
  for (const Result& r : results) {
    if (!r.ok) {
      std::printf("%-18s failed\n", r.name.c_str());
      continue;
    }
    std::printf("%-18s %10.3f s %7.2f ms %8.2f s %12.1f %10.2f s %12.1f\n", r.name.c_str(), r.round_trips_s,
                1000 * r.round_trips_s / round_trips, r.push_s, mb / r.push_s, r.pull_s, mb / r.pull_s);
  }
  const Result& adb = results.back();
  std::printf("\nratios to adb itself (time; below 1 is faster)\n");
  for (size_t i = 0; i + 1 < results.size(); ++i) {
    const Result& r = results[i];
    if (!r.ok || !adb.ok) continue;
    std::printf("%-18s round trips %.3f  push %.3f  pull %.3f\n", r.name.c_str(), r.round_trips_s / adb.round_trips_s,
                r.push_s / adb.push_s, r.pull_s / adb.pull_s);
  }
  std::printf("\npeak memory\n");
  std::printf("%-18s %8ld KiB over the start (this process, VmHWM)\n", results[0].name.c_str(), results[0].peak_kib);
  std::printf("%-18s %8ld KiB over the start (this process, VmHWM; the work is in adb children)\n",
              results[1].name.c_str(), results[1].peak_kib);
  std::printf("%-18s %8ld KiB (largest adb child, ru_maxrss)\n", adb.name.c_str(), adb.peak_kib);
  std::printf("this process at the end: VmRSS %ld KiB, VmHWM %ld KiB\n", status_kib("VmRSS"), status_kib("VmHWM"));

  std::error_code ec;
  fs::remove_all(dir, ec);
  qlix_bench::stop(h);
  bool all_ok = true;
  for (const Result& r : results) all_ok = all_ok && r.ok;
  return all_ok ? 0 : 1;
}
