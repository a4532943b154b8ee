# Accounts (src/auth): libsecret for the credential store, OpenSSL for the
# fingerprint that ties a cached profile token to its account token, and the
# graph-API models.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(qlix_lib PUBLIC PkgConfig::LIBSECRET OpenSSL::Crypto qlix_graphql)
# The unit tests compare the application ids the sign-in sends with the build's.
if(TARGET qlix_lib_tests)
  target_compile_definitions(qlix_lib_tests PRIVATE
    QLIX_TEST_XGH_APP_ID="${QLIX_XGH_APP_ID}" QLIX_TEST_PLATFORM_APP_ID="${QLIX_PLATFORM_APP_ID}")
endif()
