# Tests of the data layer of drosk: hashes and checksums, the Chunked hash
# tables, the sorted vector map, dynamic values with JSON pointers, and the
# JSON writer and reader.

qlix_native_test(drosk_data_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/HashTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ChecksumTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ChunkedTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/DynamicTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/JsonTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/FlatSortedMapTest.cpp
  LIBS drosk
  LABEL drosk)

qlix_native_test(drosk_data_concurrent_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/DataConcurrencyTest.cpp
  LIBS drosk
  LABEL drosk
  CONCURRENT)

# Interoperation with another JSON implementation (nlohmann-json).
find_package(nlohmann_json 3 QUIET)
if(nlohmann_json_FOUND)
  qlix_native_test(drosk_json_peer_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/JsonPeerTest.cpp
    LIBS drosk nlohmann_json::nlohmann_json
    LABEL drosk)
endif()

# The differential against the independent oracles in tests/drosk_data/.
add_executable(drosk_data_tool ${CMAKE_CURRENT_LIST_DIR}/tests/data_tool.cpp)
target_compile_options(drosk_data_tool PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(drosk_data_tool PRIVATE drosk)
if(TARGET native_tests)
  add_dependencies(native_tests drosk_data_tool)
endif()
qlix_native_script_test(drosk.data_oracle
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/data_oracle.py
    --tool $<TARGET_FILE:drosk_data_tool>
    --oracle ${PROJECT_SOURCE_DIR}/tests/drosk_data
  LABELS drosk)

foreach(target json chunked)
  qlix_add_fuzzer(drosk_${target}_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/${target}_fuzz.cpp
    LIBS drosk
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/${target}
    LABELS drosk)
endforeach()
