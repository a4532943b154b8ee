# The USB listing over fake device trees: the device bridge's USB tests run
# again under umockdev-run (when it is installed), once with an empty tree
# and once with one headset whose ADB interface cannot really be opened.
find_program(QLIX_UMOCKDEV_RUN umockdev-run)
if(QLIX_UMOCKDEV_RUN AND TARGET qlix_adb_tests)
  set(qlix_usb_filter "--gtest_filter=LibraryBackendUsb.*:AdbProtocolUsb.*")
  add_test(NAME adb.usb.umockdev.empty
           COMMAND ${QLIX_UMOCKDEV_RUN} -- $<TARGET_FILE:qlix_adb_tests> ${qlix_usb_filter})
  set_tests_properties(adb.usb.umockdev.empty PROPERTIES ENVIRONMENT "QLIX_EXPECT_USB=none")
  add_test(NAME adb.usb.umockdev.adb_device
           COMMAND ${QLIX_UMOCKDEV_RUN} --device ${CMAKE_CURRENT_LIST_DIR}/tests/fixtures/adb_headset.umockdev --
                   $<TARGET_FILE:qlix_adb_tests> ${qlix_usb_filter})
  set_tests_properties(adb.usb.umockdev.adb_device PROPERTIES ENVIRONMENT "QLIX_EXPECT_USB=adb-tree")
endif()
