# Libraries of the ADB client protocol layer (src/adb/protocol): OpenSSL 3
# for the RSA keys of direct connections, libusb 1.0 for USB devices.
# Neither is linked: the keys load libcrypto on first use
# (utils/lazy_crypto.h), the USB transport libusb (lazy_usb.h), so only
# their headers are needed here.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
qlix_compile_only(qlix_crypto_headers OpenSSL::Crypto)
qlix_compile_only(qlix_libusb_headers PkgConfig::LIBUSB)
target_link_libraries(qlix_lib PUBLIC qlix_crypto_headers qlix_libusb_headers ${CMAKE_DL_LIBS})
# The unit tests check signatures and file digests with libcrypto themselves.
if(TARGET qlix_adb_tests)
  target_link_libraries(qlix_adb_tests PRIVATE OpenSSL::Crypto)
endif()
