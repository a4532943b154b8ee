# service: the client of the on-device service (its wire format and the
# client over a Rivet connection), in the addon's core library (media.cmake
# makes it).
target_sources(tessarine_core PRIVATE
  src/TessarineNative/service/DeviceServiceWire.cpp
  src/TessarineNative/service/RivetDeviceClient.cpp)
target_link_libraries(tessarine_core PUBLIC tarn_rivet tarn_rivet_client)
# The device service's records and its generated client.
tarn_generate(TARGET tessarine_core
  SCHEMA ${CMAKE_CURRENT_LIST_DIR}/src/TessarineNative/service/tessarine_tarn.json
  OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/tessarine)
# The addon is a shared library: everything linked into it is built
# position-independent, the metadata records included.
set_target_properties(tarn_rpc_metadata PROPERTIES POSITION_INDEPENDENT_CODE ON)

qlix_native_test(tessarine_service_wire_tests
  SOURCES tests/DeviceServiceWireTest.cpp
  LIBS tessarine_core
  LABEL addons)

# The client against the Node stand-in of the service, playing the media and
# trace fixtures.
find_program(TESSARINE_NODE node)
set(_service_standin ${PROJECT_SOURCE_DIR}/tests/rivet_standin/standin.js)
if(TESSARINE_NODE AND EXISTS ${_service_standin})
  # RivetDeviceClientTest: the session's client; TessarineClientTest: the
  # generated client's call forms, errors and interceptors.
  foreach(_pair IN ITEMS "RivetDeviceClient;service_client" "TessarineClient;generated_client")
    list(GET _pair 0 _test)
    list(GET _pair 1 _name)
    qlix_native_test(tessarine_${_name}_tests
      SOURCES tests/${_test}Test.cpp
      LIBS tessarine_core
      LABEL addons
      CONCURRENT)
    add_dependencies(tessarine_${_name}_tests tessarine_media_fixtures tessarine_trace_fixtures)
    target_compile_definitions(tessarine_${_name}_tests PRIVATE
      TESSARINE_NODE="${TESSARINE_NODE}"
      TESSARINE_FAKE_ADB="${CMAKE_CURRENT_LIST_DIR}/tests/fake_adb"
      TESSARINE_SERVICE_STANDIN="${_service_standin}"
      TESSARINE_MEDIA_FIXTURES="${CMAKE_CURRENT_BINARY_DIR}/media_fixtures"
      TESSARINE_TRACE_FIXTURES="${CMAKE_CURRENT_BINARY_DIR}/trace_fixtures")
  endforeach()
endif()

qlix_add_fuzzer(tessarine_video_element_fuzz
  SOURCES fuzz/video_element_fuzz.cpp
  LIBS tessarine_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/video_element
  LABELS addons)
