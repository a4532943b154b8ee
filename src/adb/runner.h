// One runner for device commands that the device bridge's own operations do
// not cover: a module that needs both output streams, the exit status, or
// the adb program itself (pull into a path of its own, a capture tool's
// step) runs the command here, through the adb program or through a
// backend's `execute`, and gets one result it cannot drop.
//
// A run's status is part of its result. `run` judges it: a non-zero status
// or a stream cut before its status fails with the device's words. A caller
// that reads the status itself (a `pidof` that finds nothing, a `which`
// that answers "not there", a kill of a process already gone) calls
// `run_status` and says so where it does.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adb/backend.h"
#include "adb/device.h"

namespace qlix_lib::adb {

// How one device command ended.
struct DeviceRun {
  // Exit status: 0 is success; a program ended by signal N reports 128 + N.
  // Means nothing when `cut`.
  int status = 0;
  // Both output streams as raw bytes.
  std::string stdout_data;
  std::string stderr_data;
  // The stream ended before the device sent its exit status (the headset
  // vanished mid-command): the output may be incomplete. Through the adb
  // program a shell command's end is marked (adb/shell_end.h), so a cut is
  // seen on both roads.
  bool cut = false;

  bool success() const { return status == 0 && !cut; }
  // Standard output and error as text (invalid UTF-8 replaced).
  std::string out() const;
  std::string err() const;
  // What the command said: its standard error, else its standard output
  // (device tools such as pm and am report there), else how it ended
  // ("the command exited with status N and printed nothing"); never blank.
  // A cut stream's words always name the cut.
  std::string words() const;
};

// The error of a run that did not succeed: a cut stream names the cut, a
// device condition adb reports ("more than one device", "device offline",
// no device) is that bridge error, and any other status is CommandFailed
// with the device's words.
AdbError run_failure(const DeviceRun& run, const std::optional<std::string>& serial = std::nullopt);

// What a failed copy said, without the backends' "pull failed: " or "push
// failed: " in front, for a caller that names the copy itself.
std::string transfer_words(std::string_view said);

class DeviceRunner {
 public:
  // Runs the adb program of `target` (its serial before every command; a
  // serial that begins with "-" is refused). Each command line is logged at
  // debug level to `log_target`.
  static DeviceRunner program(AdbTarget target, std::string log_target = "adb");
  // Runs through `backend->execute` (and its pull and push), with `limits`
  // on each run.
  static DeviceRunner bridge(std::shared_ptr<const AdbBackend> backend, OpLimits limits = {});

  // How the command ended; its status is not judged. Fails only when it
  // could not run or finish: adb could not be started, the stop token ended
  // it (operation cancelled), an output stream passed the limit, or the
  // bridge's own error (no device, offline, …).
  [[nodiscard]] AdbResult<DeviceRun> run_status(const std::vector<std::string>& args) const;
  // `run_status`, judged: a run that did not succeed fails with
  // `run_failure`.
  [[nodiscard]] AdbResult<DeviceRun> run(const std::vector<std::string>& args) const;
  // `run`, then its standard output as text.
  [[nodiscard]] AdbResult<std::string> output(const std::vector<std::string>& args) const;
  // Copies a device file into a local file, or a local file to a device
  // path: the adb program's `pull` / `push` (judged), or the backend's own
  // file transfer. A copy that failed is an error with the device's words.
  [[nodiscard]] AdbResult<void> pull(const std::string& remote_path, const std::string& local_path) const;
  [[nodiscard]] AdbResult<void> push(const std::string& local_path, const std::string& remote_path) const;

  // Each output stream of an adb program run keeps at most `bytes`; a run
  // that prints more fails (default 256 MiB).
  DeviceRunner& limit_output(size_t bytes) {
    max_output_ = bytes;
    return *this;
  }

  // Each run ends after `limit` (the adb program killed and reaped, the
  // backend's request ended), failing with an I/O error (timed out).
  DeviceRunner& limit_time(std::optional<std::chrono::milliseconds> limit) {
    timeout_ = limit;
    limits_.timeout = limit;
    return *this;
  }

  const std::optional<std::string>& serial() const { return serial_; }

 private:
  DeviceRunner() = default;
  std::optional<AdbTarget> target_;
  std::string log_target_;
  std::shared_ptr<const AdbBackend> backend_;
  OpLimits limits_;
  std::optional<std::string> serial_;
  size_t max_output_ = size_t{256} << 20;
  std::optional<std::chrono::milliseconds> timeout_;
};

// A headset as a tool of several device steps addresses it (the perf
// capture, simpleperf): every step runs through `backend`, the chosen one,
// bound to the chosen serial when there is one, so the built-in client sees
// a stream the headset cut. `target` names the adb program with the same
// serial and the run's stop token; it only asks, before the first step,
// that exactly one headset is addressed (`check_adb_target`).
struct Headset {
  AdbTarget target;
  std::shared_ptr<const AdbBackend> backend;

  // The runner of each step, stopped with the target's stop token.
  DeviceRunner runner() const { return DeviceRunner::bridge(backend, OpLimits{target.stop, std::nullopt}); }
};

}  // namespace qlix_lib::adb
