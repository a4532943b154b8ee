// The handler of the `adb` group: one backend per run, one subcommand; the
// runners live with their subcommands' declarations.
#include <filesystem>
#include <system_error>

#include "adb/device.h"
#include "commands/adb/shared.h"

namespace qlix_lib::commands::adb {
namespace {

namespace fs = std::filesystem;
using qlix_lib::adb::AdbBackend;
using qlix_lib::adb::AdbError;

constexpr const char* kBackendContext = "Failed to create ADB backend";
constexpr const char* kBoundBackendContext = "Failed to create ADB backend for device";

}  // namespace

Expected<BackendPtr, Error> unbound_backend(core::Context& context) {
  auto backend = context.backend();
  if (!backend) return unexpected(Error::from(backend.error()).context(kBackendContext));
  return std::move(*backend);
}

Error bridge(const AdbError& e) { return Error::from(e); }

Expected<void, Error> require_attached_device(const AdbBackend& backend) {
  auto text = backend.execute_string({"devices"});
  if (!text) return unexpected(bridge(text.error()));
  auto one = qlix_lib::adb::pick_one_headset(qlix_lib::adb::parse_devices_output(*text), backend.device_id());
  if (!one) return unexpected(bridge(one.error()));
  return {};
}

bool local_path_exists(const std::string& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

std::string files_count(size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

Expected<BackendPtr, Error> get_backend(core::Context& context) {
  const std::optional<std::string>& device = context.device();
  if (!device) return unbound_backend(context);
  auto backend = context.backend();
  if (!backend) return unexpected(Error::from(backend.error()).context(kBoundBackendContext));
  return BackendPtr((*backend)->with_device(*device));
}

Expected<void, Error> handle_adb_command(const AdbCommand& command, core::Context& context) {
  struct Visitor {
    core::Context& context;
    Expected<void, Error> operator()(const Devices& c) const { return cmd_devices(c, context); }
    Expected<void, Error> operator()(const Connect& c) const { return cmd_connect(c, context); }
    Expected<void, Error> operator()(const Disconnect& c) const { return cmd_disconnect(c, context); }
    Expected<void, Error> operator()(const Shell& c) const { return cmd_shell(c, context); }
    Expected<void, Error> operator()(const Pull& c) const { return cmd_pull(c, context); }
    Expected<void, Error> operator()(const Push& c) const { return cmd_push(c, context); }
    Expected<void, Error> operator()(const Install& c) const { return cmd_install(c, context); }
    Expected<void, Error> operator()(const Uninstall& c) const { return cmd_uninstall(c, context); }
    Expected<void, Error> operator()(const Reboot& c) const { return cmd_reboot(c, context); }
    Expected<void, Error> operator()(const Logcat& c) const { return cmd_logcat(c, context); }
    Expected<void, Error> operator()(const Forward& c) const { return cmd_forward(c, context); }
    Expected<void, Error> operator()(const Reverse& c) const { return cmd_reverse(c, context); }
    Expected<void, Error> operator()(const Root&) const { return cmd_root(context); }
    Expected<void, Error> operator()(const Getprop& c) const { return cmd_getprop(c, context); }
    Expected<void, Error> operator()(const Setprop& c) const { return cmd_setprop(c, context); }
    Expected<void, Error> operator()(const Version&) const { return cmd_version(context); }
  };
  // Every subcommand waits on the bridge: with the stop token taken, Ctrl-C
  // requests it (see core::Context::stop_token).
  (void)context.stop_token();
  return std::visit(Visitor{context}, command);
}

}  // namespace qlix_lib::commands::adb
