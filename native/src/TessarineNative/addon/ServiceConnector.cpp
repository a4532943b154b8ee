// The addon's client maker: the device service over a Rivet connection to
// the forwarded port.
#include "TessarineNative/addon/ServiceConnector.h"

#include "TessarineNative/service/RivetDeviceClient.h"

namespace tessarine {

ServiceConnector addonServiceConnector() { return rivetServiceConnector(); }

}  // namespace tessarine
