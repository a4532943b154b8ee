# The runtime flags and pluggable functions, the protocol value model, its
# hashing and conversion, and masked protocol data.
target_sources(tarn PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/Flags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/server/LoggingEvent.cpp)

# Flag reads and first hook calls from many threads: run under TSan too.
qlix_native_test(tarn_flags_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/FlagsTest.cpp
  LIBS tarn tarn_rpc_metadata
  LABEL tarn
  CONCURRENT)

# The protocol value model: values and objects, their codecs, order, hash
# and conversion to dynamic documents.
find_path(TARN_XXHASH_INCLUDE xxhash.h REQUIRED)
find_library(TARN_XXHASH_LIB xxhash REQUIRED)
target_sources(tarn PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/idl/detail/ProtocolValue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/idl/detail/ProtocolValueCodec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/idl/ProtocolMask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/idl/ValueModelJson.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/idl/MaskedProtocolData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/idl/ValueModelRegistration.cpp)
target_include_directories(tarn PRIVATE ${TARN_XXHASH_INCLUDE})
target_link_libraries(tarn PRIVATE ${TARN_XXHASH_LIB})

qlix_native_test(tarn_value_model_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ValueModelTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ValueModelRegistrationTest.cpp
  ALONE
    ${CMAKE_CURRENT_LIST_DIR}/tests/ProtocolMaskTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ValueModelJsonTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/MaskedProtocolDataTest.cpp
  LIBS tarn nlohmann_json::nlohmann_json
  LABEL tarn)

qlix_add_fuzzer(tarn_value_model_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/value_model_fuzz.cpp
  LIBS tarn nlohmann_json::nlohmann_json
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/value_model
  LABELS tarn)

# Replaces the global operator new to watch allocation sizes: its own binary.
qlix_native_test(tarn_value_allocation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ValueAllocationTest.cpp
  LIBS tarn nlohmann_json::nlohmann_json
  LABEL tarn)

# First name-table lookups and registrations from many threads: under TSan too.
qlix_native_test(tarn_value_model_concurrent_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ValueModelConcurrentTest.cpp
  LIBS tarn
  LABEL tarn
  CONCURRENT)

qlix_add_fuzzer(tarn_value_model_json_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/value_model_json_fuzz.cpp
  LIBS tarn nlohmann_json::nlohmann_json
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/value_model_json
  LABELS tarn)
