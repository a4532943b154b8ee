// One trace processor child: the external program in its HTTP RPC mode on a
// free loopback port, holding exactly one trace. `create` finds (or
// downloads and verifies) the program, starts it and waits until it answers;
// `load_trace` uploads the trace once; `query` may then be called from
// several threads at once. Destruction kills and reaps the child.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/perf/error.h"
#include "core/perf/http.h"
#include "core/perf/messages.h"
#include "utils/subprocess.h"

namespace qlix_lib::core::perf {

inline constexpr const char* kTraceProcessorProgram = "trace_processor_shell";
inline constexpr const char* kTraceProcessorVersion = "v48.1";

// The pinned build to download.
struct TraceProcessorDownload {
  std::string base_url;  // endpoint setting TRACE_PROCESSOR (QLIX_ENDPOINT_TRACE_PROCESSOR)
  std::string version = kTraceProcessorVersion;
  std::string platform;  // "mac-arm64", "linux-amd64", "linux-arm64"
  std::string program = kTraceProcessorProgram;
  std::string sha256;  // expected digest, lower-case hexadecimal
  std::chrono::milliseconds timeout{300'000};
  // Ends the download early when requested.
  std::stop_token stop;

  // base/version/platform/program.
  std::string url() const;
  // The build for this host, with the configured endpoint and digest.
  static TraceProcessorDownload pinned();
};

// The build name of the host platform ("mac-arm64" on macOS).
std::string trace_processor_platform();

struct TraceProcessorOptions {
  TraceProcessorDownload download = TraceProcessorDownload::pinned();
  // Readiness: attempts of GET /status and the pause after each.
  int ready_attempts = 30;
  std::chrono::milliseconds ready_pause{100};
  // Fresh ports tried when the child ends before it answers (its port was
  // taken meanwhile, or could not be bound).
  int port_attempts = 3;
  // Where the child's output goes: this file, else /dev/null.
  std::optional<std::filesystem::path> log_file;
  // Ends the download, the wait for readiness and every request to the
  // child early when requested (the run shutting down, Ctrl-C).
  std::stop_token stop;
};

class TraceProcessor {
 public:
  // Finds the program, starts it on a free loopback port and waits until
  // /status answers. StartFailed / DownloadFailed.
  [[nodiscard]] static PerfResult<std::shared_ptr<TraceProcessor>> create(const TraceProcessorOptions& options = {});

  // The program to run: QLIX_TRACE_PROCESSOR_PATH, PZRK_TRACE_PROCESSOR_PATH,
  // the companion application's copy, PATH, the verified cached download,
  // else a fresh verified download. DownloadFailed.
  [[nodiscard]] static PerfResult<std::filesystem::path> ensure_trace_processor(const TraceProcessorDownload& download);
  // The companion application's copy when it exists.
  static std::optional<std::filesystem::path> get_pzrk_trace_processor();

  ~TraceProcessor();
  TraceProcessor(const TraceProcessor&) = delete;
  TraceProcessor& operator=(const TraceProcessor&) = delete;

  // Uploads the whole trace (one copy in memory) and signals its end.
  // TraceNotFound, IoError, HttpError, ProtocolError, LoadFailed.
  [[nodiscard]] PerfResult<void> load_trace(const std::filesystem::path& trace);
  // Runs one SQL text. HttpError, ProtocolError, QueryFailed (the processor's
  // own text). Thread-safe.
  [[nodiscard]] PerfResult<QueryResults> query(const std::string& sql) const;

  std::uint16_t port() const { return port_; }
  int pid() const { return child_.pid(); }

 private:
  TraceProcessor() = default;
  // GET /status until a 2xx reply; false after the last attempt, or when the
  // child ended (its status then in `ended`).
  bool wait_for_ready(const TraceProcessorOptions& options, bool& ended);

  utils::Child child_;
  std::unique_ptr<HttpTransport> client_;
  std::uint16_t port_ = 0;
};

// SHA-256 of a file in lower-case hexadecimal; absent when it cannot be read.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace qlix_lib::core::perf
