#include "adb/runner.h"

#include "adb/cli_backend.h"
#include "adb/shell_end.h"
#include "utils/log.h"
#include "utils/subprocess.h"
#include "utils/text.h"

namespace qlix_lib::adb {

namespace {

std::string logged_line(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

// The status a run reports for how the program ended.
int status_of(const utils::ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

}  // namespace

std::string DeviceRun::out() const { return utils::lossy_utf8(stdout_data); }
std::string DeviceRun::err() const { return utils::lossy_utf8(stderr_data); }

std::string DeviceRun::words() const {
  CommandOutput said;
  said.stdout_data = stdout_data;
  said.stderr_data = stderr_data;
  std::string text(utils::trim(said.failure_text()));
  // A cut always names the cut, also where what arrived does not.
  if (cut && text.find("may be incomplete") == std::string::npos) {
    return "the device output may be incomplete: the stream ended before the command's exit status" +
           (text.empty() ? std::string() : "; it printed: " + text);
  }
  if (!text.empty()) return text;
  return "the command exited with status " + std::to_string(status) + " and printed nothing";
}

AdbError run_failure(const DeviceRun& run, const std::optional<std::string>& serial) {
  if (!run.cut) {
    if (auto condition = device_condition_from_stderr(run.err(), serial.value_or(""))) return std::move(*condition);
  }
  return AdbError::command_failed(run.words());
}

std::string transfer_words(std::string_view said) {
  for (std::string_view label : {"pull failed: ", "push failed: "}) {
    if (said.starts_with(label)) said.remove_prefix(label.size());
  }
  return std::string(said);
}

DeviceRunner DeviceRunner::program(AdbTarget target, std::string log_target) {
  DeviceRunner r;
  r.serial_ = target.serial;
  r.target_ = std::move(target);
  r.log_target_ = std::move(log_target);
  return r;
}

DeviceRunner DeviceRunner::bridge(std::shared_ptr<const AdbBackend> backend, OpLimits limits) {
  DeviceRunner r;
  r.serial_ = backend->device_id();
  r.backend_ = std::move(backend);
  r.limits_ = std::move(limits);
  return r;
}

AdbResult<DeviceRun> DeviceRunner::run_status(const std::vector<std::string>& args) const {
  if (backend_) {
    auto out = backend_->execute(args, limits_);
    if (!out) return tl::unexpected(std::move(out.error()));
    DeviceRun run;
    run.status = out->status;
    run.stdout_data = std::move(out->stdout_data);
    run.stderr_data = std::move(out->stderr_data);
    run.cut = out->cut;
    return run;
  }
  const AdbTarget& target = *target_;
  if (target.serial && !target.serial->empty() && target.serial->front() == '-') {
    return tl::unexpected(
        AdbError::command_failed("Invalid device serial: " + *target.serial + " (a serial cannot begin with '-')"));
  }
  // A device shell command runs with its end marked, so a stream cut before
  // its exit status is told from one that ended.
  const ShellEnd end = ShellEnd::fresh();
  const std::vector<std::string> argv = target.argv(marked_command(args, end));
  log::logger(log_target_)->debug("Running ADB command: {} {}", debug_quote(argv.front()),
                                  logged_line([&] {
                                    const std::vector<std::string> shown = target.argv(args);
                                    return std::vector<std::string>(shown.begin() + 1, shown.end());
                                  }()));
  utils::RunOptions options;
  options.stop = target.stop;
  options.max_output = max_output_;
  options.timeout = timeout_;
  auto result = utils::Subprocess::run(argv, options);
  if (!result) return tl::unexpected(AdbError::io_error(IoError(result.error().io().code(), result.error().message())));
  if (result->stopped) {
    return tl::unexpected(
        AdbError::io_error(IoError(std::make_error_code(std::errc::operation_canceled), "adb was cancelled")));
  }
  if (result->timed_out) {
    return tl::unexpected(AdbError::io_error(IoError(std::make_error_code(std::errc::timed_out),
                                                     "adb did not answer within " +
                                                         std::to_string(timeout_.value_or(std::chrono::milliseconds(0)).count()) +
                                                         " ms")));
  }
  if (result->truncated) {
    return tl::unexpected(AdbError::command_failed("adb printed more than " + std::to_string(options.max_output >> 20) +
                                                   " MiB; the output was not read"));
  }
  DeviceRun run;
  run.status = status_of(result->status);
  run.stdout_data = std::move(result->stdout_data);
  run.stderr_data = std::move(result->stderr_data);
  if (marks(args)) read_marked_end(end, run.status, run.stdout_data, run.stderr_data, run.cut);
  return run;
}

AdbResult<DeviceRun> DeviceRunner::run(const std::vector<std::string>& args) const {
  auto r = run_status(args);
  if (!r) return r;
  if (!r->success()) return tl::unexpected(run_failure(*r, serial_));
  return r;
}

AdbResult<std::string> DeviceRunner::output(const std::vector<std::string>& args) const {
  auto r = run(args);
  if (!r) return tl::unexpected(std::move(r.error()));
  return r->out();
}

AdbResult<void> DeviceRunner::pull(const std::string& remote_path, const std::string& local_path) const {
  if (backend_) return backend_->pull(remote_path, local_path, limits_);
  auto r = run({"pull", remote_path, local_path});
  if (!r) return tl::unexpected(std::move(r.error()));
  return {};
}

AdbResult<void> DeviceRunner::push(const std::string& local_path, const std::string& remote_path) const {
  if (backend_) return backend_->push(local_path, remote_path, limits_);
  auto r = run({"push", local_path, remote_path});
  if (!r) return tl::unexpected(std::move(r.error()));
  return {};
}

}  // namespace qlix_lib::adb
