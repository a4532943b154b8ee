# Libraries and build settings of the performance module (src/core/perf):
# libcurl for its HTTP calls (loaded on the first request, see
# utils/lazy_curl.h, so only its headers), OpenSSL's libcrypto for the
# SHA-256 check of the downloaded trace processor (loaded on first use too,
# see utils/lazy_crypto.h).
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
qlix_compile_only(qlix_curl_headers CURL::libcurl)
qlix_compile_only(qlix_crypto_headers OpenSSL::Crypto)
target_link_libraries(qlix_lib PUBLIC qlix_curl_headers qlix_crypto_headers ${CMAKE_DL_LIBS})

# Where the pinned trace processor build is downloaded from (overridable at
# run time with QLIX_ENDPOINT_TRACE_PROCESSOR) and the SHA-256 digest each
# platform's build must have. An empty digest refuses every download.
set(QLIX_TRACE_PROCESSOR_BASE_URL "https://traceprocessor.zelt.example"
  CACHE STRING "Base address of the trace processor downloads")
set(QLIX_TRACE_PROCESSOR_SHA256_MAC_ARM64 "" CACHE STRING "SHA-256 of the mac-arm64 trace processor build")
set(QLIX_TRACE_PROCESSOR_SHA256_LINUX_AMD64 "" CACHE STRING "SHA-256 of the linux-amd64 trace processor build")
set(QLIX_TRACE_PROCESSOR_SHA256_LINUX_ARM64 "" CACHE STRING "SHA-256 of the linux-arm64 trace processor build")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/processor.cpp PROPERTIES COMPILE_DEFINITIONS
  "QLIX_TRACE_PROCESSOR_BASE_URL=\"${QLIX_TRACE_PROCESSOR_BASE_URL}\";QLIX_TRACE_PROCESSOR_SHA256_MAC_ARM64=\"${QLIX_TRACE_PROCESSOR_SHA256_MAC_ARM64}\";QLIX_TRACE_PROCESSOR_SHA256_LINUX_AMD64=\"${QLIX_TRACE_PROCESSOR_SHA256_LINUX_AMD64}\";QLIX_TRACE_PROCESSOR_SHA256_LINUX_ARM64=\"${QLIX_TRACE_PROCESSOR_SHA256_LINUX_ARM64}\"")

# The unit tests serve the pinned download from a loopback HTTP server.
if(TARGET qlix_core_tests)
  find_library(QLIX_CPP_HTTPLIB cpp-httplib REQUIRED)
  target_link_libraries(qlix_core_tests PRIVATE ${QLIX_CPP_HTTPLIB})
endif()
