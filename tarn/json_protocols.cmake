# The JSON text machinery and the SimpleJSON protocol on top of it.
target_sources(tarn PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/protocol/JSONProtocolCommon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/protocol/SimpleJSONProtocol.cpp)

qlix_native_test(tarn_json_protocol_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/JsonProtocolTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/SimpleJsonSizeTest.cpp
  LIBS tarn nlohmann_json::nlohmann_json
  LABEL tarn)

# The differential run of the JSON protocols against the independent
# reference, once it is in the tree.
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/tarn_oracle/json_codec.py)
  qlix_native_script_test(tarn.oracle_differential_json
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/oracle_differential.py
            $<TARGET_FILE:tarn_value_tool> ${PROJECT_SOURCE_DIR}/tests/tarn_oracle/codec.py
            --protocols json,simplejson
    LABELS tarn)
endif()

foreach(target simplejson_read json_read)
  qlix_add_fuzzer(tarn_${target}_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/${target}_fuzz.cpp
    LIBS tarn nlohmann_json::nlohmann_json
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/${target}
    LABELS tarn)
endforeach()
