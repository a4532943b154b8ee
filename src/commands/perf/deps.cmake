# Build settings of the `perf` command group (src/commands/perf): the web
# UI that shows a served trace (overridable at run time with
# QLIX_ENDPOINT_PERFETTO_UI). Its origin is the only one allowed to read
# the served trace.
set(QLIX_PERFETTO_UI_URL "https://ui.perfetto.dev" CACHE STRING "Address of the Perfetto web UI")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/open.cpp PROPERTIES COMPILE_DEFINITIONS
  "QLIX_PERFETTO_UI_URL=\"${QLIX_PERFETTO_UI_URL}\"")
