#include "adb/protocol/lazy_usb.h"

#include "utils/shared_library.h"

namespace qlix_lib::adb::protocol::lazy_usb {
namespace {

qlix_lib::utils::LoadedApi<Api> open_library() {
  qlix_lib::utils::LoadedApi<Api> out;
  qlix_lib::utils::SharedLibrary library(kLibrary, "libusb");
  if (!library.open(out.error)) return out;
  Api& a = out.api;
  std::string& e = out.error;
  auto r = [&](const char* name, auto& slot) { return library.resolve(name, slot, e); };
  // Stops at the first missing function, which `error` names.
  (void)(r("libusb_init", a.init) && r("libusb_exit", a.exit) && r("libusb_error_name", a.error_name) &&
         r("libusb_get_device_list", a.get_device_list) && r("libusb_free_device_list", a.free_device_list) &&
         r("libusb_get_device_descriptor", a.get_device_descriptor) &&
         r("libusb_get_active_config_descriptor", a.get_active_config_descriptor) &&
         r("libusb_get_config_descriptor", a.get_config_descriptor) &&
         r("libusb_free_config_descriptor", a.free_config_descriptor) && r("libusb_get_bus_number", a.get_bus_number) &&
         r("libusb_get_device_address", a.get_device_address) && r("libusb_open", a.open) &&
         r("libusb_close", a.close) && r("libusb_set_auto_detach_kernel_driver", a.set_auto_detach_kernel_driver) &&
         r("libusb_claim_interface", a.claim_interface) && r("libusb_release_interface", a.release_interface) &&
         r("libusb_set_interface_alt_setting", a.set_interface_alt_setting) && r("libusb_clear_halt", a.clear_halt) &&
         r("libusb_bulk_transfer", a.bulk_transfer));
  return out;
}

}  // namespace

Expected<const Api*, std::string> load() {
  static const qlix_lib::utils::LoadedApi<Api> loaded = open_library();
  return loaded.get();
}

}  // namespace qlix_lib::adb::protocol::lazy_usb
