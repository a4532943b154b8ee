# The support layer of drosk: the shared mutex and synchronized values,
# thread-local storage, singletons, observers, logging and the codecs.
qlix_native_test(drosk_support_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/SharedMutexTest.cpp
  LIBS drosk
  LABEL drosk)

qlix_native_test(drosk_support_concurrent_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/SharedMutexConcurrentTest.cpp
  LIBS drosk
  LABEL drosk
  CONCURRENT)
