# Prepared compression dictionaries: their tests (two threads sharing one
# runs under the thread sanitizer) and the frames the oracle decodes.
qlix_native_test(brisk_comp_dict_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/comp_dict_prepared_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/dict_tables_test.cpp
  LIBS brisk brisk_compress_test_support
  LABEL brisk
  CONCURRENT)
target_include_directories(brisk_comp_dict_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)

# Dictionary frames of every level 1 to 22, decoded by the independent
# oracle run as a program.
add_executable(brisk_comp_dict_tool ${CMAKE_CURRENT_LIST_DIR}/tests/comp_dict_tool.cpp)
target_compile_options(brisk_comp_dict_tool PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(brisk_comp_dict_tool PRIVATE brisk_compress_test_support)
if(TARGET native_tests)
  add_dependencies(native_tests brisk_comp_dict_tool)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/brisk_oracle/decode.py)
  qlix_native_script_test(brisk.comp_dict_oracle
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/compress_oracle_check.py
      --tool $<TARGET_FILE:brisk_comp_dict_tool>
      --oracle ${PROJECT_SOURCE_DIR}/tests/brisk_oracle
      --source-dir ${PROJECT_SOURCE_DIR}
    LABELS brisk)
endif()

# Round trips through prepared dictionaries (heap or caller memory, a level
# or the dedicated table, attached, copied or reloaded, one call and
# streamed); the seeds replay as an ordinary test in every build.
qlix_add_fuzzer(brisk_comp_dict_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/comp_dict_fuzz.cpp
  LIBS brisk brisk_compress_test_support
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/comp_dict
  LABELS brisk)
target_include_directories(brisk_comp_dict_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fuzz ${CMAKE_CURRENT_LIST_DIR}/src)

# One context, and the pooled job contexts of its workers, kept across
# frames that start in every way (no dictionary, a prefix, a dictionary, a
# prepared one attached, copied or reloaded), levels, sizes and resets.
qlix_native_test(brisk_context_reuse_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/context_reuse_test.cpp
  LIBS brisk brisk_compress_test_support
  LABEL brisk
  CONCURRENT)

# The same context kept over a long seeded sequence of calls, every frame
# decoded by the library and by the independent oracle run as a program.
add_executable(brisk_context_reuse_tool
  ${CMAKE_CURRENT_LIST_DIR}/tests/context_reuse_tool.cpp)
target_compile_options(brisk_context_reuse_tool PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(brisk_context_reuse_tool PRIVATE brisk_compress_test_support)
if(TARGET native_tests)
  add_dependencies(native_tests brisk_context_reuse_tool)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/brisk_oracle/decode.py)
  qlix_native_script_test(brisk.context_reuse_oracle
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/compress_oracle_check.py
      --tool $<TARGET_FILE:brisk_context_reuse_tool>
      --oracle ${PROJECT_SOURCE_DIR}/tests/brisk_oracle
      --source-dir ${PROJECT_SOURCE_DIR}
    LABELS brisk)
endif()

# Sequences of calls on one context chosen by the fuzzer (dictionaries,
# levels, parameters, resets, sizes, workers), every frame decoded and
# compared; the seeds replay as an ordinary test in every build.
qlix_add_fuzzer(brisk_context_reuse_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/context_reuse_fuzz.cpp
  LIBS brisk brisk_compress_test_support
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/context_reuse
  LABELS brisk)
target_include_directories(brisk_context_reuse_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fuzz)
# The first seeds, of longer call sequences over larger frames, replay once
# each (they are too slow to be mutated within the fuzzing bound).
if(QLIX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_first_args -runs=0 -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=60)
else()
  set(_first_args)
endif()
add_test(NAME seeds.brisk_context_reuse_fuzz.first
  COMMAND brisk_context_reuse_fuzz ${_first_args} ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/context_reuse_first)
set_tests_properties(seeds.brisk_context_reuse_fuzz.first PROPERTIES TIMEOUT 600 LABELS "native;brisk")
