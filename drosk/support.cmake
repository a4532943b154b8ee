# The support layer of drosk: the shared mutex and synchronized values,
# thread-local storage, singletons, observers, logging and the codecs.
target_sources(drosk PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/compression/Brisk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compression/BriskContextPools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compression/CodecFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/coro/CoroFrame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logging/CustomLogFormatter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logging/LogCategory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logging/LogHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logging/LogLevel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logging/LogMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logging/LogStreamProcessor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/logging/LoggerRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/support/HostAndPort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/support/Observer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/support/ProcessFlags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/support/RuntimeFlag.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/support/Singleton.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/support/ThreadLocal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/support/TypeKeyedStaticInstances.cpp)
# The compressor's frames come from the compressor library; process flags
# are gflags, public so that the libraries above define theirs the same way.
find_package(gflags REQUIRED)
target_link_libraries(drosk PUBLIC brisk gflags)

qlix_native_test(drosk_support_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/AtomicGrowArrayTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/BriskCodecTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/CodecFactoryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/CoroFrameTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/CustomLogFormatterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/HostAndPortTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/LoggingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ObserverCycleTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ProcessFlagsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/RuntimeFlagTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/SharedMutexTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/SingletonTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ThreadLocalTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ZlibInteropTest.cpp
  LIBS drosk
  LABEL drosk)

# Replaces the C allocator to count its calls, so it runs alone.
qlix_native_test(drosk_static_instances_alloc_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/support/StaticInstancesAllocTest.cpp
  LIBS drosk
  LABEL drosk)
target_include_directories(drosk_static_instances_alloc_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/native)

qlix_native_test(drosk_support_concurrent_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/AtomicGrowArrayConcurrentTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ContextPoolTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/LoggingConcurrentTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ObserverHandleTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ObserverTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/SharedMutexConcurrentTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ThreadLocalConcurrentTest.cpp
  LIBS drosk
  LABEL drosk
  CONCURRENT)
