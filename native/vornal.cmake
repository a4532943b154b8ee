# libVornalNative: module "VornalNative", the machine identifier for the
# desktop application. The identity routines are the machine_id library
# (libraries/machine_id); the addon is the Node-API glue around them.
#
# The sanitizer trees build the native side alone, without the folders
# under libraries/, so the identity routines and their GoogleTest binaries
# are added here there; the full tree adds them from the top level.
if(QLIX_NATIVE_ONLY AND NOT TARGET machine_id)
  add_subdirectory(${PROJECT_SOURCE_DIR}/libraries/machine_id
                   ${PROJECT_BINARY_DIR}/libraries/machine_id)
endif()

qlix_node_addon(VornalNative
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/VornalNative/Impl.cpp
  LIBS machine_id)

# Each file runs in a node process of its own: the library registers its
# module once per process.
foreach(suite interface require identity)
  qlix_node_test(vornal.node.${suite}
    SCRIPT ${CMAKE_CURRENT_LIST_DIR}/tests/vornal/${suite}.test.mjs
    ADDON VornalNative
    LABELS vornal)
endforeach()
