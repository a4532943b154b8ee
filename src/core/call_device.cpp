/*
 * Resolves a call's headset in two layers: the context overload gathers the backend, the default
 * device and the stop token, and the other overload lists the headsets and picks one. An explicit
 * id returns from either before a backend is used. An empty optional is a success that means no
 * headset was chosen; the error side carries only what `pick_one_headset` refused.
 */
#include "core/call_device.h"

#include <vector>

#include "adb/device.h"
#include "utils/log.h"

namespace qlix_lib::core {

adb::AdbResult<std::optional<std::string>> choose_call_device(const adb::AdbBackend& unbound,
                                                              const std::optional<std::string>& default_device,
                                                              const std::optional<std::string>& device_id,
                                                              const adb::OpLimits& limits) {
  // An empty serial names no device, as `-d ''` and an empty QLIX_DEVICE do.
  if (device_id && !device_id->empty()) return device_id;
  const bool has_default = default_device && !default_device->empty();
  auto text = unbound.execute_string({"devices"}, limits);
  if (!text) {
    log::logger("qlix_lib::core")->debug("Listing the headsets to choose one failed: {}", text.error().message());
    return has_default ? default_device : std::optional<std::string>();
  }
  const std::vector<adb::DeviceInfo> listed = adb::parse_devices_output(*text);
  // Must come before the pick, so that an empty listing without a default is not an error. With a
  // default, even an empty listing goes on, to have the name checked against it.
  if (!has_default && listed.empty()) return std::optional<std::string>();
  auto one = adb::pick_one_headset(listed, has_default ? default_device : std::nullopt);
  if (!one) return unexpected(std::move(one.error()));
  return std::optional<std::string>(std::move(*one));
}

std::optional<std::string> call_default_device(const std::optional<std::string>& server_device,
                                               const config::Settings& settings) {
  // A server device of "" falls through to the settings, just as an absent one does.
  if (server_device && !server_device->empty()) return server_device;
  return settings.effective_default_device();
}

adb::AdbResult<std::optional<std::string>> choose_call_device(Context& context,
                                                              const std::optional<std::string>& device_id,
                                                              const std::optional<std::string>& server_device) {
  if (device_id && !device_id->empty()) return device_id;
  auto backend = context.backend();
  // The backend's error is dropped here, and a configured default is not consulted either: the
  // result is no device.
  if (!backend) return std::optional<std::string>();
  return choose_call_device(**backend, call_default_device(server_device, context.settings_or_defaults()), device_id,
                            adb::OpLimits{context.stop_token(), std::nullopt});
}

}  // namespace qlix_lib::core
