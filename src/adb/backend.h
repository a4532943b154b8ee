// The one interface through which every device operation reaches a headset.
//
// Command handlers, agent tools and the per-feature operations objects hold a
// backend as `std::shared_ptr<AdbBackend>` and never look at the concrete
// type. A backend is immutable once made: binding it to a device serial makes
// a new one (`with_device`), the original stays unbound. Every implementation
// may be called from several threads at once.
//
// All operations but `device_id` and `with_device` block the calling thread
// until the device answers. Each takes an `OpLimits`: when its stop token is
// triggered or its time limit passes, the work in flight (a child process
// included) is ended and reaped before the call returns with an `IoError`
// (operation cancelled / timed out). With default limits an operation waits
// as long as the device takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adb/client.h"
#include "utils/error.h"

namespace qlix_lib::adb {

// The result of `execute`.
struct CommandOutput {
  // Exit status: 0 is success. A command ended by signal N reports 128 + N.
  int status = 0;
  // Standard output and standard error as raw bytes.
  std::string stdout_data;
  std::string stderr_data;
  // A shell stream that ended before its exit status (the device vanished
  // mid-command): the output may be incomplete. Both backends then report
  // status 255 with a note on standard error.
  bool cut = false;

  bool success() const { return status == 0; }
  // What a failed command said: its standard error, or its standard output
  // when standard error is blank (device tools such as monkey and pm report
  // there), as text with invalid UTF-8 replaced.
  std::string failure_text() const;
  // `failure_text`, or how the command ended when it said nothing ("the
  // command exited with status N and printed nothing"): never blank.
  std::string words() const;
  bool operator==(const CommandOutput&) const = default;
};

// Where a streamed command's output goes as it arrives: each piece of
// standard output and standard error, on the calling thread.
struct OutputSinks {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// What a streamed command reads as its standard input.
enum class StreamInput {
  // Nothing: its input is closed at once.
  None,
  // This program's own standard input, as it can be read, up to its end
  // (a file or pipe a user gives a device command). Never where standard
  // input is an agent's JSON-RPC stream.
  OurStdin,
};

// How a streamed command ended: its exit status and whether its stream was
// cut, as in `CommandOutput` (the output itself went to the sinks).
struct StreamEnd {
  int status = 0;
  bool cut = false;
  bool success() const { return status == 0; }
};

// The status of a device path, as `stat` reports it. Size and time are
// 64-bit, so files of 4 GiB and more and times after 2106 are represented.
struct FileStat {
  std::uint32_t mode = 0;   // permission and mode bits
  std::uint64_t size = 0;   // bytes
  std::uint64_t mtime = 0;  // seconds since the Unix epoch
  bool operator==(const FileStat&) const = default;
};

// When a caller gives up on one operation.
struct OpLimits {
  // Ends the operation when stop is requested.
  std::stop_token stop;
  // Ends the operation after this long.
  std::optional<std::chrono::milliseconds> timeout;
};

template <typename T>
using AdbResult = Expected<T, AdbError>;

class AdbBackend {
 public:
  virtual ~AdbBackend() = default;

  // The implementation's name and fields, for logs.
  virtual std::string debug() const = 0;

  // Runs one adb-style command line (without the program name, e.g.
  // {"devices", "-l"}). The exit status is reported, not judged.
  [[nodiscard]] virtual AdbResult<CommandOutput> execute(const std::vector<std::string>& args,
                                                         const OpLimits& limits = {}) const = 0;
  // `execute`, then standard output as text (invalid UTF-8 replaced); a
  // non-zero status fails with CommandFailed carrying standard error as text.
  [[nodiscard]] virtual AdbResult<std::string> execute_string(const std::vector<std::string>& args,
                                                              const OpLimits& limits = {}) const = 0;
  // Runs one command line in the device shell; its standard output as text.
  // A non-zero exit status fails with CommandFailed carrying what the command
  // said (`CommandOutput::failure_text`). A caller that reads the status
  // itself (a `grep` that finds nothing, a probe) runs `execute` with "shell".
  [[nodiscard]] virtual AdbResult<std::string> shell(const std::string& command, const OpLimits& limits = {}) const = 0;
  // A system property, surrounding whitespace removed.
  [[nodiscard]] virtual AdbResult<std::string> getprop(const std::string& name, const OpLimits& limits = {}) const = 0;
  [[nodiscard]] virtual AdbResult<void> setprop(const std::string& name, const std::string& value,
                                                const OpLimits& limits = {}) const = 0;
  // Copies a device file into a local file.
  [[nodiscard]] virtual AdbResult<void> pull(const std::string& remote_path, const std::string& local_path,
                                             const OpLimits& limits = {}) const = 0;
  // Copies a local file to a device path.
  [[nodiscard]] virtual AdbResult<void> push(const std::string& local_path, const std::string& remote_path,
                                             const OpLimits& limits = {}) const = 0;
  [[nodiscard]] virtual AdbResult<void> install(const std::string& apk_path, const OpLimits& limits = {}) const = 0;
  [[nodiscard]] virtual AdbResult<void> uninstall(const std::string& package, const OpLimits& limits = {}) const = 0;
  // Host-to-device forward between two socket specifications ("tcp:8080").
  // For a local "tcp:0" (any free port) the port the server took; none for
  // any other local spec.
  [[nodiscard]] virtual AdbResult<std::optional<std::uint16_t>> forward(const std::string& local_spec,
                                                                        const std::string& remote_spec,
                                                                        const OpLimits& limits = {}) const = 0;
  // Device-to-host reverse forward.
  [[nodiscard]] virtual AdbResult<void> reverse(const std::string& remote_spec, const std::string& local_spec,
                                                const OpLimits& limits = {}) const = 0;
  // Reboots, into `mode` when given ("bootloader", "recovery", ...).
  [[nodiscard]] virtual AdbResult<void> reboot(const std::optional<std::string>& mode,
                                               const OpLimits& limits = {}) const = 0;
  // Connects a device over TCP/IP; a one-line confirmation.
  [[nodiscard]] virtual AdbResult<std::string> connect(const std::string& address,
                                                       const OpLimits& limits = {}) const = 0;
  // Disconnects one TCP/IP device, or all without an address.
  [[nodiscard]] virtual AdbResult<std::string> disconnect(const std::optional<std::string>& address,
                                                          const OpLimits& limits = {}) const = 0;
  [[nodiscard]] virtual AdbResult<void> forward_remove_all(const OpLimits& limits = {}) const = 0;
  [[nodiscard]] virtual AdbResult<void> reverse_remove_all(const OpLimits& limits = {}) const = 0;
  // Pairs for wireless debugging. The code is a secret: it is never logged.
  [[nodiscard]] virtual AdbResult<void> pair(const std::string& address, const std::string& pairing_code,
                                             const OpLimits& limits = {}) const = 0;
  // Restarts the device's daemon listening on a TCP port.
  [[nodiscard]] virtual AdbResult<void> tcpip(std::uint16_t port, const OpLimits& limits = {}) const = 0;
  // Restarts the device's daemon in USB mode.
  [[nodiscard]] virtual AdbResult<void> usb_mode(const OpLimits& limits = {}) const = 0;
  [[nodiscard]] virtual AdbResult<void> kill_server(const OpLimits& limits = {}) const = 0;
  [[nodiscard]] virtual AdbResult<void> reconnect(const OpLimits& limits = {}) const = 0;
  // Returns once the device is in `state` ("device", "recovery", "sideload"
  // or "bootloader").
  [[nodiscard]] virtual AdbResult<void> wait_for_device(const std::string& state,
                                                        const OpLimits& limits = {}) const = 0;
  [[nodiscard]] virtual AdbResult<FileStat> stat(const std::string& remote_path, const OpLimits& limits = {}) const = 0;
  // The current screen as PNG bytes.
  [[nodiscard]] virtual AdbResult<std::string> framebuffer(const OpLimits& limits = {}) const = 0;
  // Runs logcat with `args` and returns its whole output once it ends
  // (callers pass "-d" so that it does, or a limit).
  [[nodiscard]] virtual AdbResult<std::string> logcat(const std::vector<std::string>& args,
                                                      const OpLimits& limits = {}) const = 0;
  // Runs logcat with `args` and hands its output to `sink` piece by piece as
  // it arrives (follow mode), until logcat ends or `limits` end it. `sink`
  // runs on the calling thread. This default runs `logcat` and hands over
  // the whole output once it has ended.
  [[nodiscard]] virtual AdbResult<void> logcat_stream(const std::vector<std::string>& args,
                                                      const std::function<void(std::string_view)>& sink,
                                                      const OpLimits& limits = {}) const {
    auto out = logcat(args, limits);
    if (!out) return tl::unexpected(std::move(out.error()));
    sink(*out);
    return {};
  }

  // Runs one command line in the device shell as `execute` with "shell"
  // does, handing its output to `sinks` piece by piece as it arrives and
  // keeping none of it, so a command that prints much, or never ends
  // (`top`, `tail -f`), is shown as it goes in bounded memory. The exit
  // status is reported, not judged. A stream the device cut short ends with
  // status 255 and a note on standard error, as `execute` reports it. The
  // command reads `input`; it may end before its input does. This default
  // runs `execute` and hands over each whole stream once it ended; it takes
  // no input.
  [[nodiscard]] virtual AdbResult<StreamEnd> shell_stream(const std::string& command, const OutputSinks& sinks,
                                                          const OpLimits& limits = {},
                                                          StreamInput input = StreamInput::None) const {
    if (input != StreamInput::None) {
      return tl::unexpected(AdbError::command_failed("this device connection cannot pass standard input"));
    }
    auto out = execute({"shell", command}, limits);
    if (!out) return tl::unexpected(std::move(out.error()));
    if (sinks.out && !out->stdout_data.empty()) sinks.out(out->stdout_data);
    if (sinks.err && !out->stderr_data.empty()) sinks.err(out->stderr_data);
    return StreamEnd{out->status, out->cut};
  }

  // The serial this backend is bound to, or none.
  virtual std::optional<std::string> device_id() const = 0;
  // A new backend of the same kind and configuration bound to `serial`. The
  // caller owns it; this one is unchanged.
  virtual std::unique_ptr<AdbBackend> with_device(const std::string& serial) const = 0;
};

// Runs `command` in the device shell for a step whose success matters more
// than its output (a setting written, a volume restored): when the command
// exits with failure it fails with CommandFailed carrying what it said.
// Otherwise its output as text.
[[nodiscard]] AdbResult<std::string> shell_checked(const AdbBackend& backend, const std::string& command,
                                                   const OpLimits& limits = {});

// Runs a service dump (`dumpsys NAME`, alone or piped) in the device shell
// as `shell_checked` does. dumpsys ends with status 0 also when it has no
// report: a dump whose only words are the device's note that it has no such
// service ("Can't find service: NAME", on either stream), one that holds its
// line for a service that did not answer in time ("*** SERVICE 'NAME' DUMP
// TIMEOUT (Nms) EXPIRED ***", after whatever part came before it), and one
// that printed nothing fail with CommandFailed carrying those words, so that
// no reader takes them for a report. So does a service's refusal to report
// to this caller, which is its whole answer ("Permission Denial: can't dump
// ...", a SecurityException), and, when `markers` are given, text in which no
// line (trimmed) begins with one of them: the lines the reader reads, or the
// report's own heading, without which the text is not that service's report.
[[nodiscard]] AdbResult<std::string> shell_service_dump(const AdbBackend& backend, const std::string& command,
                                                        const OpLimits& limits = {},
                                                        std::span<const std::string_view> markers = {});

// How a backend runs the steps of `install_through_copy`: a device shell
// line under the given limits, and a copy of a local file to a device path.
struct InstallSteps {
  std::function<AdbResult<CommandOutput>(const std::string& line, const OpLimits& limits)> shell;
  std::function<AdbResult<void>(const std::string& local, const std::string& remote)> push;
};

// `install [OPTIONS] PATH` (the words of `execute`) as a backend runs it: the
// package is copied into a scratch folder of its own and installed from
// there by the package manager's line, with each word that begins with '-'
// as an option (adb/protocol/scratch.h, `install_via_scratch`); the copy is
// removed on every path. A missing path, a missing file and one that is not
// a regular file are refused before anything goes to the device. The package
// manager's answer as it came: the caller judges it.
[[nodiscard]] AdbResult<CommandOutput> install_through_copy(const std::vector<std::string>& args,
                                                            const InstallSteps& steps, const OpLimits& limits);

}  // namespace qlix_lib::adb
