# Frames compressed by worker threads: jobs, their ordering and the stream
# integration.
target_sources(brisk PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/compress/parallel.cpp)

qlix_native_test(brisk_compress_mt_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/compress_mt_test.cpp
  LIBS brisk brisk_compress_test_support
  LABEL brisk
  CONCURRENT)
target_include_directories(brisk_compress_mt_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
