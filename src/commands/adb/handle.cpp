// The handler of the `adb` group: one backend per run, one subcommand.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "adb/device.h"
#include "adb/mod.h"
#include "commands/adb/adb.h"
#include "utils/runtime.h"

namespace qlix_lib::commands::adb {
namespace {

namespace fs = std::filesystem;
using qlix_lib::adb::AdbBackend;
using qlix_lib::adb::AdbError;
using BackendPtr = std::shared_ptr<AdbBackend>;

constexpr const char* kBackendContext = "Failed to create ADB backend";
constexpr const char* kBoundBackendContext = "Failed to create ADB backend for device";

Expected<BackendPtr, Error> unbound_backend() {
  auto backend = qlix_lib::adb::create_backend();
  if (!backend) return unexpected(Error::from(backend.error()).context(kBackendContext));
  return std::move(*backend);
}

Error bridge(const AdbError& e) { return Error::from(e); }

}  // namespace

Expected<void, Error> require_attached_device(const AdbBackend& backend) {
  auto text = backend.execute_string({"devices"});
  if (!text) return unexpected(bridge(text.error()));
  std::vector<qlix_lib::adb::DeviceInfo> listed = qlix_lib::adb::parse_devices_output(*text);
  if (const std::optional<std::string> serial = backend.device_id()) {
    for (const auto& d : listed) {
      if (d.id == *serial) return {};
    }
    return unexpected(bridge(AdbError::device_not_found(*serial)));
  }
  if (listed.empty()) return unexpected(bridge(AdbError::no_devices()));
  if (listed.size() > 1) return unexpected(bridge(AdbError::multiple_devices()));
  return {};
}

namespace {

bool local_path_exists(const std::string& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// "model:" with blanks as underscores, then " device:", " product:",
// " transport_id:", each only when known.
std::string long_suffix(const qlix_lib::adb::DeviceInfo& d) {
  std::string out;
  if (d.model) {
    std::string model = *d.model;
    for (char& c : model) {
      if (c == ' ') c = '_';
    }
    out += "model:" + model;
  }
  if (d.device) out += " device:" + *d.device;
  if (d.product) out += " product:" + *d.product;
  if (d.transport_id) out += " transport_id:" + *d.transport_id;
  return out;
}

Expected<void, Error> cmd_devices(const Devices& c, const AdbIo& io) {
  auto backend = unbound_backend();
  if (!backend) return unexpected(backend.error());
  auto text = (*backend)->execute_string({"devices", "-l"});
  if (!text) return unexpected(bridge(text.error()));
  std::string out = "List of devices attached\n";
  for (const qlix_lib::adb::DeviceInfo& d : qlix_lib::adb::parse_devices_output(*text)) {
    out += d.id + "\t" + std::string(qlix_lib::adb::device_state_word(d.state));
    if (c.long_form) out += " " + long_suffix(d);
    out += "\n";
  }
  out += "\n";
  io.out << out << std::flush;
  return {};
}

Expected<void, Error> cmd_connect(const Connect& c, const AdbIo& io) {
  auto backend = unbound_backend();
  if (!backend) return unexpected(backend.error());
  const std::string address = c.address.find(':') == std::string::npos ? c.address + ":5555" : c.address;
  auto text = (*backend)->connect(address);
  if (!text) return unexpected(bridge(text.error()));
  io.out << *text << "\n" << std::flush;
  return {};
}

Expected<void, Error> cmd_disconnect(const Disconnect& c, const AdbIo& io) {
  auto backend = unbound_backend();
  if (!backend) return unexpected(backend.error());
  auto text = (*backend)->disconnect(c.address);
  if (!text) return unexpected(bridge(text.error()));
  io.out << *text << "\n" << std::flush;
  return {};
}

Expected<void, Error> cmd_shell(const Shell& c, const std::optional<std::string>& device, const AdbIo& io) {
  auto backend = get_backend(device);
  if (!backend) return unexpected(backend.error());
  if (c.commands.empty()) {
    return unexpected(Error("Interactive shell is not supported. Please provide a command, e.g.: qlix adb shell ls"));
  }
  // The words form the command line as typed: running it is the point.
  std::string line;
  for (const std::string& w : c.commands) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  // The device's output goes out exactly as it came, each stream to its own,
  // and the command's exit status becomes ours.
  auto out = (*backend)->execute({"shell", line});
  if (!out) return unexpected(bridge(out.error()));
  io.out << out->stdout_data << std::flush;
  io.err << out->stderr_data << std::flush;
  if (!out->success()) {
    return unexpected(Error::reported("Command failed with exit code: " + std::to_string(out->status), out->status));
  }
  return {};
}

Expected<void, Error> cmd_pull(const Pull& c, const std::optional<std::string>& device, const AdbIo& io) {
  const std::string destination = c.destination ? *c.destination : default_pull_destination(c.source);
  auto backend = get_backend(device);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->pull(c.source, destination); !r) return unexpected(bridge(r.error()));
  io.out << "1 file pulled. " << c.source << " -> " << destination << "\n" << std::flush;
  return {};
}

Expected<void, Error> cmd_push(const Push& c, const std::optional<std::string>& device, const AdbIo& io) {
  if (!local_path_exists(c.local)) return unexpected(Error("Local file not found: " + c.local));
  auto backend = get_backend(device);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->push(c.local, c.remote); !r) return unexpected(bridge(r.error()));
  io.out << "1 file pushed. " << c.local << " -> " << c.remote << "\n" << std::flush;
  return {};
}

Expected<void, Error> cmd_install(const Install& c, const std::optional<std::string>& device, const AdbIo& io) {
  if (!local_path_exists(c.path)) return unexpected(Error("APK file not found: " + c.path));
  auto backend = get_backend(device);
  if (!backend) return unexpected(backend.error());
  if (auto attached = require_attached_device(**backend); !attached) return attached;
  if (auto r = (*backend)->install(c.path); !r) return unexpected(bridge(r.error()));
  io.out << "Success\n" << std::flush;
  return {};
}

Expected<void, Error> cmd_uninstall(const Uninstall& c, const std::optional<std::string>& device, const AdbIo& io) {
  auto backend = get_backend(device);
  if (!backend) return unexpected(backend.error());
  if (auto attached = require_attached_device(**backend); !attached) return attached;
  if (auto r = (*backend)->uninstall(c.package); !r) return unexpected(bridge(r.error()));
  io.out << "Success\n" << std::flush;
  return {};
}

Expected<void, Error> cmd_reboot(const Reboot& c, const std::optional<std::string>& device) {
  auto backend = get_backend(device);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->reboot(c.mode); !r) return unexpected(bridge(r.error()));
  return {};
}

Expected<void, Error> cmd_forward(const Forward& c, const std::optional<std::string>& device, const AdbIo& io) {
  auto backend = get_backend(device);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->forward(c.local, c.remote); !r) return unexpected(bridge(r.error()));
  io.out << c.local << "\n" << std::flush;
  return {};
}

Expected<void, Error> cmd_reverse(const Reverse& c, const std::optional<std::string>& device, const AdbIo& io) {
  auto backend = get_backend(device);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->reverse(c.remote, c.local); !r) return unexpected(bridge(r.error()));
  io.out << c.remote << "\n" << std::flush;
  return {};
}

Expected<void, Error> cmd_root(const std::optional<std::string>& device, const AdbIo& io) {
  auto backend = get_backend(device);
  if (!backend) return unexpected(backend.error());
  auto id = qlix_lib::adb::shell_checked(**backend, "su -c id");
  if (!id) return unexpected(Error("Root access not available: " + id.error().message()));
  if (id->find("uid=0") != std::string::npos) {
    io.out << "adbd is already running as root\n" << std::flush;
    return {};
  }
  auto restart = qlix_lib::adb::shell_checked(**backend, "su -c 'setprop service.adb.root 1; stop adbd; start adbd'");
  if (!restart) return unexpected(Error("Failed to restart adbd as root: " + restart.error().message()));
  io.out << "restarting adbd as root\n" << std::flush;
  return {};
}

Expected<void, Error> cmd_getprop(const Getprop& c, const std::optional<std::string>& device, const AdbIo& io) {
  auto backend = get_backend(device);
  if (!backend) return unexpected(backend.error());
  auto value = (*backend)->getprop(c.property);
  if (!value) return unexpected(bridge(value.error()));
  io.out << *value << "\n" << std::flush;
  return {};
}

Expected<void, Error> cmd_setprop(const Setprop& c, const std::optional<std::string>& device) {
  auto backend = get_backend(device);
  if (!backend) return unexpected(backend.error());
  if (auto r = (*backend)->setprop(c.property, c.value); !r) return unexpected(bridge(r.error()));
  return {};
}

Expected<void, Error> cmd_version(const AdbIo& io) {
  io.out << "qlix version " << QLIX_VERSION << "\nSorvane Debug Bridge - ADB-compatible interface\n" << std::flush;
  return {};
}

}  // namespace

AdbIo AdbIo::standard() {
  utils::Runtime* rt = utils::Runtime::current();
  return AdbIo{std::cout, std::cerr, rt != nullptr ? rt->stop_token() : std::stop_token()};
}

std::string default_pull_destination(const std::string& source) {
  const size_t slash = source.rfind('/');
  return "./" + (slash == std::string::npos ? source : source.substr(slash + 1));
}

Expected<BackendPtr, Error> get_backend(const std::optional<std::string>& device) {
  if (!device) return unbound_backend();
  auto backend = qlix_lib::adb::create_backend();
  if (!backend) return unexpected(Error::from(backend.error()).context(kBoundBackendContext));
  // The unbound backend is released once the bound one exists.
  return BackendPtr((*backend)->with_device(*device));
}

Expected<void, Error> handle_adb_command(const AdbCommand& command, const std::optional<std::string>& device) {
  return handle_adb_command(command, device, AdbIo::standard());
}

Expected<void, Error> handle_adb_command(const AdbCommand& command, const std::optional<std::string>& device,
                                         const AdbIo& io) {
  struct Visitor {
    const std::optional<std::string>& device;
    const AdbIo& io;
    Expected<void, Error> operator()(const Devices& c) const { return cmd_devices(c, io); }
    Expected<void, Error> operator()(const Connect& c) const { return cmd_connect(c, io); }
    Expected<void, Error> operator()(const Disconnect& c) const { return cmd_disconnect(c, io); }
    Expected<void, Error> operator()(const Shell& c) const { return cmd_shell(c, device, io); }
    Expected<void, Error> operator()(const Pull& c) const { return cmd_pull(c, device, io); }
    Expected<void, Error> operator()(const Push& c) const { return cmd_push(c, device, io); }
    Expected<void, Error> operator()(const Install& c) const { return cmd_install(c, device, io); }
    Expected<void, Error> operator()(const Uninstall& c) const { return cmd_uninstall(c, device, io); }
    Expected<void, Error> operator()(const Reboot& c) const { return cmd_reboot(c, device); }
    Expected<void, Error> operator()(const Logcat& c) const { return cmd_logcat(c, device, io); }
    Expected<void, Error> operator()(const Forward& c) const { return cmd_forward(c, device, io); }
    Expected<void, Error> operator()(const Reverse& c) const { return cmd_reverse(c, device, io); }
    Expected<void, Error> operator()(const Root&) const { return cmd_root(device, io); }
    Expected<void, Error> operator()(const Getprop& c) const { return cmd_getprop(c, device, io); }
    Expected<void, Error> operator()(const Setprop& c) const { return cmd_setprop(c, device); }
    Expected<void, Error> operator()(const Version&) const { return cmd_version(io); }
  };
  return std::visit(Visitor{device, io}, command);
}

}  // namespace qlix_lib::commands::adb
