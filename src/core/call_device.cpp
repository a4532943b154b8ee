#include "core/call_device.h"

#include <vector>

#include "adb/device.h"
#include "utils/log.h"

namespace qlix_lib::core {

adb::AdbResult<std::optional<std::string>> choose_call_device(const adb::AdbBackend& unbound,
                                                              const std::optional<std::string>& stored_default,
                                                              const std::optional<std::string>& device_id,
                                                              const adb::OpLimits& limits) {
  if (device_id) return device_id;
  auto text = unbound.execute_string({"devices"}, limits);
  if (!text) {
    log::logger("qlix_lib::core")->debug("Listing the headsets to choose one failed: {}", text.error().message());
    return std::optional<std::string>();
  }
  const std::vector<adb::DeviceInfo> listed = adb::parse_devices_output(*text);
  if (stored_default && !stored_default->empty()) {
    for (const adb::DeviceInfo& d : listed) {
      if (d.id == *stored_default) return stored_default;
    }
  }
  if (listed.empty()) return std::optional<std::string>();
  auto one = adb::pick_one_headset(listed, std::nullopt);
  if (!one) return unexpected(std::move(one.error()));
  return std::optional<std::string>(std::move(*one));
}

adb::AdbResult<std::optional<std::string>> choose_call_device(Context& context,
                                                              const std::optional<std::string>& device_id) {
  if (device_id) return device_id;
  auto backend = context.backend();
  if (!backend) return std::optional<std::string>();
  return choose_call_device(**backend, context.settings_or_defaults().default_device, device_id,
                            adb::OpLimits{context.stop_token(), std::nullopt});
}

}  // namespace qlix_lib::core
