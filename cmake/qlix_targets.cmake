# Build helpers of the command-line side (src/, qlix_tool_runtime/,
# libraries/, graphql/): every library made with qlix_add_library gets the
# project's warnings, and every test binary made with qlix_add_gtest gets
# them too, GoogleTest, and its cases discovered into CTest under one label.
# The fuzz targets' helper, qlix_add_fuzzer, is in cmake/native.cmake, whose
# test binaries compile in batches through qlix_batch_sources and
# qlix_batch_alone below.

# Warnings as errors: .ci/run turns this on (QLIX_WERROR=ON in the
# environment of scripts/test), so CI fails on any new warning of the
# command-line side.
option(QLIX_WERROR "Treat the project's warnings as errors" OFF)

# Conversions that may change a value or its sign are written out
# (static_cast where the value is known to fit, a checked conversion where it
# may not), and so are all casts.
set(QLIX_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wconversion -Wsign-conversion $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)
# g++ 12 reports maybe-uninitialized from standard-library code inlined at
# -O2 (std::regex's state copies), where nothing is uninitialised: it stays
# a warning.
if(QLIX_WERROR)
  list(APPEND QLIX_WARNINGS -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND QLIX_WARNINGS -Wno-error=maybe-uninitialized)
  endif()
endif()

# qlix_add_library(NAME [STATIC|SHARED|OBJECT] SOURCES... [INCLUDES dirs...]
#                  [LIBS targets...] [DEFINITIONS defs...])
# A library of our own code: INCLUDES, LIBS and DEFINITIONS are public, the
# warnings private (they do not reach the code that links it).
function(qlix_add_library name)
  cmake_parse_arguments(ARG "STATIC;SHARED;OBJECT" "" "SOURCES;INCLUDES;LIBS;DEFINITIONS" ${ARGN})
  set(type STATIC)
  if(ARG_SHARED)
    set(type SHARED)
  elseif(ARG_OBJECT)
    set(type OBJECT)
  endif()
  add_library(${name} ${type} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QLIX_WARNINGS})
  if(ARG_INCLUDES)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  endif()
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PUBLIC ${ARG_DEFINITIONS})
  endif()
endfunction()

# qlix_batch_sources(TARGET): with QLIX_UNITY_BUILD, TARGET's sources compile
# eight to a translation unit. A file that defines its module's logger at file
# scope (`auto log()`, `logger()`: most modules have one in each file)
# compiles on its own, since two of them in one batch would clash.
function(qlix_batch_sources target)
  if(NOT QLIX_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
    file(STRINGS ${path} logger_lines
      REGEX "^(auto|std::shared_ptr<spdlog::logger>) (log|logger)\\(\\)")
    if(logger_lines)
      set_source_files_properties(${path} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# qlix_batch_alone(TARGET FILE...): FILE (absolute, or relative to TARGET's
# folder) compiles on its own: a file-scope name of its meets another file's
# in a batch.
function(qlix_batch_alone target)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source ${ARGN})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
    set_source_files_properties(${source} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Every command-line unit-test binary (label cli.<module>): the target the
# sanitizer tree builds (cmake/cli_sanitizer_tree.cmake).
if(NOT TARGET qlix_unit_tests)
  add_custom_target(qlix_unit_tests)
endif()

# qlix_add_gtest(NAME [SOURCES] sources... [LIBS targets...] [LABELS label])
# A GoogleTest binary; its cases are discovered into CTest with the label
# given (one only: gtest_discover_tests cannot carry a list through its
# generated script). Sources may also be given without the SOURCES keyword.
# A binary labelled cli.<module> is one of qlix_unit_tests.
function(qlix_add_gtest name)
  cmake_parse_arguments(ARG "" "LABELS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${QLIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Under the sanitizers a case runs several times slower (the whole-tree
  # parse test takes about 40 s there on a quiet machine).
  if(QLIX_SANITIZE OR QLIX_TSAN)
    set(properties TIMEOUT 600)
  else()
    set(properties TIMEOUT 120)
  endif()
  if(ARG_LABELS)
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  if(ARG_LABELS MATCHES "^cli\\.")
    add_dependencies(qlix_unit_tests ${name})
  endif()
endfunction()
