// CPU profiling of one headset process with the device's `simpleperf`
// tool: workload classification from hardware counters, hotspot sampling,
// and the kernel share of each thread's cycles.
//
// Every device action is one run of the adb executable, addressed to the
// chosen headset (or, with none chosen, to adb's only one); every value placed in a device shell
// line is quoted as one word. The operations block until the measurement
// ends (simpleperf's own --duration bounds it) and share no state. The
// parsers are pure functions over the tool's text output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/device.h"
#include "adb/runner.h"
#include "config/settings.h"
#include "utils/error.h"

namespace qlix_lib::core::simpleperf {

class SimpleperfError {
 public:
  enum class Kind {
    NotAvailable,
    NoDeviceConnected,
    NoRunningApp,
    ProcessNotFound,
    AdbError,
    ParseError,
    RecordFailed,
    IoError
  };

  static SimpleperfError not_available(std::string m) { return {Kind::NotAvailable, std::move(m)}; }
  static SimpleperfError no_device_connected() { return {Kind::NoDeviceConnected, {}}; }
  static SimpleperfError no_running_app() { return {Kind::NoRunningApp, {}}; }
  static SimpleperfError process_not_found(std::string m) { return {Kind::ProcessNotFound, std::move(m)}; }
  static SimpleperfError adb_error(std::string m) { return {Kind::AdbError, std::move(m)}; }
  static SimpleperfError parse_error(std::string m) { return {Kind::ParseError, std::move(m)}; }
  static SimpleperfError record_failed(std::string m) { return {Kind::RecordFailed, std::move(m)}; }
  static SimpleperfError io_error(qlix_lib::IoError io) {
    SimpleperfError e{Kind::IoError, {}};
    e.io_ = std::move(io);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // The display text, e.g. "Process not found: Process 'x' not running on device".
  std::string message() const;
  // IoError: its I/O error; the others have none.
  std::optional<Error> cause() const;
  // The kind's name with its payload.
  std::string debug() const;

 private:
  SimpleperfError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
  qlix_lib::IoError io_;
};

template <typename T>
using SpResult = Expected<T, SimpleperfError>;

struct PmuCounters {
  std::uint64_t cpu_cycles = 0;
  std::uint64_t instructions = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t context_switches = 0;
  std::uint64_t stalled_cycles_backend = 0;
  nlohmann::ordered_json to_json() const;
  bool operator==(const PmuCounters&) const = default;
};

// Ratios and rates; a non-finite value (a rate over no time) is JSON null.
struct DerivedMetrics {
  double ipc = 0;
  double stall_ratio = 0;  // a fraction
  double context_switches_per_sec = 0;
  double cache_miss_rate = 0;  // a percentage
  nlohmann::ordered_json to_json() const;
};

enum class WorkloadClassification { CpuBound, MemoryBound, IoBound, Mixed };
// "CPU-BOUND", "MEMORY-BOUND", "I/O-BOUND", "MIXED".
std::string_view classification_display(WorkloadClassification c);
// "cpu_bound", "memory_bound", "io_bound", "mixed".
std::string_view classification_json(WorkloadClassification c);
std::string_view classification_diagnosis(WorkloadClassification c);

struct ClassifyResult {
  WorkloadClassification classification = WorkloadClassification::Mixed;
  std::string process;
  std::uint32_t pid = 0;
  double duration_seconds = 0;
  PmuCounters counters;
  DerivedMetrics metrics;
  std::string diagnosis;
  nlohmann::ordered_json to_json() const;
};

struct HotspotEntry {
  double percent = 0;
  std::uint64_t samples = 0;
  std::string function;
  std::string module;
  nlohmann::ordered_json to_json() const;
  bool operator==(const HotspotEntry&) const = default;
};

struct RecordResult {
  std::string process;
  std::uint32_t pid = 0;
  double duration_seconds = 0;
  std::uint32_t frequency = 0;
  std::uint64_t total_samples = 0;
  std::string output_path;
  std::vector<HotspotEntry> hotspots;  // highest percent first
  nlohmann::ordered_json to_json() const;
};

struct ThreadKernelOverhead {
  std::string thread_name;
  std::uint32_t tid = 0;
  std::uint64_t user_cycles = 0;
  std::uint64_t kernel_cycles = 0;
  double kernel_percent = 0;
  nlohmann::ordered_json to_json() const;
  bool operator==(const ThreadKernelOverhead&) const = default;
};

struct KernelOverheadResult {
  std::string process;
  std::uint32_t pid = 0;
  double duration_seconds = 0;
  std::vector<ThreadKernelOverhead> threads;  // most total cycles first
  nlohmann::ordered_json to_json() const;
};

// The pure steps.
[[nodiscard]] SpResult<PmuCounters> parse_stat_output(std::string_view output);
std::vector<HotspotEntry> parse_report_output(std::string_view output);
std::vector<ThreadKernelOverhead> parse_per_thread_output(std::string_view output);
// The packages of the "  ACTIVITY " lines of `dumpsys activity top`, in
// order, without the system's own packages.
std::vector<std::string> parse_top_packages(std::string_view output);
// The first whitespace-separated word of a pid query read as a pid.
std::optional<std::uint32_t> parse_pid(std::string_view output);
// True when a "devices" listing shows an attached device.
bool has_attached_device(std::string_view devices_output);
DerivedMetrics compute_metrics(const PmuCounters& counters, double duration_seconds);
WorkloadClassification classify_metrics(const DerivedMetrics& metrics);
// The local data file of a record started at this moment, in a new private
// folder of the system's temporary directory.
[[nodiscard]] SpResult<std::string> make_local_data_path();

class SimpleperfOps {
 public:
  using Settings = Expected<config::Settings, config::SettingsError>;
  // The run's backend (the context's), through which every device step runs.
  using Backend = Expected<std::shared_ptr<adb::AdbBackend>, adb::AdbError>;

  // The adb executable from the settings and the device bridge's search.
  [[nodiscard]] static SpResult<std::string> get_adb_path(const Settings& settings);
  // The standard output of a step that succeeded; AdbError with the
  // device's words when it failed, was cut, or could not run.
  [[nodiscard]] static SpResult<std::string> run_adb(const adb::Headset& adb, const std::vector<std::string>& args);
  // Exactly one headset is addressed and simpleperf is on it.
  [[nodiscard]] static SpResult<void> check_device(const adb::Headset& adb);
  // (process name, pid) of the named package or of the foreground app.
  [[nodiscard]] static SpResult<std::pair<std::string, std::uint32_t>> resolve_process(
      const adb::Headset& adb, const std::optional<std::string>& package);
  // Durations are whole seconds (the command line refuses 0: a rate over no
  // time is not finite). `device` is the headset's serial; none: the only
  // one attached. `settings` are the run's, as read (a failure to read them
  // is reported when the adb executable is looked up); `backend` runs each
  // step. `stop` ends the steps early (an adb child killed and reaped).
  [[nodiscard]] static SpResult<ClassifyResult> classify(const Settings& settings, const Backend& backend,
                                                         const std::optional<std::string>& package,
                                                         std::uint32_t duration,
                                                         const std::optional<std::string>& device = std::nullopt,
                                                         std::stop_token stop = {});
  [[nodiscard]] static SpResult<RecordResult> record(const Settings& settings, const Backend& backend,
                                                     const std::optional<std::string>& package, std::uint32_t duration,
                                                     std::uint32_t frequency,
                                                     const std::optional<std::string>& device = std::nullopt,
                                                     std::stop_token stop = {});
  [[nodiscard]] static SpResult<KernelOverheadResult> kernel_overhead(
      const Settings& settings, const Backend& backend, const std::optional<std::string>& package,
      std::uint32_t duration, const std::optional<std::string>& device = std::nullopt, std::stop_token stop = {});
};

}  // namespace qlix_lib::core::simpleperf
