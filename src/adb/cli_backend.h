// The backend that runs the host's `adb` executable, one child process per
// operation.
//
// Every operation becomes one `adb` command line (or, for `getprop`, `setprop`
// and `stat`, one device shell line run through `shell`). The exit status and
// the standard error decide success or the `AdbError` reported; a device
// shell command runs with its end marked (adb/shell_end.h), and the marker
// gives its status, so a stream cut before it fails as it does on the
// built-in client. The object is
// immutable and holds no lock: concurrent calls run concurrent children.
//
// Safety: a caller's value placed in a device shell line is quoted as one
// word; a bound serial that begins with "-" is refused (it would read as an
// adb option); local and device paths that begin with "-" are passed as
// "./-..." so adb reads them as paths; packages, socket specifications and
// addresses that begin with "-" are refused. The pairing code is never
// logged.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/backend.h"
#include "utils/runtime.h"

namespace qlix_lib::adb {

// Reads the output of the device command `stat -c '%a %s %Y' PATH`: octal
// mode, decimal size, decimal modification time. Words beyond the third are
// ignored. Fails with ParseError "Unexpected stat output: {}" (fewer than
// three words), "Failed to parse file permissions: {}", "Failed to parse file
// size: {}" or "Failed to parse mod time: {}" with the integer parse failure
// ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type").
[[nodiscard]] AdbResult<FileStat> parse_stat_output(std::string_view output);

// Looks for the device conditions that adb reports on standard error, in
// this order: "device not found" (also adb's "device '<serial>' not found"),
// "more than one device", "device unauthorized", "device offline". The first
// hit decides; `serial` fills DeviceNotFound (empty when none is bound).
std::optional<AdbError> device_condition_from_stderr(std::string_view stderr_text, const std::string& serial);

class CliBackend final : public AdbBackend {
 public:
  // `adb_path` is run as is (a bare name is looked up on PATH); `device_id`
  // absent lets adb choose the device. `stop` stops an adb run whose limits
  // carry no token (the run's or the request's: see `utils::StopOrigin`).
  explicit CliBackend(std::filesystem::path adb_path, std::optional<std::string> device_id = std::nullopt,
                      utils::StopOrigin stop = {});

  const std::filesystem::path& adb_path() const { return adb_path_; }

  // "CliBackend { adb_path: \"...\", device_id: Some(\"...\") }".
  std::string debug() const override;

  [[nodiscard]] AdbResult<CommandOutput> execute(const std::vector<std::string>& args,
                                                 const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::string> execute_string(const std::vector<std::string>& args,
                                                      const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::string> shell(const std::string& command, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::string> getprop(const std::string& name, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> setprop(const std::string& name, const std::string& value,
                                        const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> pull(const std::string& remote_path, const std::string& local_path,
                                     const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> push(const std::string& local_path, const std::string& remote_path,
                                     const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> install(const std::string& apk_path, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> uninstall(const std::string& package, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::optional<std::uint16_t>> forward(const std::string& local_spec,
                                                                const std::string& remote_spec,
                                                                const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> reverse(const std::string& remote_spec, const std::string& local_spec,
                                        const OpLimits& limits = {}) const override;
  // Fails with "reboot failed: {}" when adb exits with failure.
  [[nodiscard]] AdbResult<void> reboot(const std::optional<std::string>& mode,
                                       const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::string> connect(const std::string& address, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::string> disconnect(const std::optional<std::string>& address,
                                                  const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> forward_remove_all(const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> reverse_remove_all(const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> pair(const std::string& address, const std::string& pairing_code,
                                     const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> tcpip(std::uint16_t port, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> usb_mode(const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> kill_server(const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> reconnect(const OpLimits& limits = {}) const override;
  // Runs the single argument "wait-for-" + state, unchecked.
  [[nodiscard]] AdbResult<void> wait_for_device(const std::string& state, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<FileStat> stat(const std::string& remote_path, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::string> framebuffer(const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::string> logcat(const std::vector<std::string>& args,
                                              const OpLimits& limits = {}) const override;
  // adb shell with both output streams handed to `sinks` as they arrive.
  // What adb itself says when it cannot reach the device (no device,
  // several, offline, unauthorized, an unknown serial) is the error of that
  // condition, as in `execute`, and never reaches the sinks: standard error
  // waits only while its first line may still be such a refusal, and for a
  // short pause at most.
  [[nodiscard]] AdbResult<StreamEnd> shell_stream(const std::string& command, const OutputSinks& sinks,
                                                  const OpLimits& limits = {},
                                                  StreamInput input = StreamInput::None) const override;
  // logcat as a device shell line with its end marked, its standard output
  // handed to `sink` as it arrives; a stream that ends without its status
  // (the headset cut it) fails, naming the early end.
  [[nodiscard]] AdbResult<void> logcat_stream(const std::vector<std::string>& args,
                                              const std::function<void(std::string_view)>& sink,
                                              const OpLimits& limits = {}) const override;

  std::optional<std::string> device_id() const override { return device_id_; }
  std::unique_ptr<AdbBackend> with_device(const std::string& serial) const override;

 private:
  // Whether `adb devices` lists `serial` (true when it cannot be told).
  bool server_lists(const std::string& serial) const;
  // Runs adb with the bound "-s" pair and `args`; `logged` is what the debug
  // line shows of `args` (the pairing code redacted).
  [[nodiscard]] AdbResult<CommandOutput> run(const std::vector<std::string>& args,
                                             const std::vector<std::string>& logged, const OpLimits& limits) const;
  // The adb command line for `args`, with the bound "-s" pair; a serial that
  // adb would read as an option is refused.
  [[nodiscard]] AdbResult<std::vector<std::string>> command_line(const std::vector<std::string>& args) const;
  // The error adb's standard error names when it could not reach the device.
  std::optional<AdbError> refusal(const std::string& stderr_text) const;
  // A copy: `run_labelled` with adb's progress lines left out of the words,
  // and a copy that said nothing else named as ended early.
  [[nodiscard]] AdbResult<void> run_transfer(std::string_view label, const std::vector<std::string>& args,
                                             const OpLimits& limits) const;
  // `install [OPTIONS] APK` and `uninstall [-k] PACKAGE` as the package
  // manager's own lines in the device shell (with their ends marked); the
  // package is copied to the device first and removed after.
  [[nodiscard]] AdbResult<CommandOutput> run_install(const std::vector<std::string>& args,
                                                     const OpLimits& limits) const;
  [[nodiscard]] AdbResult<CommandOutput> run_uninstall(const std::vector<std::string>& args,
                                                       const OpLimits& limits) const;
  // Runs, then fails with "{label} failed: {stderr}" on exit failure.
  [[nodiscard]] AdbResult<void> run_labelled(std::string_view label, const std::vector<std::string>& args,
                                             const OpLimits& limits) const;

  std::filesystem::path adb_path_;
  std::optional<std::string> device_id_;
  utils::StopOrigin stop_;
};

}  // namespace qlix_lib::adb
