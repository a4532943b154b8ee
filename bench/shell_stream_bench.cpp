// `qlix shell cat FILE` against `adb shell cat FILE` for a large device file,
// in one run, against the headset stand-in (a private adb server on a
// loopback port, started by tests/standin/harness.py): the time until the
// whole output has arrived, the time until its first byte, and the peak
// memory (VmHWM) of the program that was started. Through the adb
// executable qlix starts adb itself; that child's memory is not counted, as
// adb's own children are not. The output is read as it arrives and dropped,
// so the reader never holds it.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/subprocess.h"
#include "standin_harness.h"

namespace {

namespace fs = std::filesystem;
using qlix_lib::utils::SpawnOptions;
using qlix_lib::utils::Subprocess;
using Clock = std::chrono::steady_clock;
using qlix_bench::median;
using qlix_bench::Standin;

constexpr int kRounds = 3;

// The peak resident memory of a live process in KiB (its VmHWM), 0 once gone.
long peak_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

struct Run {
  double total_ms = 0;
  double first_ms = 0;
  long peak_kib = 0;
  std::uint64_t bytes = 0;
};

// Runs `argv` once, reading and dropping its output; none when it failed or
// printed other than `expect` bytes.
std::optional<Run> measure(const std::vector<std::string>& argv, const SpawnOptions& options, std::uint64_t expect) {
  const auto t0 = Clock::now();
  auto child = Subprocess::spawn(argv, options);
  if (!child) return std::nullopt;
  Run r;
  std::vector<char> buf(size_t{1} << 20);
  while (true) {
    const ssize_t n = ::read(child->stdout_fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (r.bytes == 0) r.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    r.bytes += static_cast<std::uint64_t>(n);
    r.peak_kib = std::max(r.peak_kib, peak_kib(child->pid()));
  }
  // The high-water mark once more, after the last byte and before the end.
  r.peak_kib = std::max(r.peak_kib, peak_kib(child->pid()));
  auto status = child->wait({}, std::chrono::minutes(10));
  r.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!status || !status->success() || r.bytes != expect) return std::nullopt;
  return r;
}

}  // namespace

int main() {
  const char* qlix = std::getenv("QLIX_BINARY") ? std::getenv("QLIX_BINARY") : QLIX_BINARY;
  Standin s;
  if (auto err = qlix_bench::start(s)) {
    std::cerr << "shell_stream_bench: " << *err << "\n";
    return 1;
  }
  char dir_pattern[] = "/tmp/qlix-shell-bench-XXXXXX";
  if (::mkdtemp(dir_pattern) == nullptr) return 1;

  SpawnOptions external;
  external.pipe_stderr = false;
  external.env = qlix_bench::env_through_adb(s, std::string(dir_pattern) + "/config");
  SpawnOptions protocol = external;
  protocol.env["QLIX_USE_ADB"] = std::nullopt;
  protocol.env["QLIX_ADB_PATH"] = std::nullopt;

  int status = 0;
  for (const std::uint64_t mib : {std::uint64_t{20}, std::uint64_t{200}}) {
    const std::string device_path = "/sdcard/bench-" + std::to_string(mib) + ".bin";
    {
      std::string block(size_t{1} << 20, '\0');
      std::mt19937 bits(static_cast<unsigned>(mib));
      for (char& c : block) c = static_cast<char>(bits());
      fs::create_directories(fs::path(s.root) / "sdcard");
      std::ofstream f(fs::path(s.root) / device_path.substr(1), std::ios::binary);
      for (std::uint64_t i = 0; i < mib; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const std::uint64_t bytes = mib << 20;
    struct Program {
      const char* name;
      std::vector<std::string> argv;
      const SpawnOptions* options;
    };
    const std::vector<Program> programs = {
        {"adb shell", {s.adb, "-s", s.serial, "shell", "cat " + device_path}, &external},
        {"qlix shell (through adb)", {qlix, "--device", s.serial, "shell", "cat", device_path}, &external},
        {"qlix shell (built-in client)", {qlix, "--device", s.serial, "shell", "cat", device_path}, &protocol},
    };
    std::printf("cat of a %llu MiB device file (%d rounds, medians):\n", static_cast<unsigned long long>(mib),
                kRounds);
    double adb_ms = 0;
    long adb_kib = 0;
    for (const Program& p : programs) {
      std::vector<double> total, first, peak;
      for (int i = 0; i < kRounds; ++i) {
        auto r = measure(p.argv, *p.options, bytes);
        if (!r) {
          std::cerr << "shell_stream_bench: " << p.name << " failed\n";
          status = 1;
          break;
        }
        total.push_back(r->total_ms);
        first.push_back(r->first_ms);
        peak.push_back(static_cast<double>(r->peak_kib));
      }
      const double ms = median(total);
      const long kib = static_cast<long>(median(peak));
      if (adb_ms == 0) {
        adb_ms = ms;
        adb_kib = kib;
      }
      std::printf("  %-30s time %8.1f ms  first byte %7.1f ms  peak memory %7ld KiB", p.name, ms, median(first), kib);
      if (p.argv[0] != s.adb && adb_ms > 0) {
        std::printf("  (time ratio %.2f, memory ratio %.2f over adb)", ms / adb_ms,
                    adb_kib > 0 ? static_cast<double>(kib) / static_cast<double>(adb_kib) : 0.0);
      }
      std::printf("\n");
    }
    std::error_code ec;
    fs::remove(fs::path(s.root) / device_path.substr(1), ec);
  }

  qlix_bench::stop(s);
  std::error_code ec;
  fs::remove_all(dir_pattern, ec);
  return status;
}
