# Tests of the system layer of drosk: thread and process identity, at-fork
# handlers, file descriptors and file I/O, locks and futexes, locality,
# random numbers, sockets, allocators, queues and lifetime helpers.

qlix_native_test(drosk_system_tests
  SOURCES
    tests/system/ContextSlotTest.cpp
    tests/system/LocalityTest.cpp
    tests/system/LoggingTest.cpp
    tests/system/RandomTest.cpp
    tests/system/ThreadIdTest.cpp
  LIBS drosk
  LABEL drosk)

qlix_native_test(drosk_system_concurrent_tests
  SOURCES
    tests/system/LifetimeTest.cpp
    tests/system/QueueTest.cpp
    tests/system/SignalSafeAllocatorTest.cpp
    tests/system/SyncTest.cpp
  LIBS drosk
  LABEL drosk
  CONCURRENT)

# Fork hooks, files and socket calls over the system library alone, linked
# whole: a call from any of its sources into a library above fails to link
# here.
qlix_native_test(drosk_system_alone_tests
  SOURCES
    tests/system/AtForkTest.cpp
    tests/system/FileTest.cpp
    tests/system/NetOpsTest.cpp
  LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,drosk_system>"
  LABEL drosk)

# The allocators on their own, without the logger above them.
qlix_native_test(drosk_memory_alone_tests
  SOURCES tests/system/CoreAllocatorAloneTest.cpp
  LIBS drosk_memory
  LABEL drosk)
