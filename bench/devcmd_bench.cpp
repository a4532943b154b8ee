// Device commands end to end: `qlix device list` and `qlix shell echo ok`
// against `adb devices -l` and `adb shell echo ok`, in one run, against the
// headset stand-in (a private adb server on a loopback port, started by
// tests/standin/harness.py). Each program is started afresh for every
// round, in alternating order, so both pay the same process start-up; the
// ratios printed at the end are qlix's median time over adb's. Beside the
// time each program's context switches and page faults are counted (the
// rusage of the reaped child), as `perf stat` would show them.
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/subprocess.h"
#include "standin_harness.h"

namespace {

namespace fs = std::filesystem;
using qlix_lib::utils::RunOptions;
using qlix_lib::utils::Subprocess;
using Clock = std::chrono::steady_clock;
using qlix_bench::median;
using qlix_bench::Standin;

constexpr int kRounds = 40;

// What one run of a program cost it, as its rusage tells.
struct Costs {
  double switches = 0;  // voluntary and involuntary context switches
  double faults = 0;    // minor and major page faults
};

Costs children_costs() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return {static_cast<double>(u.ru_nvcsw + u.ru_nivcsw), static_cast<double>(u.ru_minflt + u.ru_majflt)};
}

// Runs `argv` once; the elapsed time, or none when it failed or printed
// something other than `expect` (when given). `costs`, when given, receives
// what the run cost the child.
std::optional<double> timed(const std::vector<std::string>& argv, const RunOptions& options,
                            const std::optional<std::string>& expect, Costs* costs = nullptr) {
  const Costs before = children_costs();
  const auto t0 = Clock::now();
  auto r = Subprocess::run(argv, options);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (costs != nullptr) {
    const Costs after = children_costs();
    *costs = {after.switches - before.switches, after.faults - before.faults};
  }
  if (!r || !r->status.success()) return std::nullopt;
  if (expect && r->stdout_data.find(*expect) == std::string::npos) return std::nullopt;
  return ms;
}

}  // namespace

int main() {
  const char* qlix = std::getenv("QLIX_BINARY") ? std::getenv("QLIX_BINARY") : QLIX_BINARY;
  Standin s;
  if (auto err = qlix_bench::start(s)) {
    std::cerr << "devcmd_bench: " << *err << "\n";
    return 1;
  }
  char dir_pattern[] = "/tmp/qlix-devcmd-bench-XXXXXX";
  if (::mkdtemp(dir_pattern) == nullptr) return 1;

  RunOptions options;
  options.env = qlix_bench::env_through_adb(s, std::string(dir_pattern) + "/config");

  // The built-in protocol client, when this build has it: no adb child.
  RunOptions protocol = options;
  protocol.env["QLIX_USE_ADB"] = std::nullopt;
  protocol.env["QLIX_ADB_PATH"] = std::nullopt;
  const bool has_protocol = timed({qlix, "adb", "devices"}, protocol, s.serial).has_value();

  struct Pair {
    std::string name;
    std::vector<std::string> ours;
    std::vector<std::string> theirs;
    std::string expect;
    const RunOptions* env;
  };
  std::vector<Pair> pairs = {
      {"device list", {qlix, "device", "list"}, {s.adb, "devices", "-l"}, s.serial, &options},
      {"shell echo ok", {qlix, "--device", s.serial, "shell", "echo", "ok"}, {s.adb, "-s", s.serial, "shell", "echo ok"},
       "ok", &options},
  };
  if (has_protocol) {
    pairs.push_back({"device list (protocol)", pairs[0].ours, pairs[0].theirs, s.serial, &protocol});
    pairs.push_back({"device list --json (protocol)", {qlix, "device", "list", "--json"}, pairs[0].theirs, s.serial,
                     &protocol});
    pairs.push_back({"shell echo ok (protocol)", pairs[1].ours, pairs[1].theirs, "ok", &protocol});
  } else {
    std::printf("(the built-in protocol client is not in this build: external adb backend only)\n");
  }
  int status = 0;
  std::map<std::string, double> ratios;
  for (const Pair& p : pairs) {
    const RunOptions& env = *p.env;
    // One round each first, so neither pays for the server's first connection.
    (void)timed(p.ours, env, std::nullopt);
    (void)timed(p.theirs, env, std::nullopt);
    std::vector<double> ours, theirs, our_switches, their_switches, our_faults, their_faults;
    for (int i = 0; i < kRounds; ++i) {
      const bool ours_first = i % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        const bool run_ours = (k == 0) == ours_first;
        Costs costs;
        auto ms = timed(run_ours ? p.ours : p.theirs, env, p.expect, &costs);
        (run_ours ? our_switches : their_switches).push_back(costs.switches);
        (run_ours ? our_faults : their_faults).push_back(costs.faults);
        if (!ms) {
          std::cerr << "devcmd_bench: " << (run_ours ? "qlix " : "adb ") << p.name << " failed\n";
          status = 1;
          break;
        }
        (run_ours ? ours : theirs).push_back(*ms);
      }
    }
    const double a = median(ours), b = median(theirs);
    std::printf("%-30s qlix median %7.2f ms (min %6.2f)   adb median %7.2f ms (min %6.2f)   (%d rounds)\n",
                p.name.c_str(), a, ours.empty() ? 0 : *std::min_element(ours.begin(), ours.end()), b,
                theirs.empty() ? 0 : *std::min_element(theirs.begin(), theirs.end()), kRounds);
    std::printf("%-30s context switches qlix %.0f adb %.0f, page faults qlix %.0f adb %.0f (medians)\n", "",
                median(our_switches), median(their_switches), median(our_faults), median(their_faults));
    ratios[p.name] = b > 0 ? a / b : 0;
  }
  // The built-in client has no second program to start: it is to be no
  // slower than adb; through the adb executable the goal is 1.3.
  std::printf("\nratios (qlix / adb; goal <= 1.00 for the built-in client, <= 1.30 through adb):\n");
  for (const auto& [name, r] : ratios) std::printf("  %-30s %.2f\n", name.c_str(), r);

  qlix_bench::stop(s);
  std::error_code ec;
  fs::remove_all(dir_pattern, ec);
  return status;
}
