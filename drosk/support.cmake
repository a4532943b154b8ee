# Tests of the support layer of drosk (the shared mutex and synchronized
# values, thread-local storage, singletons, observers, logging) and of the
# codecs (drosk_codec).

qlix_native_test(drosk_support_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/AtomicGrowArrayTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/BriskCodecTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/CoroFrameTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/CustomLogFormatterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/HostAndPortTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/LoggingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ObserverCycleTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ProcessFlagsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/RuntimeFlagTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/SharedMutexTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/SingletonTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ZlibInteropTest.cpp
  ALONE
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/CodecFactoryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ThreadLocalTest.cpp
  LIBS drosk drosk_codec
  LABEL drosk)

# Replaces the C allocator to count its calls, so it runs alone.
qlix_native_test(drosk_static_instances_alloc_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/support/StaticInstancesAllocTest.cpp
  LIBS drosk
  LABEL drosk)
target_include_directories(drosk_static_instances_alloc_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/native)

# Counts the allocations of log delivery, so it runs alone too.
qlix_native_test(drosk_log_alloc_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/support/LogDeliveryAllocTest.cpp
  LIBS drosk
  LABEL drosk)
target_include_directories(drosk_log_alloc_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/native)

qlix_native_test(drosk_support_concurrent_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/AtomicGrowArrayConcurrentTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ContextPoolTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/LoggingConcurrentTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ObserverHandleTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/SharedMutexConcurrentTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ThreadLocalConcurrentTest.cpp
  ALONE
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/SharedMutexStressTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/ObserverTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/support/SingletonForkTest.cpp
  LIBS drosk drosk_codec
  LABEL drosk
  CONCURRENT)

# Its children end by exit() after a fork of a threaded parent: a program of
# its own, whose sanitizer options suit such children.
qlix_native_test(drosk_singleton_fork_matrix_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/support/SingletonForkMatrixTest.cpp
  LIBS drosk
  LABEL drosk
  CONCURRENT)

# Forks beside a thread half-way through a step (a count's switch, a
# cancellation source's list, a refresh task taken): like the matrix, its
# children end after a fork of a threaded parent.
qlix_native_test(drosk_fork_midway_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/support/ForkMidwayStateTest.cpp
  LIBS drosk drosk_io drosk_fibers
  LABEL drosk
  CONCURRENT)

# Forks that must return beside threads that wait, churn or stop inside a
# short section; it replaces operator new to stop a thread in one of its
# allocations, and its children end after a fork of a threaded parent.
qlix_native_test(drosk_fork_bound_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/support/ForkBoundTest.cpp
  LIBS drosk drosk_io
  LABEL drosk
  CONCURRENT)

# Two per-thread singletons that clash: the process ends before main.
add_executable(drosk_per_thread_singleton_clash ${CMAKE_CURRENT_LIST_DIR}/tests/support/PerThreadSingletonClash.cpp)
target_compile_options(drosk_per_thread_singleton_clash PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(drosk_per_thread_singleton_clash PRIVATE drosk)
qlix_native_script_test(drosk_per_thread_singleton_clash
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:drosk_per_thread_singleton_clash>
    -P ${CMAKE_CURRENT_LIST_DIR}/tests/support/ExpectClash.cmake
  LABELS drosk)
if(TARGET native_tests)
  add_dependencies(native_tests drosk_per_thread_singleton_clash)
endif()

# Forks beside threads busy with the library's shared objects (a codec
# context pool, an event loop's lists, log lines, cancellation callbacks,
# singleton references): like the matrix, its children run on after a fork
# of a threaded parent.
qlix_native_test(drosk_fork_beside_busy_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/support/ForkBesideBusyThreadsTest.cpp
  LIBS drosk drosk_io drosk_codec
  LABEL drosk
  CONCURRENT)

# Forks beside a thread half-way through making or changing something
# process-wide (a first making behind a function-local static, the list of
# request contexts, a logging configuration update); it replaces operator
# new to stop a thread in one of its allocations, and its children end after
# a fork of a threaded parent.
qlix_native_test(drosk_fork_half_made_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/support/ForkHalfMadeTest.cpp
  LIBS drosk drosk_io
  LABEL drosk
  CONCURRENT)

# The census of what a forked child may meet locked: every lock-like object
# of the native libraries (drosk, tarn, brisk and the addons) and every call
# into the C library's locked state is a fork-aware kind or has its reason
# in the census's table.
qlix_native_script_test(drosk.fork_lock_census
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/fork_lock_census.py
  LABELS drosk)

# The census of the function-local statics a forked child may find half-made:
# each one with an initialiser that is not a constant is made at load or has
# its reason in the census's table.
qlix_native_script_test(drosk.fork_static_census
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/fork_static_census.py
  LABELS drosk)
