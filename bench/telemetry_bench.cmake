# The telemetry benchmark's spaced runs upload to the loopback services
# stand-in (tests/services), found through the source folder.
target_compile_definitions(telemetry_bench PRIVATE QLIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
