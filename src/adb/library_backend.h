// The backend that needs no adb executable: it speaks the ADB protocol itself
// (src/adb/protocol), through the host's ADB server when one answers, or
// directly to the single ADB device on USB when none does.
//
// Each operation looks up the server or device afresh (nothing is cached)
// and maps the protocol layer's errors onto `AdbError`. `execute` interprets
// adb-style command lines ("devices -l", "shell ...", "forward ...") so that
// callers written for the adb executable work unchanged.
//
// Concurrency: one backend object serialises its operations with its own
// lock; copies made by `with_device` have their own. Operations that may
// last without bound (`logcat` that does not dump and exit, and
// `wait_for_device`) run without the lock, so they never hold up the other
// operations of the same object.
//
// Shell requests: with the shell protocol the exit status and standard
// error come back apart, as from the adb executable: `execute` reports the
// real status, `shell`, `logcat` and `execute_string` fail with
// CommandFailed (the command's words, see `CommandOutput::failure_text`) on a
// non-zero one. A shell stream that ends before its clean end is never read
// as a whole answer: `shell`, `logcat` and `execute_string` fail with "the
// device output may be incomplete", and `execute` keeps what arrived with
// `cut` set, status 255 and that note on standard error.
//
// Safety: every caller's value placed in a device shell line is quoted as
// one word; the pairing code is never logged; the direct USB key pair lives
// 0600 in the "adb" folder of the configuration directory.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/backend.h"
#include "adb/protocol/address.h"
#include "adb/protocol/device.h"
#include "adb/protocol/error.h"
#include "adb/protocol/mdns.h"
#include "adb/protocol/server.h"
#include "utils/runtime.h"

namespace qlix_lib::adb {

// The "ADB server is not available" text of the server-only operations.
inline constexpr std::string_view kServerNotAvailable =
    "ADB server is not available; this operation requires a running ADB server";

// How a protocol error becomes an `AdbError`. The kinds the protocol layer
// tells apart map directly (no device, several, unauthorized, offline, time
// limit and stop as I/O errors, local file errors); any other error is
// sorted by its message, lower-cased: "device not found" or "could not find
// device" is DeviceNotFound, "more than one device" or "too many devices"
// MultipleDevices, "unauthorized" Unauthorized, "offline" Offline, anything
// else CommandFailed with the message as it was. DeviceNotFound sorted by
// its message carries the message as it was; of the DeviceNotFound kind it
// carries the device the server names, else `serial`, else the message.
AdbError convert_error(const protocol::ProtocolError& error, const std::optional<std::string>& serial = {});

// The error of a failed direct USB search in `get_device`: for an
// unusable USB layer "USB subsystem unavailable (libusb failed to
// initialize).", otherwise "Failed to detect USB devices: {message}", each
// followed by a blank line, the no-devices hint, a blank line and the
// embedded-client note. Always CommandFailed.
AdbError usb_search_error(const protocol::ProtocolError& error);

// What the one USB device answered to `getprop ro.serialno`, when a serial
// was asked for: its serial, or a read that failed (no answer, a non-zero
// status, a stream cut short) as CommandFailed "Could not read the serial
// of the USB device: {words}", never a guess.
AdbResult<std::string> usb_device_serial(const protocol::ShellResult<protocol::ShellOutput>& read);

// Settings a caller rarely changes; tests point the network listing at
// loopback.
struct LibraryBackendOptions {
  // Where the device listing looks for ADB services on the local network
  // when no server answers.
  protocol::MdnsOptions mdns;
  // The stop of an operation whose limits carry no token (the run's or the
  // request's: see `utils::StopOrigin`); one that polls is also ended by
  // Ctrl-C when nothing has taken the run's token yet.
  utils::StopOrigin stop;
};

// One line of the long device listing ("devices -l"). A field the server
// gave no value for (a headset not yet authorized names no product, model
// or device) is left out, as the adb program lists it, never written empty.
std::string long_device_line(const protocol::DeviceInfo& device);

class LibraryBackend final : public AdbBackend {
 public:
  // `adb_path` starts the server when it is not running; `server_addr`
  // overrides the environment's server address.
  explicit LibraryBackend(std::optional<std::string> adb_path = std::nullopt,
                          std::optional<std::string> device_serial = std::nullopt,
                          std::optional<protocol::SocketAddress> server_addr = std::nullopt,
                          LibraryBackendOptions options = {});

  // "LibraryBackend { device_serial: ..., server_addr: ..., adb_path: ..., .. }".
  std::string debug() const override;

  [[nodiscard]] AdbResult<CommandOutput> execute(const std::vector<std::string>& args,
                                                 const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::string> execute_string(const std::vector<std::string>& args,
                                                      const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::string> shell(const std::string& command, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::string> getprop(const std::string& name, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> setprop(const std::string& name, const std::string& value,
                                        const OpLimits& limits = {}) const override;
  // Streams into a temporary file beside `local_path`, renamed over it once
  // complete: a failed pull leaves no partial file and keeps an old one. A
  // device folder is copied whole, as the adb program copies it: into an
  // existing local folder under its own name, else as `local_path`.
  [[nodiscard]] AdbResult<void> pull(const std::string& remote_path, const std::string& local_path,
                                     const OpLimits& limits = {}) const override;
  // Streams the file in chunks; memory use does not grow with its size. A
  // local folder is copied whole: into an existing device folder under its
  // own name, else as `remote_path`.
  [[nodiscard]] AdbResult<void> push(const std::string& local_path, const std::string& remote_path,
                                     const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> install(const std::string& apk_path, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> uninstall(const std::string& package, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::optional<std::uint16_t>> forward(const std::string& local_spec,
                                                                const std::string& remote_spec,
                                                                const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<void> reverse(const std::string& remote_spec, const std::string& local_spec,
                                        const OpLimits& limits = {}) const override;
  // Modes "bootloader", "recovery", "sideload", "sideload-auto-reboot" and
  // "fastboot" (exact case); anything else is a normal restart.
  [[nodiscard]] AdbResult<void> reboot(const std::optional<std::string>& mode,
                                       const OpLimits& limits = {}) const override;
  // `address` is "a.b.c.d:port" or "a.b.c.d" (port 5555); host names fail
  // with InvalidAddress.
  [[nodiscard]] AdbResult<std::string> connect(const std::string& address, const OpLimits& limits = {}) const override;
  // Without an address every TCP/IP device is disconnected.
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
  // Runs without the lock.
  [[nodiscard]] AdbResult<void> wait_for_device(const std::string& state, const OpLimits& limits = {}) const override;
  // Mode is the permission bits (as `stat -c %a` shows them).
  [[nodiscard]] AdbResult<FileStat> stat(const std::string& remote_path, const OpLimits& limits = {}) const override;
  [[nodiscard]] AdbResult<std::string> framebuffer(const OpLimits& limits = {}) const override;
  // Each argument is one shell word. Runs without the lock unless the
  // arguments make logcat dump and exit ("-d", "-c", "-g", "-t N").
  [[nodiscard]] AdbResult<std::string> logcat(const std::vector<std::string>& args,
                                              const OpLimits& limits = {}) const override;
  // The shell command's two streams handed to `sinks` as they arrive.
  [[nodiscard]] AdbResult<StreamEnd> shell_stream(const std::string& command, const OutputSinks& sinks,
                                                  const OpLimits& limits = {},
                                                  StreamInput input = StreamInput::None) const override;
  // Hands logcat's output to `sink` as it arrives (follow mode).
  [[nodiscard]] AdbResult<void> logcat_stream(const std::vector<std::string>& args,
                                              const std::function<void(std::string_view)>& sink,
                                              const OpLimits& limits = {}) const override;

  std::optional<std::string> device_id() const override { return device_serial_; }
  std::unique_ptr<AdbBackend> with_device(const std::string& serial) const override;

  // --- the connection layer (none of these takes the lock) ---------------

  // `server_addr`, else the environment's address.
  protocol::SocketAddress effective_server_addr() const;
  // A TCP connection to the server opens within 200 ms (a server that is
  // there but slow to take it is given the full connect time).
  bool is_server_available() const;
  // A server client for the effective address, carrying `adb_path`.
  protocol::ServerClient get_server() const;
  // The bound device (or the only one) through the server; CommandFailed
  // `kServerNotAvailable` when no server answers.
  [[nodiscard]] AdbResult<protocol::Device> get_server_device() const;
  // Through the server when it answers, else the single USB device. Without
  // either, `usb_search_error`; with `adb_path` known, "Failed to detect USB
  // devices: {why}; cannot reach the ADB server at {address}" and the
  // no-devices hint (the embedded-client note, which advises installing
  // adb, is left out).
  [[nodiscard]] AdbResult<protocol::Device> get_device(const OpLimits& limits = {}) const;

 private:
  // The operations without the lock; `execute` and the public operations
  // call these while holding it.
  // A shell stream that ended before its clean end comes back with `cut`
  // set: its output is kept and its status (255) is not the command's own.
  // `limit_ended`, when given, tells whether the caller's own stop or time
  // limit ended that stream.
  [[nodiscard]] AdbResult<CommandOutput> run_execute(const std::vector<std::string>& args,
                                                     const OpLimits& limits) const;
  [[nodiscard]] AdbResult<CommandOutput> run_shell(const std::string& command, std::string_view what,
                                                   const OpLimits& limits, bool* limit_ended = nullptr) const;
  [[nodiscard]] AdbResult<void> run_push(const std::string& local_path, const std::string& remote_path,
                                         const OpLimits& limits) const;
  // A whole folder, as the adb program copies one (see pull/push).
  [[nodiscard]] AdbResult<void> push_folder(protocol::Device& device, const std::string& local_dir,
                                            const std::string& remote_path, const protocol::TransferOptions& options,
                                            const OpLimits& limits) const;
  // A folder pulled whole into `target` or not at all (see pull).
  [[nodiscard]] AdbResult<void> pull_whole_folder(protocol::Device& device, const std::string& remote_dir,
                                                  const std::filesystem::path& target,
                                                  const protocol::TransferOptions& options) const;
  [[nodiscard]] AdbResult<void> pull_folder(protocol::Device& device, const std::string& remote_dir,
                                            const std::filesystem::path& local_dir,
                                            const protocol::TransferOptions& options, int depth = 0) const;
  [[nodiscard]] AdbResult<void> run_reboot(const std::optional<std::string>& mode, const OpLimits& limits) const;
  [[nodiscard]] AdbResult<std::string> run_connect(const std::string& address, const OpLimits& limits) const;
  [[nodiscard]] AdbResult<std::string> run_disconnect(const std::optional<std::string>& address,
                                                      const OpLimits& limits) const;
  [[nodiscard]] AdbResult<void> run_pair(const std::string& address, const std::string& code,
                                         const OpLimits& limits) const;
  [[nodiscard]] AdbResult<void> run_wait(const std::string& state, const char* unknown_prefix,
                                         const OpLimits& limits) const;
  [[nodiscard]] AdbResult<CommandOutput> handle_devices_command(bool long_form, const OpLimits& limits) const;
  [[nodiscard]] AdbResult<CommandOutput> handle_install_command(const std::vector<std::string>& args,
                                                                const OpLimits& limits) const;
  [[nodiscard]] AdbResult<CommandOutput> handle_uninstall_command(const std::vector<std::string>& args,
                                                                  const OpLimits& limits) const;
  void enumerate_usb_devices(std::string& out, bool long_form) const;
  void enumerate_mdns_devices(std::string& out) const;
  // A request's limits; a caller without a token of its own is stopped with
  // the run or request the backend was made for (or, when nothing has taken
  // the run's token yet, by Ctrl-C).
  protocol::CallOptions call_of(const OpLimits& limits) const;
  // The error of a failed request, CommandFailed texts under "{label} failed: ".
  AdbError failure(const protocol::ProtocolError& error, std::string_view label = {}) const;
  // The server does not answer, adb is installed and no USB device is there.
  AdbError server_unreachable_error() const;

  // Owned by this object alone; `with_device` copies get a fresh one.
  mutable std::mutex lock_;
  std::optional<std::string> device_serial_;
  std::optional<std::string> adb_path_;
  std::optional<protocol::SocketAddress> server_addr_;
  LibraryBackendOptions options_;
};

}  // namespace qlix_lib::adb
