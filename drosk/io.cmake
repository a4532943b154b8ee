# Tests of the asynchronous I/O layer (drosk_io): the event loop, its
# timers, loop threads and loop-local storage, sockets and addresses, and
# the asynchronous log writers.

qlix_native_test(drosk_io_tests
  SOURCES
    tests/io/AsyncLogWriterTest.cpp
    tests/io/AsyncStackTest.cpp
    tests/io/IoLoopTest.cpp
    tests/io/TimerWheelTest.cpp
  LIBS drosk_io
  LABEL drosk)

qlix_native_test(drosk_io_concurrent_tests
  SOURCES
    tests/io/AsyncLogWriterConcurrentTest.cpp
    tests/io/IoLoopThreadTest.cpp
  LIBS drosk_io
  LABEL drosk
  CONCURRENT)

qlix_native_test(drosk_net_tests
  SOURCES
    tests/io/IPAddressTest.cpp
    tests/io/IoFdSocketTest.cpp
    tests/io/IoSocketTest.cpp
    tests/io/NetOpsTest.cpp
    tests/io/SocketAddressTest.cpp
  ALONE
    tests/io/ObserverContainerTest.cpp
    tests/io/TcpInfoTest.cpp
  LIBS drosk_io
  LABEL drosk)

# The socket's write queue and its entry arithmetic, without a socket.
qlix_native_test(drosk_write_queue_tests
  SOURCES tests/io/WriteQueueTest.cpp
  LIBS drosk_io
  LABEL drosk)

# Links the I/O layer without naming its log writers.
qlix_native_test(drosk_io_link_tests
  SOURCES tests/io/StreamHandlerLinkTest.cpp
  LIBS drosk_io
  LABEL drosk)

# Address parsing compared with Python's ipaddress over a generated corpus.
add_executable(drosk_ip_dump tests/io/ip_dump.cpp)
target_compile_options(drosk_ip_dump PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(drosk_ip_dump PRIVATE drosk_io)
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME drosk.ip_corpus
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/io/ip_corpus_check.py
      $<TARGET_FILE:drosk_ip_dump> 20000)
  set_tests_properties(drosk.ip_corpus PROPERTIES LABELS "native;drosk" TIMEOUT 300)
endif()
if(TARGET native_tests)
  add_dependencies(native_tests drosk_ip_dump)
endif()

qlix_native_test(drosk_net_concurrent_tests
  SOURCES
    tests/io/IoSocketConcurrentTest.cpp
    tests/io/ShutdownSocketSetRaceTest.cpp
  LIBS drosk_io
  LABEL drosk
  CONCURRENT)

qlix_add_fuzzer(drosk_address_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/address_fuzz.cpp
  LIBS drosk_io
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/address
  LABELS drosk)
