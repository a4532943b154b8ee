# The native libraries again, in a tree of their own built by clang with
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer. It is built as
# part of this tree (target native_sanitizer_tree), and this tree's CTest runs
# its tests, one test per library (asan.<library>), so one CTest run covers
# the whole suite. Nothing is made when no native library exists yet or clang
# is missing. The inner trees get the names of the libraries present as a
# setting (QLIX_NATIVE_PRESENT, read by nothing): a new library folder
# changes it, and a changed setting configures the inner trees again.
set(_qlix_native_present OFF)
set(_qlix_native_names "")
foreach(lib ${QLIX_NATIVE_LIBRARIES})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${lib}/CMakeLists.txt)
    set(_qlix_native_present ON)
    string(APPEND _qlix_native_names "${lib}-")
  endif()
endforeach()
find_program(QLIX_CLANGXX clang++)
find_program(QLIX_CLANG clang)
# -O1 with line tables only, as the command-line sanitizer tree: reports
# still name file and line, and the trees compile in much less processor
# time than at -O2 with full debug data (on an 8-core machine the inner
# trees, built one after another, set the length of a whole run).
set(_qlix_inner_tree_flags
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
# The sanitizer tree builds brisk without NDEBUG (QLIX_BRISK_DEBUG_CHECKS),
# and drosk and tarn with their assertions (QLIX_NATIVE_ASSERTIONS), so that
# the libraries' debug checks run in CI under their tests and fuzzers.

if(QLIX_NATIVE_SANITIZER_TREE AND _qlix_native_present AND QLIX_CLANGXX AND QLIX_CLANG)
  include(ExternalProject)
  set(QLIX_SANITIZER_TREE_DIR ${CMAKE_BINARY_DIR}/native-asan)
  set(_launcher_args)
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(APPEND _launcher_args
      -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
      -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER})
  endif()
  ExternalProject_Add(native_sanitizer_tree
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${QLIX_SANITIZER_TREE_DIR}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
      ${_qlix_inner_tree_flags}
      -DCMAKE_C_COMPILER=${QLIX_CLANG}
      -DCMAKE_CXX_COMPILER=${QLIX_CLANGXX}
      -DQLIX_NATIVE_ONLY=ON
      -DQLIX_SANITIZE=ON
      -DQLIX_FUZZ=ON
      -DQLIX_BRISK_DEBUG_CHECKS=ON
      -DQLIX_NATIVE_ASSERTIONS=ON
      -DQLIX_FUZZ_SECONDS=${QLIX_FUZZ_SECONDS}
      -DQLIX_NATIVE_PRESENT=${_qlix_native_names}
      -DQLIX_WERROR=${QLIX_WERROR}
      ${_launcher_args}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${QLIX_SANITIZER_TREE_DIR} --target native_tests
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  foreach(lib ${QLIX_NATIVE_LIBRARIES})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${lib}/CMakeLists.txt)
      # The addons' tests carry the label "addons": every native test also
      # carries "native", which a prefix match on the folder's name would take.
      set(_label ${lib})
      if(lib STREQUAL "native")
        set(_label addons)
      endif()
      add_test(NAME asan.${lib}
        COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${QLIX_SANITIZER_TREE_DIR}
                -L "^${_label}" -j 4 --output-on-failure --no-tests=error)
      set_tests_properties(asan.${lib} PROPERTIES TIMEOUT 1500 LABELS "native;sanitizer")
    endif()
  endforeach()
endif()

# ThreadSanitizer: the multi-threaded test binaries (qlix_native_test with
# CONCURRENT) in a tree of their own, run as tsan.<library>.
if(QLIX_NATIVE_TSAN_TREE AND _qlix_native_present AND QLIX_CLANGXX AND QLIX_CLANG)
  include(ExternalProject)
  set(QLIX_TSAN_TREE_DIR ${CMAKE_BINARY_DIR}/native-tsan)
  ExternalProject_Add(native_tsan_tree
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${QLIX_TSAN_TREE_DIR}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
      ${_qlix_inner_tree_flags}
      -DCMAKE_C_COMPILER=${QLIX_CLANG}
      -DCMAKE_CXX_COMPILER=${QLIX_CLANGXX}
      -DQLIX_NATIVE_ONLY=ON
      -DQLIX_TSAN=ON
      -DQLIX_NATIVE_PRESENT=${_qlix_native_names}
      -DQLIX_WERROR=${QLIX_WERROR}
      ${_launcher_args}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${QLIX_TSAN_TREE_DIR} --target native_concurrent_tests
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  foreach(lib ${QLIX_NATIVE_LIBRARIES})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${lib}/CMakeLists.txt)
      set(_label ${lib})
      if(lib STREQUAL "native")
        set(_label addons)
      endif()
      add_test(NAME tsan.${lib}
        COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${QLIX_TSAN_TREE_DIR}
                -L "^${_label}-concurrent$" -j 4 --output-on-failure)
      set_tests_properties(tsan.${lib} PROPERTIES TIMEOUT 1500 LABELS "native;sanitizer"
        ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
    endif()
  endforeach()
endif()
