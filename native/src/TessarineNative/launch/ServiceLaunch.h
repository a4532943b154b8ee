// Starting the service program on the headset through adb and forwarding a
// local port to it.
//
// The commands, each through runAdb: stop any running copy ("shell killall
// TessarineService", outcome ignored); push the desktop copy to
// /data/local/tmp/TessarineService (a push that does not exit ends the
// launch: nothing was started, nothing is removed); make it executable; start
// it and read the device port from the start of its output; remove the
// pushed file (after every push that exited, whatever chmod and the start
// gave); then forward a local port chosen by adb ("forward tcp:0 tcp:PORT",
// which prints the port it bound, so no other process can take the port
// between its choice and adb's bind). A forward that does not exit with
// status 0 or prints no port fails the launch.
#pragma once

#include "TessarineNative/launch/AdbCommand.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

inline constexpr char kDeviceServicePath[] = "/data/local/tmp/TessarineService";
inline constexpr char kServiceProcessName[] = "TessarineService";

struct LaunchSettings {
  std::string adbPath;
  std::string servicePath;  // the desktop copy of the service program
  std::string serial;
  AdbTiming timing;
};

// A TCP port at the start of a command's output: optional white space, then
// decimal digits giving 1..65535 (no sign). Anything may follow.
std::optional<std::uint16_t> parsePortOutput(std::string_view output) noexcept;

// "tcp:" and the port in decimal.
std::string tcpPortText(std::uint16_t port);

// Runs the launch commands and returns the local port forwarded to the
// service, or nothing when the launch failed. keepGoing is asked before the
// forward: when it says no, the launch stops there. Throws what runAdb
// throws.
std::optional<std::uint16_t> startDeviceService(const LaunchSettings& settings,
                                                const std::function<bool()>& keepGoing);

}  // namespace tessarine
