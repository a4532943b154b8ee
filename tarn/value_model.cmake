# The runtime flags and pluggable functions, the protocol value model, its
# hashing and conversion, and masked protocol data.
target_sources(tarn PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/Flags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/server/LoggingEvent.cpp)

# Flag reads and first hook calls from many threads: run under TSan too.
qlix_native_test(tarn_flags_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/FlagsTest.cpp
  LIBS tarn
  LABEL tarn
  CONCURRENT)
