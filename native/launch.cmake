# launch: running adb children and starting the on-device service through
# them, in the addon's core library (media.cmake makes it).
target_sources(tessarine_core PRIVATE
  src/TessarineNative/launch/AdbCommand.cpp
  src/TessarineNative/launch/ServiceLaunch.cpp)

# The launch tests drive a fake adb: a script that records its arguments and
# plays a scenario (tests/fake_adb).
qlix_native_test(tessarine_launch_tests
  SOURCES
    tests/AdbCommandTest.cpp
  ALONE
    tests/ServiceLaunchTest.cpp
  LIBS tessarine_core
  LABEL addons)
target_compile_definitions(tessarine_launch_tests PRIVATE
  TESSARINE_FAKE_ADB="${CMAKE_CURRENT_LIST_DIR}/tests/fake_adb")
