# Tests of the buffers of the I/O stack (chained byte buffers, their queue,
# cursors and appenders) and of the chain-facing layer of the compression
# codecs (drosk_codec).

qlix_native_test(drosk_buffers_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/CodecTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CursorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IoChunkQueueTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IoChunkTest.cpp
  LIBS drosk drosk_codec
  LABEL drosk)

qlix_native_test(drosk_buffers_concurrent_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/IoChunkConcurrencyTest.cpp
  LIBS drosk
  LABEL drosk
  CONCURRENT)

foreach(target codec buffers)
  qlix_add_fuzzer(drosk_${target}_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/${target}_fuzz.cpp
    LIBS drosk drosk_codec
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/${target}
    LABELS drosk)
endforeach()
