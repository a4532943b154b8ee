// Capture on the headset: every step runs the adb executable once, addressed
// to the chosen headset, and reads what it prints.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "adb/device.h"
#include "adb/path.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/perf/operations.h"
#include "core/perf/trace_store.h"
#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::core::perf {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::logger("perf::capture"); }

// adb as the run's settings and the device bridge's search find it.
PerfResult<AdbTarget> adb_target(Context& context, const std::optional<std::string>& serial) {
  const auto& settings = context.settings();
  if (!settings) return unexpected(PerfError::adb_error(settings.error().message()));
  auto adb = adb::find_adb(*settings);
  if (!adb) return unexpected(PerfError::adb_error(adb.error().message()));
  return AdbTarget{utils::lossy_utf8(adb->string()), serial, context.stop_token()};
}

// The command-line words of the device process `pid`; absent when it cannot be read.
std::optional<std::vector<std::string>> device_cmdline(const AdbTarget& adb, std::uint32_t pid) {
  auto out = run_adb_command(adb, {"shell", "cat", "/proc/" + std::to_string(pid) + "/cmdline"});
  if (!out) return std::nullopt;
  std::vector<std::string> words;
  std::string cur;
  for (char c : *out) {
    if (c == '\0') {
      words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!utils::trim(cur).empty()) words.emplace_back(utils::trim(cur));
  return words;
}

// True when the words run the perfetto program (the first word without its folders).
bool names_perfetto(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  std::string_view first = words.front();
  const size_t slash = first.rfind('/');
  if (slash != std::string_view::npos) first.remove_prefix(slash + 1);
  return first == "perfetto";
}

bool device_pid_is_perfetto(const AdbTarget& adb, std::uint32_t pid) {
  auto words = device_cmdline(adb, pid);
  return words && names_perfetto(*words);
}

// Ends the device perfetto of a timed capture that we gave up on: only
// processes whose command line names perfetto and our trace file.
void kill_device_capture(const AdbTarget& adb) {
  auto pids = run_adb_command(adb, {"shell", "pidof", "perfetto"});
  if (!pids) return;
  std::vector<std::string> list;
  std::string cur;
  for (char c : *pids + " ") {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      if (!cur.empty()) list.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  for (const std::string& word : list) {
    auto pid = utils::parse_unsigned<std::uint32_t>(word);
    if (!pid || *pid == 0) continue;
    auto words = device_cmdline(adb, *pid);
    if (!words || !names_perfetto(*words)) continue;
    if (std::find(words->begin(), words->end(), kDeviceTracePath) == words->end()) continue;
    logger()->warn("Killing timed-out perfetto (PID {}) on the device", *pid);
    (void)run_adb_command(adb, {"shell", "kill", "-KILL", word});
  }
}

// The existence check: both output streams, since a device shell prints
// "No such file" on its standard error.
PerfResult<std::string> trace_listing(const AdbTarget& adb) {
  utils::RunOptions options;
  options.stop = adb.stop;
  auto r = utils::Subprocess::run(adb.argv({"shell", "ls", "-la", kDeviceTracePath}), options);
  if (!r) return unexpected(PerfError::adb_error("Failed to execute ADB: " + r.error().message()));
  return utils::lossy_utf8(r->stdout_data + r->stderr_data);
}

}  // namespace

PerfResult<std::string> run_adb_command(const AdbTarget& adb, const std::vector<std::string>& args) {
  utils::RunOptions options;
  options.stop = adb.stop;
  auto r = utils::Subprocess::run(adb.argv(args), options);
  if (!r) return unexpected(PerfError::adb_error("Failed to execute ADB: " + r.error().message()));
  if (!r->status.success() && !r->stderr_data.empty()) {
    logger()->warn("ADB command warning: {}", utils::lossy_utf8(r->stderr_data));
  }
  return utils::lossy_utf8(r->stdout_data);
}

std::string parse_running_app(std::string_view out) {
  const size_t at = out.find("com.");
  if (at == std::string_view::npos) return "*";
  const std::string_view rest = out.substr(at);
  size_t end = rest.find('/');
  if (end == std::string_view::npos) end = rest.find(' ');
  if (end == std::string_view::npos) return "*";
  return std::string(rest.substr(0, end));
}

PerfResult<std::string> detect_running_app(const AdbTarget& adb) {
  auto out = run_adb_command(adb, {"shell", "dumpsys", "activity", "activities", "|", "grep", "mResumedActivity"});
  if (!out) return unexpected(out.error());
  return parse_running_app(*out);
}

nlohmann::ordered_json CaptureResult::to_json() const {
  nlohmann::ordered_json j;
  j["trace_path"] = trace_path.string();
  j["size_bytes"] = size_bytes;
  j["duration_ms"] = duration_ms;
  j["app"] = app;
  j["session_id"] = session_id;
  return j;
}

nlohmann::ordered_json StartCaptureResult::to_json() const {
  nlohmann::ordered_json j;
  j["pid"] = pid;
  j["mode"] = mode;
  j["app"] = app;
  j["output_name"] = output_name;
  return j;
}

PerfResult<std::string> PerfOperations::prepare_device(const AdbTarget& adb, const CaptureConfig& config,
                                                       bool inspect_gpu) const {
  // Exactly one headset is addressed (the chosen one, or the only one), or
  // the capture ends here with the bridge's reason.
  if (auto refused = adb::check_adb_target(adb)) {
    if (refused->kind() == adb::AdbError::Kind::NoDevices) return unexpected(PerfError::no_device_connected());
    return unexpected(PerfError::adb_error(refused->message()));
  }
  auto which = run_adb_command(adb, {"shell", "which", "perfetto"});
  if (!which) return unexpected(which.error());
  const std::string_view w = utils::trim(*which);
  if (w.empty() || w.find("not found") != std::string_view::npos) {
    return unexpected(PerfError::perfetto_unavailable("Perfetto binary not found on device"));
  }
  std::string app;
  if (config.app) {
    app = *config.app;
  } else {
    auto detected = detect_running_app(adb);
    if (!detected) return unexpected(detected.error());
    app = *detected;
  }
  logger()->info("Target app for tracing: {}", app);
  if (wants_gpu_profiler(config)) {
    logger()->info("Enabling QMV GPU profiler for GPU data capture...");
    auto r = run_adb_command(adb, {"shell", "qmvgpuprofiler", "-e"});
    if (!r) {
      logger()->warn("Failed to enable qmvgpuprofiler: {}. GPU counters may be unavailable.", r.error().message());
    } else if (inspect_gpu) {
      if (r->find("error") != std::string::npos || r->find("not found") != std::string::npos) {
        logger()->warn("qmvgpuprofiler enable may have failed: {}. GPU counters may be unavailable.", utils::trim(*r));
      } else {
        logger()->info("QMV GPU profiler enabled");
      }
    }
  }
  return app;
}

PerfResult<CaptureResult> PerfOperations::pull_trace(const AdbTarget& adb, const std::string& session_id) const {
  auto dir = traces_directory();
  if (!dir) return unexpected(PerfError::capture_failed("Unable to determine traces directory"));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return unexpected(PerfError::io_error(IoError(ec)));
  const fs::path final_path = *dir / (session_id + ".pftrace");
  // The trace arrives under a private name and takes its own name only once
  // complete, so a failed pull leaves nothing in the store.
  std::string tmpl = (*dir / ("." + session_id + ".pftrace.XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(PerfError::io_error(IoError::last()));
  ::close(fd);
  const fs::path tmp = tmpl;
  auto discard = [&] {
    std::error_code e;
    fs::remove(tmp, e);
  };
  logger()->info("Pulling trace to {}...", final_path.string());
  utils::RunOptions options;
  options.stop = adb.stop;
  auto r = utils::Subprocess::run(adb.argv({"pull", kDeviceTracePath, tmp.string()}), options);
  if (!r) {
    discard();
    return unexpected(PerfError::adb_error("Failed to execute ADB: " + r.error().message()));
  }
  const std::string output = utils::lossy_utf8(r->stdout_data + r->stderr_data);
  const std::uint64_t pulled = fs::file_size(tmp, ec);
  if (!r->status.success() || output.find("error") != std::string::npos || ec || pulled == 0) {
    discard();
    return unexpected(PerfError::capture_failed("Failed to pull trace file: " + output));
  }
  fs::rename(tmp, final_path, ec);
  if (ec) {
    discard();
    return unexpected(PerfError::io_error(IoError(ec)));
  }
  const std::uint64_t size = fs::file_size(final_path, ec);
  if (ec) return unexpected(PerfError::io_error(IoError(ec)));
  (void)run_adb_command(adb, {"shell", "rm", "-f", kDeviceTracePath});
  CaptureResult out;
  out.trace_path = final_path;
  out.size_bytes = size;
  out.session_id = session_id;
  return out;
}

PerfResult<CaptureResult> PerfOperations::capture_trace(Context& context, const CaptureConfig& config) const {
  logger()->info("Starting Perfetto capture for {}ms", config.duration_ms);
  if (config.output_name) {
    if (auto why = invalid_output_name(*config.output_name)) return unexpected(PerfError::capture_failed(*why));
  }
  auto adb = adb_target(context, config.device);
  if (!adb) return unexpected(adb.error());
  auto app = prepare_device(*adb, config, true);
  if (!app) return unexpected(app.error());
  const std::string session_id = config.output_name ? *config.output_name
                                                    : generated_session_id(std::chrono::system_clock::now());
  const std::string text = generate_perfetto_config(config, *app);
  logger()->debug("Generated Perfetto config:\n{}", text);
  (void)run_adb_command(*adb, {"shell", "rm", "-f", kDeviceTracePath});
  logger()->info("Starting Perfetto capture on device...");

  utils::RunOptions run;
  run.input = text;
  run.stop = adb->stop;
  run.timeout = std::chrono::seconds(config.duration_ms / 1000) + options_.capture_grace;
  auto r = utils::Subprocess::run(adb->argv({"shell", "perfetto", "-c", "-", "--txt", "-o", kDeviceTracePath}), run);
  if (!r) {
    if (r.error().kind() == utils::SubprocessError::Kind::WaitFailed) {
      return unexpected(PerfError::capture_failed("Failed to wait for perfetto: " + r.error().io().message()));
    }
    return unexpected(PerfError::capture_failed("Failed to spawn perfetto: " + r.error().message()));
  }
  if (r->timed_out || r->stopped) {
    // adb is already killed and reaped; the device side may still record.
    kill_device_capture(*adb);
    (void)run_adb_command(*adb, {"shell", "rm", "-f", kDeviceTracePath});
    return unexpected(PerfError::capture_failed("Perfetto capture timed out"));
  }
  if (!r->status.success()) {
    return unexpected(PerfError::capture_failed("Perfetto command failed: " + utils::lossy_utf8(r->stderr_data)));
  }
  logger()->info("Perfetto capture completed, verifying trace file...");
  auto ls = trace_listing(*adb);
  if (!ls) return unexpected(ls.error());
  if (ls->find("No such file") != std::string::npos) {
    return unexpected(PerfError::capture_failed("Trace file not created on device"));
  }
  auto size = run_adb_command(*adb, {"shell", "stat", "-c", "%s", kDeviceTracePath});
  if (!size) return unexpected(size.error());
  auto n = utils::parse_unsigned<std::uint64_t>(utils::trim(*size));
  if (!n || *n == 0) return unexpected(PerfError::capture_failed("Trace file is empty"));
  auto pulled = pull_trace(*adb, session_id);
  if (!pulled) return unexpected(pulled.error());
  pulled->duration_ms = config.duration_ms;
  pulled->app = *app;
  logger()->info("Trace capture complete: {} ({} bytes)", pulled->trace_path.string(), pulled->size_bytes);
  return pulled;
}

PerfResult<StartCaptureResult> PerfOperations::start_capture(Context& context, const CaptureConfig& config) const {
  logger()->info("Starting background Perfetto capture...");
  if (config.output_name) {
    if (auto why = invalid_output_name(*config.output_name)) return unexpected(PerfError::capture_failed(*why));
  }
  auto adb = adb_target(context, config.device);
  if (!adb) return unexpected(adb.error());
  auto app = prepare_device(*adb, config, false);
  if (!app) return unexpected(app.error());
  const std::string session_id = config.output_name ? *config.output_name
                                                    : generated_session_id(std::chrono::system_clock::now());
  const std::string text = generate_perfetto_config(config, *app);
  logger()->debug("Generated Perfetto config:\n{}", text);
  (void)run_adb_command(*adb, {"shell", "rm", "-f", kDeviceTracePath});
  std::string escaped;
  for (char c : text) {
    if (c == '\'')
      escaped += "'\\''";
    else
      escaped.push_back(c);
  }
  auto write = run_adb_command(*adb, {"shell", "echo '" + escaped + "' > " + kDeviceConfigPath});
  if (!write) return unexpected(write.error());
  auto started = run_adb_command(
      *adb, {"shell", "perfetto", "-c", kDeviceConfigPath, "--txt", "-o", kDeviceTracePath, "--background"});
  if (!started) return unexpected(started.error());
  (void)run_adb_command(*adb, {"shell", "rm", "-f", kDeviceConfigPath});
  const std::string_view printed = utils::trim(*started);
  auto pid = utils::parse_unsigned<std::uint32_t>(printed);
  if (!pid) {
    return unexpected(
        PerfError::capture_failed("Failed to parse perfetto PID from output: '" + std::string(printed) + "'"));
  }
  logger()->info("Perfetto capture started in background with PID {}", *pid);
  StartCaptureResult out;
  out.pid = *pid;
  out.mode = std::string(capture_mode_name(config.mode));
  out.app = *app;
  out.output_name = session_id;
  return out;
}

PerfResult<CaptureResult> PerfOperations::stop_capture(Context& context, std::uint32_t pid,
                                                       const std::string& output_name) const {
  logger()->info("Stopping Perfetto capture (PID {})...", pid);
  if (auto why = invalid_output_name(output_name)) return unexpected(PerfError::capture_failed(*why));
  auto adb = adb_target(context, context.device());
  if (!adb) return unexpected(adb.error());
  // The pid comes from the caller: signal it only while it is a perfetto.
  if (pid != 0 && device_pid_is_perfetto(*adb, pid)) {
    auto killed = run_adb_command(*adb, {"shell", "kill", "-INT", std::to_string(pid)});
    if (!killed) {
      logger()->warn("Kill command returned error (process may have already exited): {}", killed.error().message());
    }
  } else {
    logger()->warn("PID {} is not a perfetto process on the device (it may have already exited); no signal sent", pid);
  }
  (void)utils::sleep_for(options_.stop_settle, options_.stop);
  auto ls = trace_listing(*adb);
  if (!ls) return unexpected(ls.error());
  if (ls->find("No such file") != std::string::npos) {
    return unexpected(PerfError::capture_failed("Trace file not found on device after stopping capture"));
  }
  auto size = run_adb_command(*adb, {"shell", "stat", "-c", "%s", kDeviceTracePath});
  if (!size) return unexpected(size.error());
  auto n = utils::parse_unsigned<std::uint64_t>(utils::trim(*size));
  if (!n || *n == 0) return unexpected(PerfError::capture_failed("Trace file is empty after stopping capture"));
  auto pulled = pull_trace(*adb, output_name);
  if (!pulled) return unexpected(pulled.error());
  auto app = detect_running_app(*adb);
  pulled->app = app ? *app : "unknown";
  pulled->duration_ms = 0;
  logger()->info("Trace capture stopped: {} ({} bytes)", pulled->trace_path.string(), pulled->size_bytes);
  return pulled;
}

}  // namespace qlix_lib::core::perf
