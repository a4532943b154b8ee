# The HTTP client (src/api): libcurl with its OpenSSL TLS. libcurl is not
# linked: the clients load it on the first request (utils/lazy_curl.h), so
# only its headers are needed here.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
qlix_compile_only(qlix_libcurl_headers PkgConfig::LIBCURL)
target_link_libraries(qlix_lib PUBLIC qlix_libcurl_headers ${CMAKE_DL_LIBS})
