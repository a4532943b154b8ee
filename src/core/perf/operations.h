// The performance facade: the trace store lookups, capture on the headset,
// the trace session cache and the analyses, shared by the `perf` commands
// (one facade per command) and the agent tool server (one for its life).
// Every operation blocks until done and returns its result or a PerfError.
// The facade may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/device.h"
#include "adb/runner.h"
#include "core/perf/analysis.h"
#include "core/perf/capture_mode.h"
#include "core/perf/error.h"
#include "core/perf/session.h"

namespace qlix_lib::core {
class Context;
}  // namespace qlix_lib::core

namespace qlix_lib::core::perf {

// A pulled trace. JSON fields in this order.
struct CaptureResult {
  std::filesystem::path trace_path;
  std::uint64_t size_bytes = 0;
  std::uint32_t duration_ms = 0;
  std::string app;
  std::string session_id;
  nlohmann::ordered_json to_json() const;
};

// A background capture running on the headset.
struct StartCaptureResult {
  std::uint32_t pid = 0;
  std::string mode;
  std::string app;
  std::string output_name;
  nlohmann::ordered_json to_json() const;
};

// Fixed device paths.
inline constexpr const char* kDeviceTracePath = "/data/misc/perfetto-traces/trace";
inline constexpr const char* kDeviceConfigPath = "/data/local/tmp/qlix_perfetto.cfg";
// The config of a timed capture, piped into perfetto's standard input on
// the device and removed once it ends.
inline constexpr const char* kDeviceCaptureConfigPath = "/data/local/tmp/qlix_perfetto_capture.cfg";

// Runs `args` through the chosen backend (stdin from /dev/null) and
// returns its standard output (invalid UTF-8 replaced). A non-zero status or
// a cut stream is AdbError with the device's words, as is a run that cannot
// start ("Failed to execute ADB: …").
using adb::AdbTarget;
using adb::Headset;

[[nodiscard]] PerfResult<std::string> run_adb_command(const Headset& adb, const std::vector<std::string>& args);
// The package in the foreground ("com." up to "/" or a blank), else "*".
[[nodiscard]] PerfResult<std::string> detect_running_app(const Headset& adb);
// The package name in `dumpsys activity activities | grep mResumedActivity` output.
std::string parse_running_app(std::string_view output);

class PerfOperations {
 public:
  struct Options {
    TraceSessionManager::Options sessions;
    // Extra seconds a timed capture may take beyond its duration.
    std::chrono::seconds capture_grace{30};
    // Pause between stopping a background capture and reading its trace.
    std::chrono::milliseconds stop_settle{2000};
    // How much longer, after that pause, a signalled perfetto may take to
    // finish its trace before the stop gives up on it (its trace then stays
    // on the device, neither pulled nor removed).
    std::chrono::milliseconds stop_finish{10000};
    // Ends the waits of captures and of the trace processors early when
    // requested (the run shutting down, Ctrl-C); given to the sessions'
    // processors too.
    std::stop_token stop;
    // The clock a capture without an output name reads its id from.
    std::chrono::system_clock::time_point (*now)() = [] { return std::chrono::system_clock::now(); };
  };

  PerfOperations();
  explicit PerfOperations(Options options);

  const std::shared_ptr<TraceSessionManager>& sessions() const { return sessions_; }

  // The given id, else the newest stored trace's id.
  [[nodiscard]] PerfResult<std::string> resolve_session_id(const std::optional<std::string>& session_id) const;

  // Capture on the headset, through the adb that the settings of `context`
  // name (a failure to read them is an AdbError).
  [[nodiscard]] PerfResult<CaptureResult> capture_trace(Context& context, const CaptureConfig& config) const;
  [[nodiscard]] PerfResult<StartCaptureResult> start_capture(Context& context, const CaptureConfig& config) const;
  // On the context's device (none: the only one attached).
  [[nodiscard]] PerfResult<CaptureResult> stop_capture(Context& context, std::uint32_t pid,
                                                       const std::string& output_name) const;

  // Analyses of a resolved session id.
  [[nodiscard]] PerfResult<bool> detect_gpu_data(const std::string& session_id) const;
  [[nodiscard]] PerfResult<std::string> load_trace(const std::string& session_id) const;
  // The caller's SQL, unchanged; the rows as a compact JSON array.
  [[nodiscard]] PerfResult<std::string> run_sql_query(const std::string& session_id, const std::string& query) const;
  [[nodiscard]] PerfResult<std::string> get_thread_state(const std::string& session_id, std::int64_t utid,
                                                         std::int64_t start_ts, std::int64_t end_ts) const;
  [[nodiscard]] PerfResult<std::string> get_gpu_counters(const std::string& session_id,
                                                         const std::vector<std::int64_t>& start_ts,
                                                         const std::vector<std::int64_t>& end_ts) const;
  [[nodiscard]] PerfResult<TraceAnalysis> analyze_trace(const std::string& session_id, const std::string& focus) const;
  [[nodiscard]] PerfResult<std::optional<FrameTimingAnalysis>> analyze_frame_timing(const std::string& session_id,
                                                                                    const std::string& app) const;

 private:
  [[nodiscard]] PerfResult<std::shared_ptr<TraceProcessor>> session(const std::string& id) const;
  [[nodiscard]] PerfResult<std::string> prepare_device(const Headset& adb, const CaptureConfig& config,
                                                       bool inspect_gpu) const;
  // Pulls the device's trace into the store under `session_id`. A timed
  // capture names its own file and takes that name; `keep_stored` (a stop,
  // whose name may be any stored trace's) stores it under the first free
  // of the name, "<name>_2", ... instead, and the result names it.
  [[nodiscard]] PerfResult<CaptureResult> pull_trace(const Headset& adb, const std::string& session_id,
                                                     bool keep_stored = false) const;
  // The session id of a capture: the output name given, else a generated id
  // held (trace_store.h) until this is released, unless `keep` hands the
  // hold on to the stop of a background capture.
  struct HeldSessionId {
    std::string id;
    std::optional<std::filesystem::path> dir;
    HeldSessionId() = default;
    HeldSessionId(HeldSessionId&& other) noexcept : id(std::move(other.id)), dir(std::exchange(other.dir, {})) {}
    HeldSessionId& operator=(HeldSessionId&&) = delete;
    ~HeldSessionId();
    void keep() { dir.reset(); }
  };
  [[nodiscard]] PerfResult<HeldSessionId> hold_session_id(const CaptureConfig& config) const;

  Options options_;
  std::shared_ptr<TraceSessionManager> sessions_;
};

}  // namespace qlix_lib::core::perf
