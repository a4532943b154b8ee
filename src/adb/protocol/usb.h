// Devices on USB, without the host's ADB server: finding the ones that
// expose the ADB interface (class 0xff, subclass 0x42, protocol 0x01, one
// bulk endpoint each way) and opening a direct connection to one.
//
// "The USB layer cannot be used" (`UsbUnavailable`: libusb does not
// initialise) and "no device" (an empty list; `NoDevice` when opening) are
// reported apart. A device that cannot be opened or claimed (permissions,
// another program holding it) is `Usb`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adb/protocol/auth.h"
#include "adb/protocol/direct.h"
#include "adb/protocol/error.h"

namespace qlix_lib::adb::protocol {

struct UsbDeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  // "USB device 2833:0186 (bus 1, address 5)".
  std::string describe() const;
  bool operator==(const UsbDeviceInfo&) const = default;
};

// Every attached device with an ADB interface, in the bus's order. Opens
// no device.
[[nodiscard]] Result<std::vector<UsbDeviceInfo>> list_usb_devices();

// Opens `which` (matched by bus and address), or the only ADB device when
// it is absent (`NoDevice` when there is none, `MultipleDevices` when there
// are several), claims its ADB interface and runs the handshake of
// `DirectConnection::establish`.
[[nodiscard]] Result<std::unique_ptr<DirectConnection>> connect_usb(const std::optional<UsbDeviceInfo>& which,
                                                                    const AdbKey* key,
                                                                    const DirectOptions& options = {},
                                                                    const CallOptions& call = {});

}  // namespace qlix_lib::adb::protocol
