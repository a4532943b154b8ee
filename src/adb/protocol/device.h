// The services of one device, over either transport (the host's ADB server
// or a direct connection): shell commands, exec, file status, listing,
// push and pull, package install and removal, reboot, screen capture,
// logcat, and the daemon's TCP/USB mode switches.
//
// A `Device` owns its transport. It is not thread-safe: one call at a time.
// Each call opens the services it needs and closes them before returning.
// Messages never carry the command text of a shell request (it may hold
// typed text or tokens).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/protocol/error.h"
#include "adb/protocol/server.h"
#include "adb/protocol/stream.h"
#include "adb/protocol/sync.h"
#include "adb/protocol/wire.h"

namespace qlix_lib::adb::protocol {

// What a shell command printed.
struct ShellOutput {
  // Standard output. Without the shell protocol (devices lacking the
  // "shell_v2" feature) both streams arrive mixed in here.
  std::string out;
  // Standard error (shell protocol only).
  std::string err;
  // The command's exit status (none for an interactive shell without the
  // shell protocol). Never judged here.
  std::optional<int> exit_code;
};

// A shell request that failed, with the output that arrived before the
// failure. `error` is `Interrupted` when the stream ended before its clean
// end (no exit status, connection cut), or whatever stopped it earlier
// (no device, refused, stopped, timed out, over the output limit).
struct ShellError {
  ProtocolError error;
  ShellOutput partial;
  std::string message() const { return error.message(); }
};

template <typename T>
using ShellResult = tl::expected<T, ShellError>;

struct ShellSinks {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

struct CollectOptions {
  CallOptions call;
  // Bytes kept of stdout and stderr together; the rest is read and dropped
  // and the call fails with `OutputTooLarge` (the kept part as `partial`).
  size_t max_output = size_t{256} << 20;
};

struct TransferOptions {
  CallOptions call;
  ProgressFn progress;
};

// Reboot targets; `reboot_service` gives the service name for each.
enum class RebootKind { System, Bootloader, Recovery, Sideload, SideloadAutoReboot, Fastboot };
// "reboot:", "reboot:bootloader", "reboot:recovery", "reboot:sideload",
// "reboot:sideload-auto-reboot", "reboot:fastboot".
std::string reboot_service(RebootKind kind);

class Device {
 public:
  explicit Device(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
  // A device reached through the server.
  static Device via_server(ServerClient server, DeviceSelector selector);

  Transport& transport() { return *transport_; }

  // The device's features (asked once, then kept for this object).
  [[nodiscard]] Result<FeatureSet> features(const CallOptions& call = {});

  // Runs `command` in the device shell, handing output to `sinks` as it
  // arrives. With the shell protocol ("shell_v2") the result is the exit
  // status, and a stream that ends without one is `Interrupted`. Without it
  // the command's end is marked in its output (adb/shell_end.h), the mark
  // taken off and its status the result, and a stream that ends without the
  // mark is `Interrupted` too; an interactive shell (empty `command`) has
  // no mark, and its result is none.
  // A connection that breaks mid-way is `Interrupted` too.
  //
  // The command's standard input is closed at once, or, with `input` (a
  // readable descriptor, not owned), carries its bytes as they can be read,
  // a packet at a time (memory stays bounded whatever its size), and is
  // closed at its end. Without the shell protocol the bytes go as they are
  // and the command sees no end of its input. The command may end before
  // its input does: the rest is not read. A descriptor that cannot be read
  // ends the input as its end does.
  [[nodiscard]] Result<std::optional<int>> shell_stream(std::string_view command, const ShellSinks& sinks,
                                                        const CallOptions& call = {}, int input = -1);
  // `shell_stream` collecting the output.
  [[nodiscard]] ShellResult<ShellOutput> shell(std::string_view command, const CollectOptions& options = {});
  // "exec:COMMAND": raw standard output, no shell protocol; ends with the
  // stream.
  [[nodiscard]] Result<void> exec_stream(std::string_view command, const std::function<void(std::string_view)>& sink,
                                         const CallOptions& call = {});
  // `exec_stream` collecting the output into `out`.
  [[nodiscard]] ShellResult<ShellOutput> exec(std::string_view command, const CollectOptions& options = {});
  // "logcat" followed by each argument written as one shell word.
  [[nodiscard]] ShellResult<ShellOutput> logcat(const std::vector<std::string>& args,
                                                const CollectOptions& options = {});
  // The screen as a PNG image (exec:screencap -p). Output that is not a
  // whole PNG file (no signature, no end chunk) is `Protocol`.
  [[nodiscard]] Result<std::string> screencap_png(const CollectOptions& options = {});

  [[nodiscard]] Result<RemoteStat> stat(std::string_view path, const CallOptions& call = {});
  // Like `stat`, but a missing path is none: any error is a failure to tell.
  [[nodiscard]] Result<std::optional<RemoteStat>> stat_if_exists(std::string_view path, const CallOptions& call = {});
  [[nodiscard]] Result<std::vector<RemoteEntry>> list(std::string_view path, const CallOptions& call = {});

  // Pushes a local file. When `remote` is an existing directory the file
  // goes inside it under its own name. The remote file gets the local
  // file's permissions and modification time. Streams in 64 KiB chunks.
  [[nodiscard]] Result<void> push_file(const std::filesystem::path& local, std::string_view remote,
                                       const TransferOptions& options = {});
  // Pushes what `source` yields to exactly `remote`.
  [[nodiscard]] Result<void> push(const SourceFn& source, std::string_view remote, std::uint32_t mode,
                                  std::int64_t mtime, std::optional<std::uint64_t> total,
                                  const TransferOptions& options = {});
  // Pulls a remote file into `local` (inside it, under the remote name,
  // when `local` is an existing directory). The data goes to a temporary
  // file beside the destination, which replaces the destination only once
  // the whole file has arrived: a failed pull leaves no partial file and an
  // existing destination untouched. A new file gets the usual permissions
  // (0666 less the umask); a replaced one keeps its own.
  [[nodiscard]] Result<void> pull_file(std::string_view remote, const std::filesystem::path& local,
                                       const TransferOptions& options = {});
  // Streams a remote file into `sink`.
  [[nodiscard]] Result<void> pull(std::string_view remote, const SinkFn& sink, const TransferOptions& options = {});

  // Installs a local package file: pushes it to NAME in a scratch folder of
  // its own (scratch.h), runs `pm install` with `options` (each one shell
  // word) and the copy's path, and always removes that folder. Returns the
  // package manager's answer; an answer without its own "Success" line, with
  // a "Failure" line or with a failing status is `Failed` with it. A path
  // that is no regular file is refused before anything reaches the device.
  [[nodiscard]] Result<std::string> install(const std::filesystem::path& apk,
                                            const std::vector<std::string>& options = {},
                                            const TransferOptions& transfer = {});
  // `pm uninstall [-k] PACKAGE`; its answer, `Failed` as for `install`.
  [[nodiscard]] Result<std::string> uninstall(std::string_view package, bool keep_data = false,
                                              const CallOptions& call = {});

  // Asks the device to reboot. The device drops its connection while
  // answering, so only a refused request is an error.
  [[nodiscard]] Result<void> reboot(RebootKind kind, const CallOptions& call = {});
  // Restarts the daemon listening on TCP `port`; the daemon's answer
  // ("restarting in TCP mode port: 5555").
  [[nodiscard]] Result<std::string> tcpip(std::uint16_t port, const CallOptions& call = {});
  // Restarts the daemon in USB mode; its answer.
  [[nodiscard]] Result<std::string> usb(const CallOptions& call = {});

 private:
  [[nodiscard]] Result<std::string> read_all(std::string_view service, const Deadline& deadline);
  [[nodiscard]] ShellResult<ShellOutput> collect(bool exec, std::string_view command, const CollectOptions& options);

  std::unique_ptr<Transport> transport_;
  std::optional<FeatureSet> features_;
};

}  // namespace qlix_lib::adb::protocol
