# Node-API addons and their `node --test` suites.
#
# An addon is a shared library that Node loads with process.dlopen (or
# require of a .node copy). It is compiled against the installed Node's
# C headers (node_api.h) and links no libnode: the napi_* symbols stay
# undefined in the library and are resolved from the node executable at load
# time, so no -Wl,--no-undefined / -z defs may be used for it. Everything
# else in the library is hidden (static libraries linked into it included),
# so its symbols can never clash with the ones Node itself exports.
#
# Node cannot load a library built with AddressSanitizer or
# ThreadSanitizer, so the sanitizer trees make no addons and register no
# node tests: QLIX_NODE_ADDONS is OFF there (and wherever node or its
# headers are missing). Both functions then do nothing, so callers need no
# checks of their own; the C++ cores behind an addon are ordinary libraries
# with GoogleTest binaries and run in every tree.
#
# qlix_node_addon(NAME name SOURCES files... [LIBS targets...])
#   Target `name`, output lib<name>.so in the current binary folder.
#   NAPI_VERSION is defined as QLIX_NAPI_VERSION; LIBS are linked privately.
#
# qlix_node_test(NAME test SCRIPT file.mjs ADDON target
#                [ENVIRONMENT VAR=value...] [LABELS labels...])
#   CTest `test` running `node --test file.mjs`, with the absolute path of
#   the addon's library in the environment variable QLIX_ADDON (plus the
#   given ENVIRONMENT entries, which may use generator expressions). Labels:
#   "native", "node" and LABELS.

set(QLIX_NAPI_VERSION 8 CACHE STRING "Node-API version the addons are compiled for")
find_program(QLIX_NODE node)
find_path(QLIX_NODE_INCLUDE_DIR node_api.h PATHS /usr/include/node /usr/local/include/node NO_DEFAULT_PATH)

# Cached, so folders outside native/ see it too.
if(QLIX_SANITIZE OR QLIX_TSAN OR NOT QLIX_NODE OR NOT QLIX_NODE_INCLUDE_DIR)
  set(QLIX_NODE_ADDONS OFF CACHE INTERNAL "Node-API addons and node tests are built")
else()
  set(QLIX_NODE_ADDONS ON CACHE INTERNAL "Node-API addons and node tests are built")
endif()

function(qlix_node_addon name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QLIX_NODE_ADDONS)
    return()
  endif()
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX "lib"
    SUFFIX ".so"
    OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} SYSTEM PRIVATE ${QLIX_NODE_INCLUDE_DIR})
  target_compile_definitions(${name} PRIVATE NAPI_VERSION=${QLIX_NAPI_VERSION})
  target_compile_options(${name} PRIVATE ${QLIX_NATIVE_WARNINGS})
  # The static libraries' symbols stay local to the addon.
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  if(ARG_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
endfunction()

function(qlix_node_test name)
  cmake_parse_arguments(ARG "" "SCRIPT;ADDON" "ENVIRONMENT;LABELS" ${ARGN})
  if(NOT QLIX_NODE_ADDONS)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${QLIX_NODE} --test ${ARG_SCRIPT})
  set(environment "QLIX_ADDON=$<TARGET_FILE:${ARG_ADDON}>" ${ARG_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT 300
    LABELS "native;node;${ARG_LABELS}"
    ENVIRONMENT "${environment}")
  if(TARGET native_tests)
    add_dependencies(native_tests ${ARG_ADDON})
  endif()
endfunction()
