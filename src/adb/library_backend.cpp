#include "adb/library_backend.h"

#include "adb/runner.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <filesystem>
#include <system_error>

#include "adb/protocol/auth.h"
#include "adb/protocol/scratch.h"
#include "adb/protocol/usb.h"
#include "config/paths.h"
#include "utils/exit_cleanup.h"
#include "utils/leftovers.h"
#include "utils/log.h"
#include "utils/platform.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace qlix_lib::adb {

namespace {

namespace fs = std::filesystem;
using protocol::ProtocolError;
using K = protocol::ProtocolError::Kind;
using utils::lossy_utf8;
using utils::shell_quote;

// The status `execute` reports for a shell stream that did not end cleanly
// (what the adb executable exits with when it loses the device).
constexpr int kInterruptedStatus = 255;

std::shared_ptr<spdlog::logger> logger() { return log::logger("adb"); }

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string join(const std::vector<std::string>& items, size_t from) {
  std::string out;
  for (size_t i = from; i < items.size(); ++i) {
    if (i > from) out += ' ';
    out += items[i];
  }
  return out;
}

// "a.b.c.d:port", else "a.b.c.d" with port 5555.
Expected<protocol::SocketAddress, AdbError> read_address(const std::string& text) {
  if (auto a = protocol::parse_socket_address(text)) return *a;
  if (auto a = protocol::parse_socket_address(text + ":5555")) return *a;
  return unexpected(AdbError::invalid_address("invalid IPv4 socket address syntax"));
}

std::optional<protocol::WaitState> wait_state_of(const std::string& state) {
  const std::string word = lower(state);
  if (word == "device") return protocol::WaitState::Device;
  if (word == "recovery") return protocol::WaitState::Recovery;
  if (word == "sideload") return protocol::WaitState::Sideload;
  if (word == "bootloader") return protocol::WaitState::Bootloader;
  return std::nullopt;
}

protocol::RebootKind reboot_kind(const std::optional<std::string>& mode) {
  using R = protocol::RebootKind;
  if (!mode) return R::System;
  if (*mode == "bootloader") return R::Bootloader;
  if (*mode == "recovery") return R::Recovery;
  if (*mode == "sideload") return R::Sideload;
  if (*mode == "sideload-auto-reboot") return R::SideloadAutoReboot;
  if (*mode == "fastboot") return R::Fastboot;
  return R::System;
}

// True when these logcat arguments make it print what it has and exit.
bool logcat_ends_by_itself(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-d" || a == "-c" || a == "-g" || a == "--clear" || a == "--dump") return true;
    if (a.starts_with("-t") || a.starts_with("--tail")) return true;
  }
  return false;
}

std::string logcat_command(const std::vector<std::string>& args) {
  std::string command = "logcat";
  for (const std::string& a : args) command += " " + shell_quote(a);
  return command;
}

protocol::DeviceSelector selector_of(const std::optional<std::string>& serial) {
  return serial ? protocol::DeviceSelector::serial(*serial) : protocol::DeviceSelector::any();
}

// The key pair of direct USB connections, or none when it cannot be had
// (a device that asks then reports itself unauthorized).
std::optional<protocol::AdbKey> usb_key() {
  auto dir = config::config_dir();
  if (!dir) return std::nullopt;
  auto key = protocol::AdbKey::load_or_create(*dir / "adb");
  if (!key) {
    logger()->warn("Cannot use the ADB key pair: {}", key.error().message());
    return std::nullopt;
  }
  return std::move(*key);
}

// The host end of a reverse forward, checked before the device is asked, as
// the adb program checks it: a device told to reach a port that cannot exist
// would otherwise be reported set up.
std::optional<AdbError> bad_reverse_target(std::string_view local) {
  constexpr std::string_view kTcp = "tcp:";
  if (local.substr(0, kTcp.size()) != kTcp || protocol::parse_port(local.substr(kTcp.size()))) return std::nullopt;
  return AdbError::command_failed("Invalid destination port: '" + std::string(local.substr(kTcp.size())) + "'");
}

}  // namespace

AdbError convert_error(const ProtocolError& error, const std::optional<std::string>& serial) {
  const std::string message = error.message();
  switch (error.kind()) {
    case K::DeviceNotFound: {
      // The server names the device it did not find ("device 'X' not found").
      std::string named = error.detail();
      if (named.size() >= 2 && named.front() == '\'' && named.back() == '\'') named = named.substr(1, named.size() - 2);
      return AdbError::device_not_found(!named.empty() ? named : serial.value_or(message));
    }
    case K::NoDevice: return AdbError::no_devices();
    case K::MultipleDevices: return AdbError::multiple_devices();
    case K::Unauthorized: return AdbError::unauthorized();
    case K::Offline: return AdbError::offline();
    case K::TimedOut: return AdbError::io_error(IoError(std::make_error_code(std::errc::timed_out), message));
    case K::Stopped: return AdbError::io_error(IoError(std::make_error_code(std::errc::operation_canceled), message));
    case K::LocalIo:
      return AdbError::io_error(
          IoError(error.io() ? error.io()->code() : std::make_error_code(std::errc::io_error), message));
    default: break;
  }
  // A refusal that says what state the device is in says so first; words
  // that only mention one (a device's answer naming a path or a package
  // such as "/sdcard/offline/x") are the device's words, not its state.
  const std::string text = lower(message);
  auto opens = [&](std::string_view phrase) { return text.rfind(phrase, 0) == 0; };
  if (opens("device not found") || opens("could not find device")) return AdbError::device_not_found(message);
  if (opens("more than one device") || opens("too many devices")) return AdbError::multiple_devices();
  if (opens("device unauthorized") || opens("unauthorized")) return AdbError::unauthorized();
  if (opens("device offline") || opens("offline")) return AdbError::offline();
  return AdbError::command_failed(message);
}

AdbError usb_search_error(const ProtocolError& error) {
  const std::string first = error.kind() == K::UsbUnavailable
                                ? std::string("USB subsystem unavailable (libusb failed to initialize).")
                                : "Failed to detect USB devices: " + error.message();
  return AdbError::command_failed(first + "\n\n" + std::string(kNoDevicesHint) + "\n\n" +
                                  std::string(kEmbeddedClientNote));
}

AdbResult<std::string> usb_device_serial(const protocol::ShellResult<protocol::ShellOutput>& read) {
  const std::string what = "Could not read the serial of the USB device: ";
  if (!read) {
    DeviceRun arrived;
    arrived.stdout_data = read.error().partial.out;
    arrived.stderr_data = read.error().partial.err;
    arrived.cut = read.error().error.kind() == K::Interrupted;
    const std::string said = arrived.cut ? arrived.words() : read.error().message();
    return unexpected(AdbError::command_failed(what + said));
  }
  if (read->exit_code.value_or(0) != 0) {
    DeviceRun failed;
    failed.status = *read->exit_code;
    failed.stdout_data = read->out;
    failed.stderr_data = read->err;
    return unexpected(AdbError::command_failed(what + failed.words()));
  }
  return std::string(utils::trim(lossy_utf8(read->out)));
}

LibraryBackend::LibraryBackend(std::optional<std::string> adb_path, std::optional<std::string> device_serial,
                               std::optional<protocol::SocketAddress> server_addr, LibraryBackendOptions options)
    : device_serial_(std::move(device_serial)),
      adb_path_(std::move(adb_path)),
      server_addr_(server_addr),
      options_(std::move(options)) {}

std::string LibraryBackend::debug() const {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? "Some(" + debug_quote(*v) + ")" : std::string("None");
  };
  return "LibraryBackend { device_serial: " + opt(device_serial_) +
         ", server_addr: " + (server_addr_ ? "Some(" + server_addr_->to_string() + ")" : std::string("None")) +
         ", adb_path: " + opt(adb_path_) + ", .. }";
}

std::unique_ptr<AdbBackend> LibraryBackend::with_device(const std::string& serial) const {
  return std::make_unique<LibraryBackend>(adb_path_, serial, server_addr_, options_);
}

protocol::CallOptions LibraryBackend::call_of(const OpLimits& limits) const {
  if (limits.stop.stop_possible()) return protocol::CallOptions{limits.stop, limits.timeout};
  protocol::CallOptions call;
  call.stop = options_.stop.poll_token(&call.until_interrupted);
  call.timeout = limits.timeout;
  return call;
}

AdbError LibraryBackend::failure(const ProtocolError& error, std::string_view label) const {
  AdbError converted = convert_error(error, device_serial_);
  // The server cannot route a request for a serial it does not know the
  // shape of ("R3CN ", "host:port:x") and says only "unknown host service".
  if (device_serial_ && converted.kind() == AdbError::Kind::CommandFailed &&
      lower(converted.text()).find("unknown host service") != std::string::npos) {
    protocol::CallOptions brief;
    brief.timeout = std::chrono::seconds(5);
    auto devices = get_server().devices(false, brief);
    const bool listed = devices && std::any_of(devices->begin(), devices->end(), [&](const protocol::DeviceInfo& d) {
                          return d.serial == *device_serial_;
                        });
    if (devices && !listed) return AdbError::device_not_found(*device_serial_);
  }
  if (!label.empty() && converted.kind() == AdbError::Kind::CommandFailed) {
    return AdbError::command_failed(std::string(label) + " failed: " + converted.text());
  }
  return converted;
}

// --- connection layer ----------------------------------------------------------------

protocol::SocketAddress LibraryBackend::effective_server_addr() const {
  return server_addr_ ? *server_addr_ : protocol::server_address_from_env();
}

bool LibraryBackend::is_server_available() const { return get_server().is_available(std::chrono::milliseconds(200)); }

protocol::ServerClient LibraryBackend::get_server() const {
  protocol::ServerOptions options;
  options.adb_path = adb_path_;
  return protocol::ServerClient(effective_server_addr(), std::move(options));
}

AdbResult<protocol::Device> LibraryBackend::get_server_device() const {
  if (!is_server_available()) return unexpected(AdbError::command_failed(std::string(kServerNotAvailable)));
  return protocol::Device::via_server(get_server(), selector_of(device_serial_));
}

AdbResult<protocol::Device> LibraryBackend::get_device(const OpLimits& limits) const {
  if (is_server_available()) return protocol::Device::via_server(get_server(), selector_of(device_serial_));
  logger()->debug("ADB server not available, attempting direct USB connection");
  if (adb_path_) {
    logger()->info("Using embedded ADB client library (with ADB binary at: {})", *adb_path_);
  } else {
    logger()->info("Using embedded ADB client library (no external ADB binary found)");
  }
  // The key pair is read (or made) only once there is a device to show it to.
  auto found = protocol::list_usb_devices();
  if (!found || found->empty()) {
    const ProtocolError why = found ? ProtocolError(K::NoDevice, "no ADB device found on USB") : found.error();
    if (!adb_path_) return unexpected(usb_search_error(why));
    // With adb installed, the server not answering is a cause to name too,
    // and the note on running without adb does not apply.
    const ProtocolError server(K::ServerUnavailable, effective_server_addr().to_string());
    return unexpected(AdbError::command_failed("Failed to detect USB devices: " + why.message() + "; " +
                                               server.message() + "\n\n" + std::string(kNoDevicesHint)));
  }
  const std::optional<protocol::AdbKey> key = usb_key();
  auto conn = protocol::connect_usb(std::nullopt, key ? &*key : nullptr, {}, call_of(limits));
  if (!conn) return unexpected(usb_search_error(conn.error()));
  protocol::Device device(std::move(*conn));
  if (device_serial_) {
    auto reported = usb_device_serial(device.shell("getprop ro.serialno", {call_of(limits)}));
    if (!reported) return unexpected(std::move(reported.error()));
    if (*reported != *device_serial_) return unexpected(AdbError::device_not_found(*device_serial_));
  }
  return device;
}

AdbError LibraryBackend::server_unreachable_error() const {
  return AdbError::command_failed("Cannot reach the ADB server at " + effective_server_addr().to_string() +
                                  " (is it running? `" + *adb_path_ +
                                  " start-server` starts it), and no device "
                                  "was found on USB");
}

void LibraryBackend::enumerate_usb_devices(std::string& out, bool long_form) const {
  auto list = protocol::list_usb_devices();
  if (!list) {
    if (list.error().kind() == K::UsbUnavailable) {
      logger()->debug("USB subsystem unavailable (libusb failed to initialize)");
    } else {
      logger()->debug("USB device search error: {}", list.error().message());
    }
    return;
  }
  if (list->empty()) {
    logger()->debug("No USB devices found");
    return;
  }
  const std::optional<protocol::AdbKey> key = usb_key();
  for (const protocol::UsbDeviceInfo& info : *list) {
    auto conn = protocol::connect_usb(info, key ? &*key : nullptr);
    if (!conn) {
      logger()->debug("Failed to connect to USB device: {}", conn.error().message());
      continue;
    }
    protocol::Device device(std::move(*conn));
    auto prop = [&](const char* name) -> std::optional<std::string> {
      auto r = device.shell(std::string("getprop ") + name);
      if (!r) return std::nullopt;
      return std::string(utils::trim(lossy_utf8(r->out)));
    };
    const std::optional<std::string> serial = prop("ro.serialno");
    if (!serial || serial->empty()) continue;
    if (!long_form) {
      out += *serial + "\tdevice\n";
      continue;
    }
    const std::string model = prop("ro.product.model").value_or("unknown");
    const std::string name = prop("ro.product.name").value_or("unknown");
    const std::string dev = prop("ro.product.device").value_or("unknown");
    out += *serial + "\tdevice product:" + name + " model:" + model + " device:" + dev + " transport_id:0\n";
  }
}

void LibraryBackend::enumerate_mdns_devices(std::string& out) const {
  auto browser = protocol::MdnsBrowser::create(options_.mdns);
  if (!browser) {
    logger()->debug("Failed to create mDNS discovery service");
    return;
  }
  if (!browser->start()) {
    logger()->debug("Failed to start mDNS discovery");
    browser->shutdown();
    return;
  }
  const auto until = std::chrono::steady_clock::now() + options_.mdns.window;
  while (std::chrono::steady_clock::now() < until) {
    auto next = browser->next(options_.mdns.wait_step);
    if (!next) break;
    if (!*next) continue;
    for (const std::string& address : (*next)->addresses) out += address + "\tdevice\n";
  }
  browser->shutdown();
}

// --- shell-type requests --------------------------------------------------------------

AdbResult<CommandOutput> LibraryBackend::run_shell(const std::string& command, std::string_view what,
                                                   const OpLimits& limits, bool* limit_ended) const {
  if (limit_ended) *limit_ended = false;
  auto device = get_device(limits);
  if (!device) return unexpected(std::move(device.error()));
  protocol::CollectOptions options;
  options.call = call_of(limits);
  auto r = device->shell(command, options);
  CommandOutput out;
  if (r) {
    out.status = r->exit_code.value_or(0);
    out.stdout_data = std::move(r->out);
    out.stderr_data = std::move(r->err);
    return out;
  }
  protocol::ShellError& e = r.error();
  // A stream that ended before its exit status ran the command, whether or
  // not anything arrived (a command may end the daemon that serves it); any
  // other failure with nothing said is the error of reaching the device.
  if (e.partial.out.empty() && e.partial.err.empty() && e.error.kind() != K::Interrupted) {
    return unexpected(failure(e.error));
  }
  // The output that arrived is kept for the pass-through commands; the
  // status and the line on standard error say that it may be cut.
  logger()->debug("{} ended with partial output: {}", what, e.error.message());
  out.status = kInterruptedStatus;
  out.stdout_data = std::move(e.partial.out);
  out.stderr_data = std::move(e.partial.err);
  out.stderr_data += "qlix: the device output may be incomplete: " + e.error.message() + "\n";
  out.cut = true;
  if (limit_ended) *limit_ended = e.error.kind() == K::TimedOut || e.error.kind() == K::Stopped;
  return out;
}

AdbResult<std::string> LibraryBackend::shell(const std::string& command, const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  auto out = run_shell(command, "shell_command", limits);
  if (!out) return unexpected(std::move(out.error()));
  // A stream cut short has no status of its own: what arrived is never a
  // reading, so it fails like a failed command ("the device output may be
  // incomplete").
  if (!out->success()) return unexpected(AdbError::command_failed(out->words()));
  return lossy_utf8(out->stdout_data);
}

AdbResult<std::string> LibraryBackend::logcat(const std::vector<std::string>& args, const OpLimits& limits) const {
  std::unique_lock hold(lock_, std::defer_lock);
  if (logcat_ends_by_itself(args)) hold.lock();
  bool limit_ended = false;
  auto out = run_shell(logcat_command(args), "logcat shell_command", limits, &limit_ended);
  if (!out) return unexpected(std::move(out.error()));
  // A log read until the caller's limit ended it is what was asked for; one
  // whose stream broke is not.
  if (out->cut && limit_ended) return lossy_utf8(out->stdout_data);
  if (!out->success()) {
    return unexpected(AdbError::command_failed(out->words()));
  }
  return lossy_utf8(out->stdout_data);
}

AdbResult<StreamEnd> LibraryBackend::shell_stream(const std::string& command, const OutputSinks& sinks,
                                                  const OpLimits& limits, StreamInput input) const {
  std::lock_guard hold(lock_);
  auto device = get_device(limits);
  if (!device) return unexpected(std::move(device.error()));
  bool arrived = false;
  protocol::ShellSinks pass;
  pass.out = [&](std::string_view chunk) {
    arrived = true;
    if (sinks.out) sinks.out(chunk);
  };
  pass.err = [&](std::string_view chunk) {
    arrived = true;
    if (sinks.err) sinks.err(chunk);
  };
  auto status = device->shell_stream(command, pass, call_of(limits), input == StreamInput::OurStdin ? 0 : -1);
  if (status) return StreamEnd{status->value_or(0), false};
  const ProtocolError& e = status.error();
  // The caller's own stop or time limit, or a shell that never ran: the
  // error itself. A stream that was cut once it ran (whether or not output
  // had arrived) ends as the adb program's road ends it: the note, and 255.
  if (e.kind() == K::Stopped || e.kind() == K::TimedOut) return unexpected(failure(e));
  if (!arrived && e.kind() != K::Interrupted) return unexpected(failure(e));
  logger()->debug("shell_command ended with partial output: {}", e.message());
  if (sinks.err) sinks.err("qlix: the device output may be incomplete: " + e.message() + "\n");
  return StreamEnd{kInterruptedStatus, true};
}

AdbResult<void> LibraryBackend::logcat_stream(const std::vector<std::string>& args,
                                              const std::function<void(std::string_view)>& sink,
                                              const OpLimits& limits) const {
  std::unique_lock hold(lock_, std::defer_lock);
  if (logcat_ends_by_itself(args)) hold.lock();
  auto device = get_device(limits);
  if (!device) return unexpected(std::move(device.error()));
  // Standard error only says why logcat ended; a little of it is enough.
  constexpr size_t kKeptStderr = size_t{64} << 10;
  std::string err;
  protocol::ShellSinks sinks;
  sinks.out = [&](std::string_view chunk) { sink(chunk); };
  sinks.err = [&](std::string_view chunk) {
    err.append(chunk.substr(0, kKeptStderr - std::min(kKeptStderr, err.size())));
  };
  auto status = device->shell_stream(logcat_command(args), sinks, call_of(limits));
  if (!status && status.error().kind() == K::Interrupted) {
    // What arrived went to the sink already; the end is unknown.
    return unexpected(AdbError::command_failed(lossy_utf8(err) + "qlix: the device output may be incomplete: " +
                                               status.error().message()));
  }
  if (!status) return unexpected(failure(status.error(), "logcat"));
  if (*status && **status != 0) {
    DeviceRun ended;  // a logcat that fails without a word names its status
    ended.status = **status;
    ended.stderr_data = std::move(err);
    return unexpected(AdbError::command_failed(ended.words()));
  }
  return {};
}

AdbResult<std::string> LibraryBackend::getprop(const std::string& name, const OpLimits& limits) const {
  auto out = shell("getprop " + shell_quote(name), limits);
  if (!out) return out;
  return std::string(utils::trim(*out));
}

AdbResult<void> LibraryBackend::setprop(const std::string& name, const std::string& value,
                                        const OpLimits& limits) const {
  // A property the device refuses to set makes setprop exit non-zero.
  auto out = shell_checked(*this, "setprop " + shell_quote(name) + " " + shell_quote(value), limits);
  if (!out) return unexpected(std::move(out.error()));
  return {};
}

// --- files and packages ---------------------------------------------------------------

namespace {

// A device path and a name below it.
std::string remote_child(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  return out + std::string(name);
}

// The last name of a device path ("/sdcard/Download/" gives "Download").
std::string remote_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The last name of a local folder, also when written with a trailing "/".
fs::path local_name(const fs::path& folder) {
  fs::path name = folder.filename();
  if (name.empty() || name == ".") name = folder.parent_path().filename();
  return name;
}

// A name from a device listing that stays inside its folder.
bool plain_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

AdbResult<void> LibraryBackend::pull(const std::string& remote_path, const std::string& local_path,
                                     const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  auto device = get_device(limits);
  if (!device) return unexpected(std::move(device.error()));
  protocol::TransferOptions options;
  options.call = call_of(limits);
  auto r = device->pull_file(remote_path, local_path, options);
  if (r) return {};
  // A folder (refused by the file pull) is copied with everything in it,
  // as the adb program does: into an existing local folder under its own
  // name, else as the named folder.
  if (r.error().kind() == K::Failed) {
    if (auto st = device->stat(remote_path, options.call); st && st->is_directory()) {
      std::error_code ec;
      const fs::path target =
          fs::is_directory(local_path, ec) ? fs::path(local_path) / remote_name(remote_path) : fs::path(local_path);
      return pull_whole_folder(*device, remote_path, target, options);
    }
  }
  return unexpected(failure(r.error(), "pull"));
}

AdbResult<void> LibraryBackend::pull_whole_folder(protocol::Device& device, const std::string& remote_dir,
                                                  const fs::path& target,
                                                  const protocol::TransferOptions& options) const {
  // Into a folder that is already there the copy merges, as with the adb
  // program. Otherwise it goes into a private folder beside the target and
  // is renamed into place once whole, so a pull that fails or is
  // interrupted half-way leaves nothing (which a second try would take for
  // a folder to copy into).
  std::error_code ec;
  if (fs::is_directory(target, ec)) return pull_folder(device, remote_dir, target, options);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // The folders above the target are made as a copy into a new path makes
  // them; only the target itself waits for the whole copy.
  fs::create_directories(folder, ec);
  if (ec) {
    return unexpected(
        AdbError::command_failed("pull failed: cannot create " + folder.string() + ": " + ec.message()));
  }
  auto staging = utils::make_pull_staging(folder);
  if (!staging) return unexpected(AdbError::io_error(std::move(staging.error())));
  const fs::path partial = (*staging)->path() / "pull";
  if (auto pulled = pull_folder(device, remote_dir, partial, options); !pulled) return pulled;
  if (fs::rename(partial, target, ec); ec) {
    return unexpected(AdbError::command_failed("pull failed: cannot move the pulled folder to " + target.string() +
                                               ": " + ec.message()));
  }
  return {};
}

AdbResult<void> LibraryBackend::pull_folder(protocol::Device& device, const std::string& remote_dir,
                                            const fs::path& local_dir, const protocol::TransferOptions& options,
                                            int depth) const {
  // Deeper than any real folder tree: a device that lists without end.
  constexpr int kMaxDepth = 64;
  if (depth > kMaxDepth) {
    return unexpected(AdbError::command_failed("pull failed: " + remote_dir + ": folders nested too deeply"));
  }
  std::error_code ec;
  fs::create_directories(local_dir, ec);
  if (ec) {
    return unexpected(
        AdbError::command_failed("pull failed: cannot create " + local_dir.string() + ": " + ec.message()));
  }
  auto entries = device.list(remote_dir, options.call);
  if (!entries) return unexpected(failure(entries.error(), "pull"));
  for (const protocol::RemoteEntry& e : *entries) {
    if (!plain_entry_name(e.name)) continue;  // ".", "..", or a name that would leave the folder
    const std::string remote = remote_child(remote_dir, e.name);
    const fs::path local = local_dir / e.name;
    if (e.stat.is_directory()) {
      if (auto r = pull_folder(device, remote, local, options, depth + 1); !r) return r;
      continue;
    }
    // A link is copied as what it names when that is a file. One whose
    // target the device could not read (its own error answer) is skipped
    // as a special file is, as with the adb program; a request that got no
    // answer says nothing about it and fails the pull.
    bool regular = e.stat.is_regular();
    if (!regular) {
      auto target = device.stat_if_exists(remote, options.call);
      if (!target && target.error().kind() != K::Failed) return unexpected(failure(target.error(), "pull"));
      regular = target && *target && (*target)->is_regular();
    }
    if (!regular) {
      logger()->warn("skipping special file '{}'", remote);
      continue;
    }
    if (auto r = device.pull_file(remote, local, options); !r) return unexpected(failure(r.error(), "pull"));
  }
  return {};
}

AdbResult<void> LibraryBackend::run_push(const std::string& local_path, const std::string& remote_path,
                                         const OpLimits& limits) const {
  auto device = get_device(limits);
  if (!device) return unexpected(std::move(device.error()));
  protocol::TransferOptions options;
  options.call = call_of(limits);
  std::error_code ec;
  if (fs::is_directory(local_path, ec)) return push_folder(*device, local_path, remote_path, options, limits);
  auto r = device->push_file(local_path, remote_path, options);
  if (!r) return unexpected(failure(r.error(), "push"));
  return {};
}

AdbResult<void> LibraryBackend::push_folder(protocol::Device& device, const std::string& local_dir,
                                            const std::string& remote_path, const protocol::TransferOptions& options,
                                            const OpLimits& limits) const {
  // As the adb program: a device or FIFO inside is refused, not skipped.
  if (const auto special = utils::platform::find_special_file(local_dir)) {
    return unexpected(AdbError::command_failed("push failed: " + special->string() + " is not a regular file"));
  }
  // Into an existing device folder under its own name, else as the named
  // folder. A destination whose status could not be read may be either:
  // nothing is sent.
  std::string target = remote_path;
  auto st = device.stat_if_exists(remote_path, options.call);
  if (!st) return unexpected(failure(st.error(), "push"));
  if (*st && (*st)->is_directory()) target = remote_child(remote_path, local_name(local_dir).string());
  std::vector<std::pair<fs::path, std::string>> files;
  // The folders that hold files (an empty one is not copied, as with the
  // adb program), made before the files go in.
  std::set<std::string> folders{target};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(local_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const fs::path rel = it->path().lexically_relative(local_dir);
    if (rel.has_parent_path()) folders.insert(remote_child(target, rel.parent_path().generic_string()));
    files.emplace_back(it->path(), remote_child(target, rel.generic_string()));
  }
  if (ec) return unexpected(AdbError::command_failed("push failed: cannot read " + local_dir + ": " + ec.message()));
  std::string mkdir = "mkdir -p";
  for (const std::string& f : folders) mkdir += " " + shell_quote(f);
  auto made = run_shell(mkdir, "push", limits);
  if (!made) return unexpected(std::move(made.error()));
  if (!made->success()) return unexpected(AdbError::command_failed("push failed: " + made->words()));
  for (const auto& [local, remote] : files) {
    if (auto r = device.push_file(local, remote, options); !r) return unexpected(failure(r.error(), "push"));
  }
  return {};
}

AdbResult<void> LibraryBackend::push(const std::string& local_path, const std::string& remote_path,
                                     const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  return run_push(local_path, remote_path, limits);
}

AdbResult<void> LibraryBackend::install(const std::string& apk_path, const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  auto device = get_device(limits);
  if (!device) return unexpected(std::move(device.error()));
  protocol::TransferOptions options;
  options.call = call_of(limits);
  auto r = device->install(apk_path, {}, options);
  if (!r) return unexpected(failure(r.error(), "install"));
  return {};
}

AdbResult<void> LibraryBackend::uninstall(const std::string& package, const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  auto device = get_device(limits);
  if (!device) return unexpected(std::move(device.error()));
  auto r = device->uninstall(package, false, call_of(limits));
  if (!r) return unexpected(failure(r.error(), "uninstall"));
  return {};
}

AdbResult<FileStat> LibraryBackend::stat(const std::string& remote_path, const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  auto device = get_device(limits);
  if (!device) return unexpected(std::move(device.error()));
  auto r = device->stat(remote_path, call_of(limits));
  if (!r) return unexpected(failure(r.error()));
  FileStat st;
  st.mode = r->mode & 07777;
  st.size = r->size;
  st.mtime = r->mtime < 0 ? 0 : static_cast<std::uint64_t>(r->mtime);
  return st;
}

AdbResult<std::string> LibraryBackend::framebuffer(const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  auto device = get_device(limits);
  if (!device) return unexpected(std::move(device.error()));
  protocol::CollectOptions options;
  options.call = call_of(limits);
  auto r = device->screencap_png(options);
  if (!r) return unexpected(failure(r.error(), "screencap"));
  return std::move(*r);
}

AdbResult<void> LibraryBackend::run_reboot(const std::optional<std::string>& mode, const OpLimits& limits) const {
  auto device = get_device(limits);
  if (!device) return unexpected(std::move(device.error()));
  auto r = device->reboot(reboot_kind(mode), call_of(limits));
  if (!r) return unexpected(failure(r.error(), "reboot"));
  return {};
}

AdbResult<void> LibraryBackend::reboot(const std::optional<std::string>& mode, const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  return run_reboot(mode, limits);
}

// --- server requests -------------------------------------------------------------------

AdbResult<std::optional<std::uint16_t>> LibraryBackend::forward(const std::string& local_spec,
                                                                const std::string& remote_spec,
                                                                const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  if (!is_server_available()) return unexpected(AdbError::command_failed(std::string(kServerNotAvailable)));
  auto r = get_server().forward(selector_of(device_serial_), local_spec, remote_spec, call_of(limits));
  if (!r) return unexpected(failure(r.error(), "forward"));
  if (local_spec == "tcp:0" && !*r) {
    return unexpected(AdbError::command_failed("forward: the ADB server did not say which port it took"));
  }
  return *r;
}

AdbResult<void> LibraryBackend::reverse(const std::string& remote_spec, const std::string& local_spec,
                                        const OpLimits& limits) const {
  if (auto bad = bad_reverse_target(local_spec)) return unexpected(std::move(*bad));
  std::lock_guard hold(lock_);
  if (!is_server_available()) return unexpected(AdbError::command_failed(std::string(kServerNotAvailable)));
  auto r = get_server().reverse(selector_of(device_serial_), remote_spec, local_spec, call_of(limits));
  if (!r) return unexpected(failure(r.error(), "reverse"));
  return {};
}

AdbResult<void> LibraryBackend::forward_remove_all(const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  if (!is_server_available()) return unexpected(AdbError::command_failed(std::string(kServerNotAvailable)));
  auto r = get_server().kill_forward_all(selector_of(device_serial_), call_of(limits));
  if (!r) return unexpected(failure(r.error(), "forward --remove-all"));
  return {};
}

AdbResult<void> LibraryBackend::reverse_remove_all(const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  if (!is_server_available()) return unexpected(AdbError::command_failed(std::string(kServerNotAvailable)));
  auto r = get_server().kill_reverse_all(selector_of(device_serial_), call_of(limits));
  if (!r) return unexpected(failure(r.error(), "reverse --remove-all"));
  return {};
}

AdbResult<void> LibraryBackend::tcpip(std::uint16_t port, const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  auto device = get_server_device();
  if (!device) return unexpected(std::move(device.error()));
  auto r = device->tcpip(port, call_of(limits));
  if (!r) return unexpected(failure(r.error(), "tcpip"));
  return {};
}

AdbResult<void> LibraryBackend::usb_mode(const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  auto device = get_server_device();
  if (!device) return unexpected(std::move(device.error()));
  auto r = device->usb(call_of(limits));
  if (!r) return unexpected(failure(r.error(), "usb"));
  return {};
}

AdbResult<void> LibraryBackend::reconnect(const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  if (!is_server_available()) return unexpected(AdbError::command_failed(std::string(kServerNotAvailable)));
  auto r = get_server().reconnect(selector_of(device_serial_), call_of(limits));
  if (!r) return unexpected(failure(r.error(), "reconnect"));
  return {};
}

AdbResult<void> LibraryBackend::kill_server(const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  auto r = get_server().kill(call_of(limits));
  if (!r) return unexpected(failure(r.error(), "kill-server"));
  return {};
}

AdbResult<std::string> LibraryBackend::run_connect(const std::string& address, const OpLimits& limits) const {
  auto addr = read_address(address);
  if (!addr) return unexpected(std::move(addr.error()));
  auto r = get_server().connect_device(addr->to_string(), call_of(limits));
  if (!r) return unexpected(failure(r.error()));
  return "connected to " + address;
}

AdbResult<std::string> LibraryBackend::connect(const std::string& address, const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  return run_connect(address, limits);
}

AdbResult<std::string> LibraryBackend::run_disconnect(const std::optional<std::string>& address,
                                                      const OpLimits& limits) const {
  if (!address) {
    auto r = get_server().disconnect_device(std::nullopt, call_of(limits));
    if (!r) return unexpected(failure(r.error()));
    return std::string("disconnected");
  }
  auto addr = read_address(*address);
  if (!addr) return unexpected(std::move(addr.error()));
  const std::string text = addr->to_string();
  auto r = get_server().disconnect_device(std::string_view(text), call_of(limits));
  if (!r) return unexpected(failure(r.error()));
  return "disconnected " + *address;
}

AdbResult<std::string> LibraryBackend::disconnect(const std::optional<std::string>& address,
                                                  const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  return run_disconnect(address, limits);
}

AdbResult<void> LibraryBackend::run_pair(const std::string& address, const std::string& code,
                                         const OpLimits& limits) const {
  auto addr = read_address(address);
  if (!addr) return unexpected(std::move(addr.error()));
  auto r = get_server().pair(addr->to_string(), code, call_of(limits));
  if (!r) return unexpected(failure(r.error(), "pair"));
  return {};
}

AdbResult<void> LibraryBackend::pair(const std::string& address, const std::string& pairing_code,
                                     const OpLimits& limits) const {
  std::lock_guard hold(lock_);
  return run_pair(address, pairing_code, limits);
}

AdbResult<void> LibraryBackend::run_wait(const std::string& state, const char* unknown_prefix,
                                         const OpLimits& limits) const {
  const std::optional<protocol::WaitState> wanted = wait_state_of(state);
  if (!wanted) {
    return unexpected(AdbError::command_failed(std::string(unknown_prefix) + state +
                                               ". Expected: device, recovery, sideload, bootloader"));
  }
  auto r = get_server().wait_for(selector_of(device_serial_), *wanted, call_of(limits));
  if (!r) return unexpected(failure(r.error(), "wait-for-device"));
  return {};
}

AdbResult<void> LibraryBackend::wait_for_device(const std::string& state, const OpLimits& limits) const {
  // No lock: the wait may last as long as the device takes.
  return run_wait(state, "Unknown wait-for-device state: ", limits);
}

// --- the interpreter --------------------------------------------------------------------

AdbResult<CommandOutput> LibraryBackend::execute(const std::vector<std::string>& args, const OpLimits& limits) const {
  std::unique_lock hold(lock_, std::defer_lock);
  const bool unbounded = !args.empty() && (args[0] == "wait-for-device" ||
                                           (args[0] == "logcat" && !logcat_ends_by_itself(std::vector<std::string>(
                                                                       args.begin() + 1, args.end()))));
  if (!unbounded) hold.lock();
  return run_execute(args, limits);
}

AdbResult<std::string> LibraryBackend::execute_string(const std::vector<std::string>& args,
                                                      const OpLimits& limits) const {
  auto out = execute(args, limits);
  if (!out) return unexpected(std::move(out.error()));
  if (!out->success()) {
    return unexpected(AdbError::command_failed(out->words()));
  }
  return lossy_utf8(out->stdout_data);
}

std::string long_device_line(const protocol::DeviceInfo& d) {
  std::string line = d.serial + "\t" + d.state;
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"product", &d.product},
                                   {"model", &d.model},
                                   {"device", &d.device}}) {
    if (!value->empty()) line += std::string(" ") + key + ":" + *value;
  }
  return line + " transport_id:" + std::to_string(d.transport_id.value_or(0)) + "\n";
}

AdbResult<CommandOutput> LibraryBackend::handle_devices_command(bool long_form, const OpLimits& limits) const {
  CommandOutput out;
  out.stdout_data = "List of devices attached\n";
  bool listed = false;
  // One connection: the request itself tells whether a server is there.
  auto devices = get_server().devices(long_form, call_of(limits), false);
  if (devices) {
    for (const protocol::DeviceInfo& d : *devices) {
      if (long_form) {
        out.stdout_data += long_device_line(d);
      } else {
        out.stdout_data += d.serial + "\t" + d.state + "\n";
      }
    }
    listed = true;
  } else if (devices.error().kind() == K::ServerUnavailable) {
    logger()->debug("ADB server not available, enumerating devices directly");
  } else {
    logger()->debug("ADB server command failed, falling back to direct enumeration: {}", devices.error().message());
  }
  if (!listed) {
    const size_t header = out.stdout_data.size();
    enumerate_usb_devices(out.stdout_data, long_form);
    enumerate_mdns_devices(out.stdout_data);
    // An empty list would read as "no headset attached" while the server
    // that knows the headsets is simply not answering.
    if (out.stdout_data.size() == header && adb_path_) return unexpected(server_unreachable_error());
  }
  return out;
}

AdbResult<CommandOutput> LibraryBackend::handle_install_command(const std::vector<std::string>& args,
                                                                const OpLimits& limits) const {
  InstallSteps steps;
  steps.shell = [&](const std::string& line, const OpLimits& step_limits) {
    return run_shell(line, "shell_command", step_limits);
  };
  steps.push = [&](const std::string& local, const std::string& remote) { return run_push(local, remote, limits); };
  return install_through_copy(args, steps, limits);
}

AdbResult<CommandOutput> LibraryBackend::handle_uninstall_command(const std::vector<std::string>& args,
                                                                  const OpLimits& limits) const {
  bool keep = false;
  std::optional<std::string> package;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-k") {
      keep = true;
    } else {
      package = args[i];
    }
  }
  if (!package) return unexpected(AdbError::command_failed("uninstall: missing package name"));
  std::string command = "pm uninstall";
  if (keep) command += " -k";
  command += " " + shell_quote(*package);
  return run_shell(command, "shell_command", limits);
}

AdbResult<CommandOutput> LibraryBackend::run_execute(const std::vector<std::string>& args,
                                                     const OpLimits& limits) const {
  if (args.empty()) return unexpected(AdbError::empty_command());
  const std::string& sub = args[0];
  auto done = [](AdbResult<void> r) -> AdbResult<CommandOutput> {
    if (!r) return unexpected(std::move(r.error()));
    return CommandOutput{};
  };
  auto text = [](AdbResult<std::string> r) -> AdbResult<CommandOutput> {
    if (!r) return unexpected(std::move(r.error()));
    CommandOutput out;
    out.stdout_data = std::move(*r);
    return out;
  };
  auto server_only = [&](auto request, std::string_view label) -> AdbResult<CommandOutput> {
    if (!is_server_available()) return unexpected(AdbError::command_failed(std::string(kServerNotAvailable)));
    auto r = request(get_server(), selector_of(device_serial_));
    if (!r) return unexpected(failure(r.error(), label));
    return CommandOutput{};
  };

  if (sub == "devices") return handle_devices_command(args.size() > 1 && args[1] == "-l", limits);
  if (sub == "shell") return run_shell(join(args, 1), "shell_command", limits);
  if (sub == "exec-out") return run_shell(join(args, 1), "exec-out", limits);
  if (sub == "logcat") {
    return run_shell(logcat_command(std::vector<std::string>(args.begin() + 1, args.end())), "logcat shell_command",
                     limits);
  }
  if (sub == "install") return handle_install_command(args, limits);
  if (sub == "uninstall") return handle_uninstall_command(args, limits);
  if (sub == "connect") {
    if (args.size() < 2) return unexpected(AdbError::command_failed("connect requires address argument"));
    auto addr = read_address(args[1]);
    if (!addr) return unexpected(std::move(addr.error()));
    // The server's own answer, as the adb executable prints it: a refused
    // connection is an answer too ("failed to connect to ..."), not an error.
    auto r = get_server().connect_device(addr->to_string(), call_of(limits));
    CommandOutput out;
    if (r) {
      out.stdout_data = *r + "\n";
    } else if (r.error().kind() == K::Failed) {
      out.stdout_data = r.error().detail() + "\n";
    } else {
      return unexpected(failure(r.error()));
    }
    return out;
  }
  if (sub == "disconnect") {
    return text(run_disconnect(args.size() > 1 ? std::optional<std::string>(args[1]) : std::nullopt, limits));
  }
  if (sub == "pair") {
    if (args.size() < 3) return unexpected(AdbError::command_failed("pair requires <address> <code>"));
    return done(run_pair(args[1], args[2], limits));
  }
  if (sub == "reboot") {
    return done(run_reboot(args.size() > 1 ? std::optional<std::string>(args[1]) : std::nullopt, limits));
  }
  const protocol::CallOptions call = call_of(limits);
  if (sub == "forward" || sub == "reverse") {
    const bool fwd = sub == "forward";
    if (args.size() > 1 && args[1] == "--remove-all") {
      return server_only(
          [&](const protocol::ServerClient& s, const protocol::DeviceSelector& d) {
            return fwd ? s.kill_forward_all(d, call) : s.kill_reverse_all(d, call);
          },
          sub + " --remove-all");
    }
    if (args.size() < 3) {
      return unexpected(AdbError::command_failed(fwd ? "forward requires <local> <remote> or --remove-all"
                                                     : "reverse requires <remote> <local> or --remove-all"));
    }
    if (!fwd) {
      if (auto bad = bad_reverse_target(args[2])) return unexpected(std::move(*bad));
    }
    // A port taken for "tcp:0" is printed, as the adb program prints it.
    std::optional<std::uint16_t> taken;
    auto out = server_only(
        [&](const protocol::ServerClient& s, const protocol::DeviceSelector& d) -> protocol::Result<void> {
          auto r = fwd ? s.forward(d, args[1], args[2], call) : s.reverse(d, args[1], args[2], call);
          if (!r) return tl::unexpected(r.error());
          taken = *r;
          return {};
        },
        sub);
    if (out && taken) out->stdout_data = std::to_string(*taken) + "\n";
    return out;
  }
  if (sub == "tcpip") {
    if (args.size() < 2) return unexpected(AdbError::command_failed("tcpip requires a port argument"));
    const std::optional<std::uint16_t> port = protocol::parse_port(args[1]);
    if (!port) return unexpected(AdbError::command_failed("Invalid port: " + args[1]));
    auto device = get_server_device();
    if (!device) return unexpected(std::move(device.error()));
    return text(device->tcpip(*port, call).map_error([&](const ProtocolError& e) { return failure(e, "tcpip"); }));
  }
  if (sub == "usb") {
    auto device = get_server_device();
    if (!device) return unexpected(std::move(device.error()));
    return text(device->usb(call).map_error([&](const ProtocolError& e) { return failure(e, "usb"); }));
  }
  if (sub == "reconnect") {
    return server_only(
        [&](const protocol::ServerClient& s, const protocol::DeviceSelector& d) -> protocol::Result<void> {
          auto r = s.reconnect(d, call);
          if (!r) return tl::unexpected(r.error());
          return {};
        },
        "reconnect");
  }
  if (sub == "kill-server") {
    auto r = get_server().kill(call);
    if (!r) return unexpected(failure(r.error(), "kill-server"));
    return CommandOutput{};
  }
  if (sub == "wait-for-device") {
    return done(run_wait(args.size() > 1 ? args[1] : std::string("device"), "Unknown state: ", limits));
  }
  return unexpected(AdbError::unsupported_command(join(args, 0)));
}

}  // namespace qlix_lib::adb
