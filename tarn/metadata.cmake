# The RPC metadata records (request, response, exception, set-up, error,
# stream, push and compression records and their enumerations), generated
# at build time from metadata/schema/RpcMetadata.json into their own
# library. Include them as <tarn/rpc_metadata/RpcMetadata.h>.
set(_tarn_metadata_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/rpc_metadata)
add_library(tarn_rpc_metadata STATIC)
target_compile_options(tarn_rpc_metadata PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(tarn_rpc_metadata PUBLIC tarn)
tarn_generate(TARGET tarn_rpc_metadata
  SCHEMA ${CMAKE_CURRENT_LIST_DIR}/metadata/schema/RpcMetadata.json
  OUT_DIR ${_tarn_metadata_gen}/tarn/rpc_metadata
  STEM RpcMetadata)
target_include_directories(tarn_rpc_metadata PUBLIC ${_tarn_metadata_gen})
if(QLIX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(tarn_rpc_metadata PRIVATE -fsanitize=fuzzer-no-link)
endif()

qlix_native_test(tarn_rpc_metadata_tests
  SOURCES
    tests/metadata/RpcMetadataGoldenTest.cpp
    tests/metadata/RpcMetadataRecordsTest.cpp
    tests/metadata/RpcMetadataJsonSizeTest.cpp
  ALONE
    tests/metadata/RpcMetadataJsonReadTest.cpp
  LIBS tarn_rpc_metadata nlohmann_json::nlohmann_json
  LABEL tarn)

# The records against the independent reference codec, once it is in the
# tree: random values of every record both ways, bounded in time per record.
add_executable(tarn_metadata_tool tests/metadata/metadata_tool.cpp)
target_compile_options(tarn_metadata_tool PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(tarn_metadata_tool PRIVATE tarn_rpc_metadata)
if(TARGET native_tests)
  add_dependencies(native_tests tarn_metadata_tool)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/tarn_oracle/codec.py)
  qlix_native_script_test(tarn.metadata_oracle
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/metadata/metadata_oracle_diff.py
            $<TARGET_FILE:tarn_metadata_tool> ${PROJECT_SOURCE_DIR}/tests/tarn_oracle/codec.py
            ${CMAKE_CURRENT_LIST_DIR}/metadata/schema/RpcMetadata.json --seconds 0.5
    LABELS tarn)
endif()

# Every record's decoder on arbitrary input, in both protocols.
qlix_add_fuzzer(tarn_metadata_read_fuzz
  SOURCES fuzz/metadata_read_fuzz.cpp
  LIBS tarn_rpc_metadata
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/metadata_read
  LABELS tarn)
