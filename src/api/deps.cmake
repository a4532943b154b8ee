# The HTTP client (src/api): libcurl with its OpenSSL TLS.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(qlix_lib PUBLIC PkgConfig::LIBCURL)
