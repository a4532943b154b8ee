// The USB side without hardware: listing and opening must report an
// unusable USB layer and an empty bus apart, and never touch a device.
#include "adb/protocol/usb.h"

#include <gtest/gtest.h>

namespace qlix_lib::adb::protocol {
namespace {

TEST(AdbProtocolUsb, NoDeviceAndUnavailableAreDistinct) {
  auto list = list_usb_devices();
  if (list && !list->empty()) GTEST_SKIP() << "an ADB device is attached; not touching it";
  auto conn = connect_usb(std::nullopt, nullptr);
  ASSERT_FALSE(conn);
  if (!list) {
    EXPECT_EQ(list.error().kind(), ProtocolError::Kind::UsbUnavailable);
    EXPECT_EQ(conn.error().kind(), ProtocolError::Kind::UsbUnavailable);
  } else {
    EXPECT_EQ(conn.error().kind(), ProtocolError::Kind::NoDevice);
    EXPECT_EQ(conn.error().message(), "no ADB device found on USB");
  }
  UsbDeviceInfo absent{0x2833, 0x0186, 250, 127};
  EXPECT_EQ(absent.describe(), "USB device 2833:0186 (bus 250, address 127)");
  auto by_info = connect_usb(absent, nullptr);
  ASSERT_FALSE(by_info);
  EXPECT_TRUE(by_info.error().kind() == ProtocolError::Kind::NoDevice ||
              by_info.error().kind() == ProtocolError::Kind::UsbUnavailable);
}

}  // namespace
}  // namespace qlix_lib::adb::protocol
