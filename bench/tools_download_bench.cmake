target_compile_definitions(tools_download_bench PRIVATE QLIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
