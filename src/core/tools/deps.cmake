# Build settings of the tool manager (src/core/tools): the update feed's
# base address and the two public download endpoints (each overridable at
# run time with QLIX_ENDPOINT_TOOLS_FEED, QLIX_ENDPOINT_TOOLS_PERFETTO and
# QLIX_ENDPOINT_TOOLS_UNITY_HUB), and the SHA-256 each direct download must
# have: five fields separated by "," in the order macOS arm64, macOS x64,
# Windows x64, Linux x64, Linux arm64. An empty digest refuses the download.
# zlib is loaded on first use for ZIP archives (only its header is needed).
set(QLIX_TOOLS_FEED_BASE_URL "https://www.zelt.example"
  CACHE STRING "Base address of the store applications' update feed")
set(QLIX_TOOLS_PERFETTO_BASE_URL "https://perfetto-downloads.zelt.example"
  CACHE STRING "Base address of the trace-processor tool downloads")
set(QLIX_TOOLS_UNITY_HUB_BASE_URL "https://unityhub-downloads.zelt.example"
  CACHE STRING "Base address of the Unity Hub downloads")
set(QLIX_TOOLS_PERFETTO_SHA256 ",,,," CACHE STRING "SHA-256 of the trace-processor tool downloads, per platform")
set(QLIX_TOOLS_UNITY_HUB_SHA256 ",,,," CACHE STRING "SHA-256 of the Unity Hub downloads, per platform")
foreach(_var QLIX_TOOLS_FEED_BASE_URL QLIX_TOOLS_PERFETTO_BASE_URL QLIX_TOOLS_UNITY_HUB_BASE_URL)
  if(NOT "${${_var}}" MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "${_var} must be an https origin without a path")
  endif()
endforeach()
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/registry.cpp ${CMAKE_CURRENT_LIST_DIR}/appcast.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS
  "QLIX_TOOLS_FEED_BASE_URL=\"${QLIX_TOOLS_FEED_BASE_URL}\""
  "QLIX_TOOLS_PERFETTO_BASE_URL=\"${QLIX_TOOLS_PERFETTO_BASE_URL}\""
  "QLIX_TOOLS_UNITY_HUB_BASE_URL=\"${QLIX_TOOLS_UNITY_HUB_BASE_URL}\""
  "QLIX_TOOLS_PERFETTO_SHA256=\"${QLIX_TOOLS_PERFETTO_SHA256}\""
  "QLIX_TOOLS_UNITY_HUB_SHA256=\"${QLIX_TOOLS_UNITY_HUB_SHA256}\"")
find_package(ZLIB REQUIRED)
qlix_compile_only(qlix_zlib_headers ZLIB::ZLIB)
target_link_libraries(qlix_lib PUBLIC qlix_zlib_headers ${CMAKE_DL_LIBS})
