# The command-line unit tests again, in a tree of their own built with
# AddressSanitizer and UndefinedBehaviorSanitizer (as the native libraries'
# tree in cmake/native_sanitizer_tree.cmake). It is built as part of this
# tree (target cli_sanitizer_tree: the unit-test binaries and the programs
# they start, nothing else), and this tree's CTest runs their cases as one
# test, asan.cli. The compiler is this tree's own: the command-line code
# captures structured bindings in lambdas, which Debian's clang 14 refuses.
# Warnings are not errors there.
option(QLIX_CLI_SANITIZER_TREE "Build and test the command-line unit tests under ASan+UBSan too" ON)

if(QLIX_CLI_SANITIZER_TREE AND NOT QLIX_SANITIZE AND NOT QLIX_TSAN)
  include(ExternalProject)
  # As many jobs as processors: the inner trees build one at a time (each
  # in the console pool), and this one, the largest, would otherwise leave
  # half the machine idle once the outer tree is done.
  include(ProcessorCount)
  ProcessorCount(_cli_jobs)
  if(_cli_jobs LESS 2)
    set(_cli_jobs 2)
  endif()
  set(QLIX_CLI_SANITIZER_TREE_DIR ${CMAKE_BINARY_DIR}/cli-asan)
  set(_cli_launcher_args)
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(APPEND _cli_launcher_args
      -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
      -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER})
  endif()
  ExternalProject_Add(cli_sanitizer_tree
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${QLIX_CLI_SANITIZER_TREE_DIR}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
      # -O1 with line tables only: the reports name file and line, and the
      # tree builds much faster than an optimised one with full debug data.
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
      -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
      -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DQLIX_SANITIZE=ON
      -DQLIX_BUILD_BENCH=OFF
      -DQLIX_NATIVE_SANITIZER_TREE=OFF
      -DQLIX_NATIVE_TSAN_TREE=OFF
      -DQLIX_CLI_SANITIZER_TREE=OFF
      ${_cli_launcher_args}
    # One build at a time in the inner tree (see cmake/locked_build.cmake).
    BUILD_COMMAND ${CMAKE_COMMAND} -DDIR=${QLIX_CLI_SANITIZER_TREE_DIR} -DTARGET=qlix_unit_tests
                  -DJOBS=${_cli_jobs}
                  -P ${CMAKE_SOURCE_DIR}/cmake/locked_build.cmake
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  add_test(NAME asan.cli
    COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${QLIX_CLI_SANITIZER_TREE_DIR}
            -L "^cli\\." -j 4 --output-on-failure --no-tests=error)
  set_tests_properties(asan.cli PROPERTIES TIMEOUT 1500 LABELS "sanitizer")
endif()
