# perf_bench compares the trace processor result decoder with libprotobuf's
# parse of the same bytes, through classes protoc generates here (benchmark
# only: the product has no protobuf runtime).
find_package(Protobuf REQUIRED)
protobuf_generate_cpp(PERF_BENCH_PROTO_SRCS PERF_BENCH_PROTO_HDRS ${CMAKE_CURRENT_SOURCE_DIR}/perf_bench.proto)
target_sources(perf_bench PRIVATE ${PERF_BENCH_PROTO_SRCS})
target_include_directories(perf_bench PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(perf_bench PRIVATE protobuf::libprotobuf)
target_compile_definitions(perf_bench PRIVATE QLIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
