# Buffers of the I/O stack: chained byte buffers, their queue, cursors and
# appenders, and the chain-facing layer of the compression codecs.
find_package(ZLIB REQUIRED)

target_sources(drosk PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/compression/Codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compression/Zlib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/Cursor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/IoChunk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/IoChunkQueue.cpp)
target_link_libraries(drosk PRIVATE ZLIB::ZLIB)

qlix_native_test(drosk_buffers_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/CodecTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CursorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IoChunkQueueTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IoChunkTest.cpp
  LIBS drosk
  LABEL drosk)

qlix_native_test(drosk_buffers_concurrent_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/IoChunkConcurrencyTest.cpp
  LIBS drosk
  LABEL drosk
  CONCURRENT)

foreach(target codec buffers)
  qlix_add_fuzzer(drosk_${target}_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/${target}_fuzz.cpp
    LIBS drosk
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/${target}
    LABELS drosk)
endforeach()
