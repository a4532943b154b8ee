# The record code generator: schema (JSON) -> C++ records with Compact and
# Binary codecs, size bounds, name tables and enum lookups, built on
# <tarn/GeneratedSupport.h>. Other libraries generate their records with
# tarn_generate(); the generator's own tests live here.

set(TARN_GEN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/codegen/tarn_gen.py CACHE INTERNAL "The record code generator")

# tarn_generate(TARGET target SCHEMA file OUT_DIR dir [STEM name])
# Generates <OUT_DIR>/<STEM>.h and <STEM>.cpp at build time (STEM defaults
# to the schema's file name without its extension), adds them to TARGET and
# puts OUT_DIR on its include path; the target links tarn for the support
# headers. The outputs are regenerated when the schema or the generator
# changes.
function(tarn_generate)
  cmake_parse_arguments(ARG "" "TARGET;SCHEMA;OUT_DIR;STEM" "" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_SCHEMA OR NOT ARG_OUT_DIR)
    message(FATAL_ERROR "tarn_generate needs TARGET, SCHEMA and OUT_DIR")
  endif()
  get_filename_component(schema ${ARG_SCHEMA} ABSOLUTE)
  if(ARG_STEM)
    set(stem ${ARG_STEM})
  else()
    get_filename_component(stem ${schema} NAME_WE)
  endif()
  set(outputs ${ARG_OUT_DIR}/${stem}.h ${ARG_OUT_DIR}/${stem}.cpp)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${TARN_GEN_SCRIPT} ${schema} --out-dir ${ARG_OUT_DIR} --stem ${stem}
    DEPENDS ${TARN_GEN_SCRIPT} ${schema}
    COMMENT "Generating tarn records from ${stem}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${outputs})
  target_include_directories(${ARG_TARGET} PUBLIC ${ARG_OUT_DIR})
endfunction()

# The generator's output for the test schema is checked in; this test
# regenerates it and fails with a diff on any change, and checks the
# generator's refusals of bad schemas.
qlix_native_script_test(tarn.codegen_golden
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/codegen/tests/test_tarn_gen.py
  LABELS tarn)

# The test schema's records, compiled once for the tests and the fuzzer.
add_library(tarn_gentest_records STATIC)
target_compile_options(tarn_gentest_records PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(tarn_gentest_records PUBLIC tarn)
tarn_generate(TARGET tarn_gentest_records
  SCHEMA ${CMAKE_CURRENT_LIST_DIR}/codegen/tests/gen_test.json
  OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/codegen_test)

# The generated test records exercised in both protocols, and the support
# routines generated code calls.
qlix_native_test(tarn_codegen_tests
  SOURCES
    tests/GeneratedRecordsTest.cpp
    tests/GeneratedSupportTest.cpp
  ALONE
    tests/GeneratedRecordsJsonSizeTest.cpp
  LIBS tarn_gentest_records nlohmann_json::nlohmann_json
  LABEL tarn)

# Generated records on arbitrary input.
qlix_add_fuzzer(tarn_generated_read_fuzz
  SOURCES fuzz/generated_read_fuzz.cpp
  LIBS tarn_gentest_records nlohmann_json::nlohmann_json
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/generated_read
  LABELS tarn)

# The generated records against the independent reference codec, once it is
# in the tree.
add_executable(tarn_gentest_tool tests/gentest_tool.cpp)
target_compile_options(tarn_gentest_tool PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(tarn_gentest_tool PRIVATE tarn_gentest_records nlohmann_json::nlohmann_json)
if(TARGET native_tests)
  add_dependencies(native_tests tarn_gentest_tool)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/tarn_oracle/codec.py)
  qlix_native_script_test(tarn.codegen_oracle
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/codegen/tests/oracle_check.py
            $<TARGET_FILE:tarn_gentest_tool> ${PROJECT_SOURCE_DIR}/tests/tarn_oracle/codec.py
    LABELS tarn)
endif()
