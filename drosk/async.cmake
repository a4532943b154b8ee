# Tests of the asynchronous core of drosk (executors and keep-alives, futures
# over their shared core, cancellation, batons, execution observers, hazard
# pointers and the request context), and of the fibers (drosk_fibers).

qlix_native_test(drosk_async_tests
  SOURCES
    tests/async/ExecutionObserverTest.cpp
    tests/async/ExecutorTest.cpp
  ALONE
    tests/async/FutureTest.cpp
  LIBS drosk
  LABEL drosk)

qlix_native_test(drosk_async_concurrent_tests
  SOURCES
    tests/async/BatonTest.cpp
    tests/async/CancellationTest.cpp
    tests/async/FutureRaceTest.cpp
    tests/async/HazardPointerTest.cpp
    tests/async/RequestContextTest.cpp
  LIBS drosk
  LABEL drosk
  CONCURRENT)

qlix_native_test(drosk_fibers_tests
  SOURCES tests/async/FiberTest.cpp
  LIBS drosk_fibers
  LABEL drosk)
target_compile_options(drosk_fibers_tests PRIVATE -fno-omit-frame-pointer)

qlix_native_test(drosk_fibers_concurrent_tests
  SOURCES tests/async/FiberConcurrentTest.cpp
  LIBS drosk_fibers
  LABEL drosk
  CONCURRENT)

qlix_native_test(drosk_async_io_tests
  SOURCES tests/async/IoLoopExecutorTest.cpp
  LIBS drosk_io drosk_futures
  LABEL drosk)
