# metrics: trace chunks decoded into throttled counter samples, in the
# addon's core library (media.cmake makes it), on protozero's reader.
find_path(TESSARINE_PROTOZERO_INCLUDE protozero/pbf_reader.hpp REQUIRED)
target_sources(tessarine_core PRIVATE
  src/TessarineNative/metrics/MetricsDecoding.cpp
  src/TessarineNative/metrics/MetricsSession.cpp)
target_include_directories(tessarine_core SYSTEM PRIVATE ${TESSARINE_PROTOZERO_INCLUDE})

# Trace chunks encoded at build time from text fixtures with protoc and a
# subset schema written from the trace format's field numbers.
find_program(TESSARINE_PROTOC protoc REQUIRED)
set(_trace_fixtures ${CMAKE_CURRENT_BINARY_DIR}/trace_fixtures)
file(MAKE_DIRECTORY ${_trace_fixtures})
file(GLOB _trace_texts CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/fixtures/*.textpb)
set(_trace_chunks)
foreach(text ${_trace_texts})
  get_filename_component(stem ${text} NAME_WE)
  add_custom_command(OUTPUT ${_trace_fixtures}/${stem}.pb
    COMMAND sh -c "\"$0\" --proto_path=\"$1\" --encode=Trace trace_subset.proto < \"$2\" > \"$3\""
            ${TESSARINE_PROTOC} ${CMAKE_CURRENT_LIST_DIR}/tests/fixtures ${text} ${_trace_fixtures}/${stem}.pb
    DEPENDS ${text} ${CMAKE_CURRENT_LIST_DIR}/tests/fixtures/trace_subset.proto
    VERBATIM)
  list(APPEND _trace_chunks ${_trace_fixtures}/${stem}.pb)
endforeach()
add_custom_target(tessarine_trace_fixtures DEPENDS ${_trace_chunks})

qlix_native_test(tessarine_metrics_tests
  SOURCES
    tests/MetricsDecodingTest.cpp
    tests/MetricsSessionTest.cpp
  LIBS tessarine_core
  LABEL addons)
add_dependencies(tessarine_metrics_tests tessarine_trace_fixtures)
target_compile_definitions(tessarine_metrics_tests PRIVATE TESSARINE_TRACE_FIXTURES="${_trace_fixtures}")

# Replaces the global operator new to count what decoding allocates: its own
# binary.
qlix_native_test(tessarine_metrics_allocation_tests
  SOURCES tests/MetricsAllocationTest.cpp
  LIBS tessarine_core
  LABEL addons)
target_compile_definitions(tessarine_metrics_allocation_tests PRIVATE TESSARINE_TRACE_FIXTURES="${_trace_fixtures}")

qlix_native_test(tessarine_metrics_stream_tests
  SOURCES tests/MetricsStreamTest.cpp
  LIBS tessarine_core
  LABEL addons
  CONCURRENT)
target_compile_definitions(tessarine_metrics_stream_tests PRIVATE TESSARINE_TRACE_FIXTURES="${_trace_fixtures}")

qlix_add_fuzzer(tessarine_metrics_decode_fuzz
  SOURCES fuzz/metrics_decode_fuzz.cpp
  LIBS tessarine_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/metrics_decode
  LABELS addons)
