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
  LIBS tarn_rpc_metadata
  LABEL tarn)
