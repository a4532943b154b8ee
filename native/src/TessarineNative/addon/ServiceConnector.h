// The client maker the addon's singleton is created with.
#pragma once

#include "TessarineNative/service/DeviceServiceClient.h"

namespace tessarine {

ServiceConnector addonServiceConnector();

}  // namespace tessarine
