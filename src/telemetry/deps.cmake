# The telemetry facade stands on the telemetry library.
target_link_libraries(qlix_lib PUBLIC devtelemetry)
