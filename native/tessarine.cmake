# tessarine: the desktop addon's singleton and service session in the core
# library (media.cmake makes it), and libTessarineNative (module "Native"),
# the Node-API glue around them.
target_sources(tessarine_core PRIVATE
  src/TessarineNative/state/Native.cpp
  src/TessarineNative/state/ServiceSession.cpp
  src/TessarineNative/state/SessionEnvironment.cpp)
target_link_libraries(tessarine_core PUBLIC drosk_io)

qlix_native_test(tessarine_state_tests
  SOURCES tests/ServiceSessionTest.cpp
  LIBS tessarine_core
  LABEL addons
  CONCURRENT)
add_dependencies(tessarine_state_tests tessarine_media_fixtures)
target_compile_definitions(tessarine_state_tests PRIVATE
  TESSARINE_FAKE_ADB="${CMAKE_CURRENT_LIST_DIR}/tests/fake_adb"
  TESSARINE_MEDIA_FIXTURES="${CMAKE_CURRENT_BINARY_DIR}/media_fixtures"
  TESSARINE_TRACE_FIXTURES="${CMAKE_CURRENT_BINARY_DIR}/trace_fixtures")

qlix_node_addon(TessarineNative
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/TessarineNative/addon/Interface.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/TessarineNative/addon/ServiceConnector.cpp
  LIBS tessarine_core)

# Each file runs in a node process of its own: the library registers its
# module once per process.
foreach(suite interface state)
  qlix_node_test(tessarine.node.${suite}
    SCRIPT ${CMAKE_CURRENT_LIST_DIR}/tests/tessarine/${suite}.test.mjs
    ADDON TessarineNative
    ENVIRONMENT "TESSARINE_FAKE_ADB=${CMAKE_CURRENT_LIST_DIR}/tests/fake_adb"
    LABELS tessarine)
endforeach()

# The same module over an in-process device service, for the suites that
# need a client: its streams play the metrics and video fixtures.
qlix_node_addon(TessarineNativeTestService
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/TessarineNative/addon/Interface.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/tessarine/TestServiceConnector.cpp
  LIBS tessarine_core)
qlix_node_test(tessarine.node.service
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/tests/tessarine/service.test.mjs
  ADDON TessarineNativeTestService
  ENVIRONMENT
    "TESSARINE_FAKE_ADB=${CMAKE_CURRENT_LIST_DIR}/tests/fake_adb"
    "TESSARINE_TEST_TRACE=${CMAKE_CURRENT_BINARY_DIR}/trace_fixtures/tracks.pb"
    "TESSARINE_TEST_VIDEO=${CMAKE_CURRENT_BINARY_DIR}/media_fixtures/ramp.h264"
  LABELS tessarine)
# The same over Debian's adb and the stand-in headset (tests/standin).
find_program(TESSARINE_ADB adb)
if(TESSARINE_ADB)
  qlix_node_test(tessarine.node.headset
    SCRIPT ${CMAKE_CURRENT_LIST_DIR}/tests/tessarine/headset.test.mjs
    ADDON TessarineNativeTestService
    ENVIRONMENT
      "TESSARINE_FAKE_ADB=${CMAKE_CURRENT_LIST_DIR}/tests/fake_adb"
      "TESSARINE_TEST_TRACE=${CMAKE_CURRENT_BINARY_DIR}/trace_fixtures/tracks.pb"
      "TESSARINE_TEST_VIDEO=${CMAKE_CURRENT_BINARY_DIR}/media_fixtures/ramp.h264"
    LABELS tessarine)
  # The same road with the addon's own client and the Node stand-in of the
  # service.
  if(EXISTS ${PROJECT_SOURCE_DIR}/tests/rivet_standin/standin.js)
    qlix_node_test(tessarine.node.device
      SCRIPT ${CMAKE_CURRENT_LIST_DIR}/tests/tessarine/device.test.mjs
      ADDON TessarineNative
      ENVIRONMENT
        "TESSARINE_FAKE_ADB=${CMAKE_CURRENT_LIST_DIR}/tests/fake_adb"
        "TESSARINE_TEST_TRACE=${CMAKE_CURRENT_BINARY_DIR}/trace_fixtures/tracks.pb"
        "TESSARINE_TEST_VIDEO=${CMAKE_CURRENT_BINARY_DIR}/media_fixtures/ramp.h264"
      LABELS tessarine)
  endif()
endif()
if(TARGET TessarineNative)
  add_dependencies(TessarineNative tessarine_trace_fixtures tessarine_media_fixtures)
endif()
if(TARGET TessarineNativeTestService)
  add_dependencies(TessarineNativeTestService tessarine_trace_fixtures tessarine_media_fixtures)
endif()
