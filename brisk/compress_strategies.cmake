# The encoder's searching strategies: the lazy family over a hash chain, rows or a
# binary tree, and the optimal parser.
target_sources(brisk PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/match/lazy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/match/row.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/match/long_match.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/match/indexed_dict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/match/binary_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/match/optimal.cpp)

qlix_native_test(brisk_strategies_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/strategies_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/row_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/long_match_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sequences_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/block_split_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/indexed_dict_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/comp_dict_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/optimal_test.cpp
  LIBS brisk brisk_compress_test_support
  LABEL brisk)
target_include_directories(brisk_strategies_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)

# Frames of levels 4 to 22 decoded by the independent oracle run as a program.
add_executable(brisk_strategies_tool ${CMAKE_CURRENT_LIST_DIR}/tests/strategies_tool.cpp)
target_compile_options(brisk_strategies_tool PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(brisk_strategies_tool PRIVATE brisk_compress_test_support)
if(TARGET native_tests)
  add_dependencies(native_tests brisk_strategies_tool)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/brisk_oracle/decode.py)
  qlix_native_script_test(brisk.strategies_oracle
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/compress_oracle_check.py
      --tool $<TARGET_FILE:brisk_strategies_tool>
      --oracle ${PROJECT_SOURCE_DIR}/tests/brisk_oracle
      --source-dir ${PROJECT_SOURCE_DIR}
    LABELS brisk)
endif()

# Round trips of the searching levels with fuzz-chosen parameters and pieces
# in separate buffers; the seeds replay as an ordinary test in every build.
qlix_add_fuzzer(brisk_strategies_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/strategies_fuzz.cpp
  LIBS brisk
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/strategies
  LABELS brisk)
target_include_directories(brisk_strategies_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fuzz)

# The sequence interface: exported parses compress back and decode; a parse
# with a record changed is refused or still decodes.
qlix_add_fuzzer(brisk_sequences_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/sequences_fuzz.cpp
  LIBS brisk
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/sequences
  LABELS brisk)
target_include_directories(brisk_sequences_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fuzz)

# The worker pool of multithreaded compression.
target_sources(brisk PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/threads/thread_pool.cpp)
find_package(Threads REQUIRED)
target_link_libraries(brisk PUBLIC Threads::Threads)
qlix_native_test(brisk_thread_pool_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/thread_pool_test.cpp
  LIBS brisk
  LABEL brisk
  CONCURRENT)
