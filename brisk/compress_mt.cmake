# Frames compressed by worker threads: jobs, their ordering and the stream
# integration.
target_sources(brisk PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/compress/parallel.cpp)

qlix_native_test(brisk_compress_mt_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/compress_mt_test.cpp
  LIBS brisk brisk_compress_test_support
  LABEL brisk
  CONCURRENT)
target_include_directories(brisk_compress_mt_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)

# Worker compressors used again in a forked child: its children run on after
# a fork of a threaded parent. It shares drosk's fork test support (standard
# headers only; brisk itself stays without drosk).
qlix_native_test(brisk_compress_mt_fork_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/compress_mt_fork_test.cpp
  LIBS brisk brisk_compress_test_support
  LABEL brisk
  CONCURRENT)
target_include_directories(brisk_compress_mt_fork_tests PRIVATE ${PROJECT_SOURCE_DIR}/drosk/tests/support
  ${CMAKE_CURRENT_LIST_DIR}/src)

# One context through every way a frame ends and the next begins (one-shot,
# streamed, sequence, worker and copied frames), every frame decoded.
qlix_native_test(brisk_frame_transitions_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/frame_transitions_test.cpp
  LIBS brisk brisk_compress_test_support
  LABEL brisk
  CONCURRENT)

# One decoding context through every way a frame ends (decoded, refused,
# failed inside a block, left, skipped), every reset, the calls that need
# no begin and every way the next frame begins; and the same context kept
# over seeded call sequences with faults, each frame against a fresh one.
qlix_native_test(brisk_decoder_ends_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/decoder_ends_test.cpp
  LIBS brisk brisk_compress_test_support
  LABEL brisk)
target_include_directories(brisk_decoder_ends_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
# The same sequences chosen by the fuzzer; the seeds replay as an ordinary
# test in every build.
qlix_add_fuzzer(brisk_decoder_reuse_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/decoder_reuse_fuzz.cpp
  LIBS brisk brisk_compress_test_support
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/decoder_reuse
  LABELS brisk)
target_include_directories(brisk_decoder_reuse_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fuzz)

# Multithreaded frames decoded by the independent oracle of
# tests/brisk_oracle run as a program.
add_executable(brisk_compress_mt_tool ${CMAKE_CURRENT_LIST_DIR}/tests/compress_mt_tool.cpp)
target_compile_options(brisk_compress_mt_tool PRIVATE ${QLIX_NATIVE_WARNINGS})
target_link_libraries(brisk_compress_mt_tool PRIVATE brisk_compress_test_support)
if(TARGET native_tests)
  add_dependencies(native_tests brisk_compress_mt_tool)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/brisk_oracle/decode.py)
  qlix_native_script_test(brisk.compress_mt_oracle
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tests/compress_oracle_check.py
      --tool $<TARGET_FILE:brisk_compress_mt_tool>
      --oracle ${PROJECT_SOURCE_DIR}/tests/brisk_oracle
      --source-dir ${PROJECT_SOURCE_DIR}
    LABELS brisk)
endif()
