// libusb, loaded when the first USB search or connection needs it.
//
// Linking libusb brings it and the device manager's library under it into
// every start of the program, although devices are normally reached through
// the ADB server and the bus is only searched when there is none. So the
// programs do not link it: the USB transport reaches it through `load()`,
// which opens the library by its soname on the first call and resolves the
// functions it uses.
#pragma once

#include <libusb.h>

#include <string>

#include "utils/error.h"

namespace qlix_lib::adb::protocol::lazy_usb {

// The soname the program was built against.
inline constexpr const char* kLibrary = "libusb-1.0.so.0";

// The libusb functions the USB transport uses, under their names without
// the `libusb_` prefix, with the types the library's header declares.
struct Api {
  decltype(&libusb_init) init;
  decltype(&libusb_exit) exit;
  decltype(&libusb_error_name) error_name;
  decltype(&libusb_get_device_list) get_device_list;
  decltype(&libusb_free_device_list) free_device_list;
  decltype(&libusb_get_device_descriptor) get_device_descriptor;
  decltype(&libusb_get_active_config_descriptor) get_active_config_descriptor;
  decltype(&libusb_get_config_descriptor) get_config_descriptor;
  decltype(&libusb_free_config_descriptor) free_config_descriptor;
  decltype(&libusb_get_bus_number) get_bus_number;
  decltype(&libusb_get_device_address) get_device_address;
  decltype(&libusb_open) open;
  decltype(&libusb_close) close;
  decltype(&libusb_set_auto_detach_kernel_driver) set_auto_detach_kernel_driver;
  decltype(&libusb_claim_interface) claim_interface;
  decltype(&libusb_release_interface) release_interface;
  decltype(&libusb_set_interface_alt_setting) set_interface_alt_setting;
  decltype(&libusb_clear_halt) clear_halt;
  decltype(&libusb_bulk_transfer) bulk_transfer;
};

// The functions, loaded on the first call (safe from several threads at
// once); later calls return the same table or the same error. The library
// stays loaded. The error names the library and why it could not be used
// ("cannot load libusb (libusb-1.0.so.0: cannot open shared object file:
// ...)").
[[nodiscard]] Expected<const Api*, std::string> load();

}  // namespace qlix_lib::adb::protocol::lazy_usb
