# Libraries of the ADB client protocol layer (src/adb/protocol): OpenSSL 3
# for the RSA keys of direct connections, libusb 1.0 for USB devices.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
target_link_libraries(qlix_lib PUBLIC OpenSSL::Crypto PkgConfig::LIBUSB)
