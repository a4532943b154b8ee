# The command-line unit tests again, in a tree of their own built by clang
# with AddressSanitizer and UndefinedBehaviorSanitizer (as the native
# libraries' tree in cmake/native_sanitizer_tree.cmake). It is built as part
# of this tree (target cli_sanitizer_tree: the unit-test binaries and the
# programs they start, nothing else), and this tree's CTest runs their cases
# as one test, asan.cli. Nothing is made when clang is missing. Warnings
# are not errors there: QLIX_WERROR holds for the g++ build.
option(QLIX_CLI_SANITIZER_TREE "Build and test the command-line unit tests under ASan+UBSan too" ON)

find_program(QLIX_CLANGXX clang++)
find_program(QLIX_CLANG clang)

if(QLIX_CLI_SANITIZER_TREE AND NOT QLIX_SANITIZE AND NOT QLIX_TSAN AND QLIX_CLANGXX AND QLIX_CLANG)
  include(ExternalProject)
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
      # -O1 with line tables: the reports name file and line, and the tree
      # builds in about half the time of an optimised one with full debug data.
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only"
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only"
      -DCMAKE_C_COMPILER=${QLIX_CLANG}
      -DCMAKE_CXX_COMPILER=${QLIX_CLANGXX}
      -DQLIX_SANITIZE=ON
      -DQLIX_BUILD_BENCH=OFF
      -DQLIX_NATIVE_SANITIZER_TREE=OFF
      -DQLIX_NATIVE_TSAN_TREE=OFF
      -DQLIX_CLI_SANITIZER_TREE=OFF
      ${_cli_launcher_args}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${QLIX_CLI_SANITIZER_TREE_DIR} --target qlix_unit_tests
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  add_test(NAME asan.cli
    COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${QLIX_CLI_SANITIZER_TREE_DIR}
            -L "^cli\\." -j 4 --output-on-failure --no-tests=error)
  set_tests_properties(asan.cli PROPERTIES TIMEOUT 1500 LABELS "sanitizer")
endif()
