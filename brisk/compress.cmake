# The encoder: parameters, arena and context, entropy coders, the fast and
# double-fast match finders, frames and streaming.
target_sources(brisk PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/entropy/fse_encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/entropy/huffman_encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/workspace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/block_entropy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/compressor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/presplit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/seq_validate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/sequences.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/block_split.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/superblock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/comp_dict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/compress/comp_dict_prepared.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/match/fast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/match/double_fast.cpp)

# Tests: round trips through the decoder and the independent oracle, the
# frame linter, entropy coder round trips, parameters and the arena.
add_library(brisk_compress_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tests/compress_corpus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/compress_lint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/dict_fixtures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/reuse_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/decoder_reuse_driver.cpp)
target_include_directories(brisk_compress_test_support
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_compile_options(brisk_compress_test_support PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(brisk_compress_test_support PUBLIC brisk)

qlix_native_test(brisk_compress_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/compress_roundtrip_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/compress_stream_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/compress_entropy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/compress_params_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/compress_match_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/compress_frame_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/literals_reuse_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/window_test.cpp
  ALONE
    ${CMAKE_CURRENT_LIST_DIR}/tests/block_header_test.cpp
  LIBS brisk brisk_compress_test_support
  LABEL brisk)
target_include_directories(brisk_compress_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)

# Every level's frames, one-shot and streamed, decoded by the independent
# oracle of tests/brisk_oracle run as a program.
add_executable(brisk_compress_tool ${CMAKE_CURRENT_LIST_DIR}/tests/compress_tool.cpp)
target_compile_options(brisk_compress_tool PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(brisk_compress_tool PRIVATE brisk_compress_test_support)
if(TARGET native_tests)
  add_dependencies(native_tests brisk_compress_tool)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/brisk_oracle/decode.py)
  qlix_native_script_test(brisk.compress_oracle
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/compress_oracle_check.py
      --tool $<TARGET_FILE:brisk_compress_tool>
      --oracle ${PROJECT_SOURCE_DIR}/tests/brisk_oracle
      --source-dir ${PROJECT_SOURCE_DIR}
    LABELS brisk)
endif()

# Round trips with fuzz-chosen parameters, data and stream chunking; the
# seeds replay as an ordinary test in every build.
qlix_add_fuzzer(brisk_compress_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/compress_fuzz.cpp
  LIBS brisk
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/compress
  LABELS brisk)

# Fuzz builds: the library itself is instrumented for coverage, so the
# fuzzers are guided by its branches and not only by their own.
if(QLIX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(brisk PRIVATE -fsanitize=fuzzer-no-link)
endif()

# Superblocks: every level with a compressed-size target, run structure and
# sub-block sizes checked from the frames, and the same frames decoded by
# the independent oracle; a fuzzer over levels, targets and stream pieces.
qlix_native_test(brisk_superblock_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/superblock_test.cpp
  LIBS brisk brisk_compress_test_support
  LABEL brisk)
target_include_directories(brisk_superblock_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
add_executable(brisk_superblock_tool ${CMAKE_CURRENT_LIST_DIR}/tests/superblock_tool.cpp)
target_compile_options(brisk_superblock_tool PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(brisk_superblock_tool PRIVATE brisk_compress_test_support)
if(TARGET native_tests)
  add_dependencies(native_tests brisk_superblock_tool)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/brisk_oracle/decode.py)
  qlix_native_script_test(brisk.superblock_oracle
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/compress_oracle_check.py
      --tool $<TARGET_FILE:brisk_superblock_tool>
      --oracle ${PROJECT_SOURCE_DIR}/tests/brisk_oracle
      --source-dir ${PROJECT_SOURCE_DIR}
    LABELS brisk)
endif()
qlix_add_fuzzer(brisk_superblock_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/superblock_fuzz.cpp
  LIBS brisk
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/superblock
  LABELS brisk)
target_include_directories(brisk_superblock_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fuzz)

# Allocation counts: every C allocator call of the process is counted, so
# these run in a binary of their own.
qlix_native_test(brisk_alloc_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/alloc_count_test.cpp
  LIBS brisk brisk_compress_test_support
  LABEL brisk)
target_include_directories(brisk_alloc_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/native)

# Full dictionaries built from the fuzzer's bytes (tables included), used
# at every level and strategy; the seeds replay as an ordinary test.
qlix_add_fuzzer(brisk_dict_build_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/dict_build_fuzz.cpp
  LIBS brisk
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/dict_build
  LABELS brisk)
target_include_directories(brisk_dict_build_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fuzz ${CMAKE_CURRENT_LIST_DIR}/src)

# Frames made with raw and full dictionaries, tables reused and rebuilt,
# at every level and strategy: decoded by the library here and by the
# independent oracle run as a program.
add_executable(brisk_dict_diff_tool ${CMAKE_CURRENT_LIST_DIR}/tests/dict_diff_tool.cpp)
target_compile_options(brisk_dict_diff_tool PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(brisk_dict_diff_tool PRIVATE brisk_compress_test_support)
if(TARGET native_tests)
  add_dependencies(native_tests brisk_dict_diff_tool)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/brisk_oracle/decode.py)
  qlix_native_script_test(brisk.dict_diff_oracle
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/compress_oracle_check.py
      --tool $<TARGET_FILE:brisk_dict_diff_tool>
      --oracle ${PROJECT_SOURCE_DIR}/tests/brisk_oracle
      --source-dir ${PROJECT_SOURCE_DIR}
    LABELS brisk)
endif()
