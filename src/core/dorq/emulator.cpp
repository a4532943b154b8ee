// Starting and stopping the simulator.
#include <algorithm>
#include <system_error>

#include "adb/runner.h"
#include "core/dorq/dorq.h"
#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::core::dorq {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

utils::SpawnOptions detached_session() {
  utils::SpawnOptions o;
  o.new_session = true;
  return o;
}

std::shared_ptr<spdlog::logger> log() { return qlix_lib::log::logger("qlix::core::dorq"); }

// Rounded up: a query given the time left then ends at or after the
// deadline, so one cut off by its own time limit counts as the deadline
// passing and not as a failed query.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(1);
}

// Polls adb's device list until `done(lines)` holds. Each query is bounded
// by the deadline; a query cut off by it counts as the deadline passing.
// Results: true when done, false when the deadline passed first.
// `cancel` ends the wait ("Interrupted").
template <typename Done>
Expected<bool> poll_until(const config::Settings& settings, Clock::time_point deadline, const Done& done,
                          const char* retry_line, const std::stop_token& cancel) {
  const auto poll = WaitTimes::current().poll;
  while (true) {
    if (Clock::now() >= deadline) return false;
    auto lines = status::list_device_lines(settings, left_until(deadline), cancel);
    if (!lines) {
      if (Clock::now() >= deadline) return false;
      return unexpected(lines.error());
    }
    if (done(*lines)) return true;
    log()->debug("{}", retry_line);
    const auto pause = std::min<std::chrono::milliseconds>(poll, left_until(deadline));
    if (!utils::sleep_for(pause, cancel)) return unexpected(Error("Interrupted"));
  }
}

}  // namespace

namespace emulator {

Expected<void> wait_for_boot_via_adb(const config::Settings& settings, Clock::time_point deadline,
                                     std::stop_token cancel) {
  // Listed by name: while it boots the emulator is listed "offline",
  // without the words that say it is the simulator.
  const auto listed = [](const std::vector<DeviceLine>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const DeviceLine& l) { return is_simulator_line(l); });
  };
  auto done = poll_until(settings, deadline, listed, "Orvex not yet visible in ADB; retrying in 2s", cancel);
  if (!done) return unexpected(done.error());
  if (!*done) return unexpected(Error::from(DorqError(DorqError::Kind::BootTimeout)));
  return {};
}

Expected<DorqStartResult> start(const config::Settings& settings, const std::optional<std::string>& name,
                                std::stop_token cancel) {
  auto dir = resolve_dorq_install_dir();
  if (!dir) return unexpected(Error::from(DorqError(DorqError::Kind::NotInstalled)));
  const std::string version = read_installed_version().value_or("unknown");
  DorqStartResult result;
  result.version = version;
  result.simulator_name = name.value_or(kDefaultSimulatorName);
  auto running = status::is_dorq_running_with_serial(settings, std::nullopt, cancel);
  if (!running) return unexpected(running.error());
  if (running->first) {
    result.already_running = true;
    result.message = "Orvex is already running.";
    return result;
  }
  const fs::path script = *dir / "run_emulator.py";
  std::error_code ec;
  const bool script_exists = fs::exists(script, ec);
  log()->debug("Looking for run_emulator.py: {} exists={}", script.string(), script_exists);
  if (!script_exists) {
    return unexpected(Error::from(DorqError(DorqError::Kind::RunEmulatorNotFound, dir->string())));
  }
  auto python = utils::Subprocess::find_program("python3");
  if (!python) return unexpected(Error::from(DorqError(DorqError::Kind::Python3NotFound)));
  log()->info("Launching: {}", script.string());
  // The launcher outlives us. Its output goes nowhere: a caller that reads
  // our output to its end would otherwise wait for the simulator to exit.
  auto pid = utils::Subprocess::spawn_detached(
      {python->string(), script.string(), "--simulator-name", result.simulator_name, "--developer_platform", "qlix",
       "--simulator_version", version},
      detached_session());
  if (!pid) return unexpected(Error::from(pid.error()).context("Failed to launch run_emulator.py"));
  const auto deadline = Clock::now() + WaitTimes::current().boot;
  if (auto booted = wait_for_boot_via_adb(settings, deadline, cancel); !booted) return unexpected(booted.error());
  result.message = "Orvex booted successfully.";
  return result;
}

}  // namespace emulator

namespace stop {

Expected<void> wait_for_shutdown(const config::Settings& settings, const std::string& serial,
                                 Clock::time_point deadline, std::stop_token cancel) {
  // Gone once its serial is listed no more: a shutting-down emulator is
  // listed "offline", without the words that named it, until it has ended.
  const auto gone = [&serial](const std::vector<DeviceLine>& lines) {
    return std::none_of(lines.begin(), lines.end(), [&serial](const DeviceLine& l) { return l.serial == serial; });
  };
  auto done = poll_until(settings, deadline, gone, "Orvex still visible in ADB; retrying in 2s", cancel);
  if (!done) return unexpected(done.error());
  if (!*done) return unexpected(Error::from(DorqError(DorqError::Kind::StopTimeout)));
  return {};
}

Expected<DorqStopResult> stop(const config::Settings& settings, std::stop_token cancel) {
  auto running = status::is_dorq_running_with_serial(settings, std::nullopt, cancel);
  if (!running) return unexpected(running.error());
  DorqStopResult result;
  if (!running->first) {
    result.message = "Orvex is not running.";
    return result;
  }
  if (!running->second || running->second->empty()) {
    return unexpected(Error("ADB reported Orvex running but returned no serial"));
  }
  const std::string serial = *running->second;
  auto adb = status::resolve_adb_path(settings);
  if (!adb) return unexpected(Error::from(DorqError(DorqError::Kind::AdbNotFound)));
  log()->info("Sending emu kill to {} via {}", serial, adb->string());
  // A serial that looks like an option would be read as one by adb.
  if (serial.starts_with("-")) return unexpected(Error("Refusing the adb serial '" + serial + "'"));
  // The emulator's console command exists only in the adb program; its
  // status is judged, so a refused kill is no wait for a shutdown.
  auto kill = adb::DeviceRunner::program({adb->string(), serial, cancel}, "dorq")
                  .limit_time(WaitTimes::current().stop)
                  .limit_output(size_t{1} << 20)
                  .run({"emu", "kill"});
  if (!kill) {
    const adb::AdbError& e = kill.error();
    if (e.kind() == adb::AdbError::Kind::IoError && e.io() && e.io()->code() == std::errc::operation_canceled) {
      return unexpected(Error("Interrupted"));
    }
    return unexpected(Error(e.kind() == adb::AdbError::Kind::CommandFailed ? e.text() : e.message())
                          .context("Failed to stop Orvex on " + serial + " (adb emu kill)"));
  }
  log()->debug("adb emu kill stdout={} stderr={}", utils::trim(kill->out()), utils::trim(kill->err()));
  const auto deadline = Clock::now() + WaitTimes::current().stop;
  if (auto gone = wait_for_shutdown(settings, serial, deadline, cancel); !gone) return unexpected(gone.error());
  result.was_running = true;
  result.adb_serial = serial;
  result.message = "Orvex stopped.";
  return result;
}

}  // namespace stop
}  // namespace qlix_lib::core::dorq
