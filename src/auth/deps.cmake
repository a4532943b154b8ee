# Accounts (src/auth): libsecret for the credential store, OpenSSL for the
# fingerprint that ties a cached profile token to its account token, and the
# graph-API models. libsecret (with GLib under it) and libcrypto are not
# linked: the store loads libsecret on first use (lazy_secret.h), the
# fingerprint libcrypto (utils/lazy_crypto.h), so only their headers are
# needed here.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
qlix_compile_only(qlix_libsecret_headers PkgConfig::LIBSECRET)
qlix_compile_only(qlix_crypto_headers OpenSSL::Crypto)
target_link_libraries(qlix_lib PUBLIC qlix_libsecret_headers qlix_crypto_headers qlix_graphql ${CMAKE_DL_LIBS})
# The unit tests compare the application ids the sign-in sends with the build's.
if(TARGET qlix_auth_tests)
  target_compile_definitions(qlix_auth_tests PRIVATE
    QLIX_TEST_XGH_APP_ID="${QLIX_XGH_APP_ID}" QLIX_TEST_PLATFORM_APP_ID="${QLIX_PLATFORM_APP_ID}")
endif()
