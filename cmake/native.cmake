# Build helpers of the native libraries (drosk, brisk, tarn and the addons).
#
# Each library folder calls these; they give every native target the same
# warnings, position-independent code (the addons are shared objects that
# link the static libraries), a test binary of its own per library, and
# fuzz targets that either run under libFuzzer (clang builds with
# QLIX_FUZZ=ON) or replay their seed corpus as an ordinary test.
#
# Labels: every native test carries the library's own name as a label (or
# <library>-concurrent for multi-threaded test binaries), so `ctest -L ^brisk`
# runs one library; fuzz runs also carry "fuzz", script tests "native".

option(QLIX_FUZZ "Build libFuzzer targets (needs clang)" OFF)
set(QLIX_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs under CTest")
# Per-test limit: the sanitizer trees run many times slower, and CI runs
# them beside the whole suite.
if(QLIX_NATIVE_ONLY)
  set(QLIX_NATIVE_TEST_TIMEOUT 900)
else()
  set(QLIX_NATIVE_TEST_TIMEOUT 300)
endif()

set(QLIX_NATIVE_WARNINGS
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)
# Warnings as errors in the native libraries, their tests and fuzzers too,
# when the command line's are (QLIX_WERROR, cmake/qlix_targets.cmake); the
# inner sanitizer trees get the setting from the outer tree.
# As there, g++ 12's maybe-uninitialized from inlined standard-library code
# (std::optional's storage) stays a warning.
if(QLIX_WERROR)
  list(APPEND QLIX_NATIVE_WARNINGS -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND QLIX_NATIVE_WARNINGS -Wno-error=maybe-uninitialized)
  endif()
endif()

# qlix_native_library(NAME SOURCES... [DEPS targets...])
# A static, position-independent library whose public headers live in
# <folder>/include and whose private sources see <folder>/src.
function(qlix_native_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QLIX_NATIVE_WARNINGS})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# qlix_native_test(NAME SOURCES... [ALONE files...] LIBS targets... LABEL library [CONCURRENT])
# One GoogleTest binary of one library; its cases are discovered into CTest
# with the single label LABEL (the library's name), or LABEL-concurrent for a
# binary of multi-threaded tests, which a thread-sanitizer tree selects. The
# sanitizer tree runs a library's tests by the label prefix.
function(qlix_native_test name)
  cmake_parse_arguments(ARG "CONCURRENT" "LABEL" "SOURCES;ALONE;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_ALONE})
  # Test files compile in batches, as the command-line code: most of a test
  # file's compile time is the headers it shares with the others. A file
  # under ALONE compiles on its own: a file-scope name of its (a fixture or
  # helper in an unnamed namespace, a using-declaration, a private header's
  # type) meets another file's.
  qlix_batch_sources(${name})
  qlix_batch_alone(${name} ${ARG_ALONE})
  target_compile_options(${name} PRIVATE ${QLIX_NATIVE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS}
    GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QLIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QLIX_PYTHON="${Python3_EXECUTABLE}")
  set(label ${ARG_LABEL})
  if(ARG_CONCURRENT)
    set(label ${ARG_LABEL}-concurrent)
  endif()
  # One label only: gtest_discover_tests cannot carry a list through its
  # generated script.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${QLIX_NATIVE_TEST_TIMEOUT} LABELS ${label})
  if(TARGET native_tests)
    add_dependencies(native_tests ${name})
  endif()
  if(ARG_CONCURRENT AND TARGET native_concurrent_tests)
    add_dependencies(native_concurrent_tests ${name})
  endif()
endfunction()

# qlix_native_script_test(NAME COMMAND... LABELS library [labels...])
# A test run as a command (for example a Python oracle's differential run).
function(qlix_native_script_test name)
  cmake_parse_arguments(ARG "" "" "COMMAND;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${QLIX_NATIVE_TEST_TIMEOUT} LABELS "native;${ARG_LABELS}"
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;QLIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# qlix_add_fuzzer(NAME SOURCES... LIBS targets... CORPUS dir LABELS library [labels...])
# A libFuzzer target (one LLVMFuzzerTestOneInput). With QLIX_FUZZ under
# clang it is built with -fsanitize=fuzzer and CTest runs it for
# QLIX_FUZZ_SECONDS over a scratch copy of its corpus (the committed seeds
# are never rewritten). Otherwise it links a small driver that replays every
# file of the corpus, so the seeds stay regression inputs in every build.
function(qlix_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QLIX_NATIVE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(QLIX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    add_test(NAME fuzz.${name}
      COMMAND ${CMAKE_COMMAND}
        -DFUZZER=$<TARGET_FILE:${name}> -DSEEDS=${ARG_CORPUS} -DSCRATCH=${scratch}
        -DSECONDS=${QLIX_FUZZ_SECONDS}
        -P ${PROJECT_SOURCE_DIR}/cmake/run_fuzzer.cmake)
    math(EXPR limit "${QLIX_FUZZ_SECONDS} + 120")
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT ${limit}
      LABELS "native;fuzz;${ARG_LABELS}")
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    add_test(NAME seeds.${name} COMMAND ${name} ${ARG_CORPUS})
    set_tests_properties(seeds.${name} PROPERTIES TIMEOUT 300
      LABELS "native;${ARG_LABELS}")
  endif()
  if(TARGET native_tests)
    add_dependencies(native_tests ${name})
  endif()
endfunction()
