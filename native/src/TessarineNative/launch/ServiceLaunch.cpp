#include "TessarineNative/launch/ServiceLaunch.h"

#include <cctype>

namespace tessarine {

std::optional<std::uint16_t> parsePortOutput(std::string_view output) noexcept {
  std::size_t i = 0;
  while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
  std::uint32_t port = 0;
  const std::size_t digits = i;
  while (i < output.size() && output[i] >= '0' && output[i] <= '9') {
    port = port * 10 + static_cast<std::uint32_t>(output[i] - '0');
    if (port > 65535) return std::nullopt;
    ++i;
  }
  if (i == digits || port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::string tcpPortText(std::uint16_t port) { return "tcp:" + std::to_string(port); }

std::optional<std::uint16_t> startDeviceService(const LaunchSettings& settings,
                                                const std::function<bool()>& keepGoing) {
  const auto adb = [&](std::vector<std::string> arguments) {
    return runAdb(settings.adbPath, settings.serial, arguments, settings.timing);
  };
  adb({"shell", "killall", kServiceProcessName});
  if (!adb({"push", settings.servicePath, kDeviceServicePath}).exited) return std::nullopt;

  std::optional<std::uint16_t> devicePort;
  if (adb({"shell", "chmod", "+x", kDeviceServicePath}).exited) {
    const AdbResult start = adb({"shell", kDeviceServicePath});
    if (start.exited) devicePort = parsePortOutput(start.output);
  }
  adb({"shell", "rm", kDeviceServicePath});
  if (!devicePort || !keepGoing()) return std::nullopt;

  // adb picks the local port ("tcp:0") and prints the one it bound. Picking
  // it here (binding a socket to port 0, reading the port back and closing
  // the socket) would leave a window between that close and adb's bind in
  // which another process can take the port: adb's forward then fails, or,
  // worse, we connect to whoever listens there. Asked this way the port is
  // never free in between; the forward must still exit with status 0 and
  // print the port.
  const AdbResult forward = adb({"forward", "tcp:0", tcpPortText(*devicePort)});
  if (!forward.succeeded()) return std::nullopt;
  return parsePortOutput(forward.output);
}

}  // namespace tessarine
