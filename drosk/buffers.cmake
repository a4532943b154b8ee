# Buffers of the I/O stack: chained byte buffers, their queue, cursors and
# appenders, and the chain-facing layer of the compression codecs.
find_package(ZLIB REQUIRED)

target_sources(drosk PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/io/Cursor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/IoChunk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/io/IoChunkQueue.cpp)

qlix_native_test(drosk_buffers_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/CursorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IoChunkQueueTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IoChunkTest.cpp
  LIBS drosk
  LABEL drosk)
