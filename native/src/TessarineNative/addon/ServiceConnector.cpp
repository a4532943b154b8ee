// The addon has no RPC client of the device service yet: a launch that
// forwarded the service's port ends without a client, and the session tries
// again a heartbeat interval later.
#include "TessarineNative/addon/ServiceConnector.h"

namespace tessarine {

ServiceConnector addonServiceConnector() {
  return [](drosk::IoLoop&, std::uint16_t) -> std::unique_ptr<DeviceServiceClient> { return nullptr; };
}

}  // namespace tessarine
