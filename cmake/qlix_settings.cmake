# Build settings of qlix: the default addresses of the maker's web services,
# the parts of the two client tokens and the address of the adb setup page.
#
# The defaults are placeholders under reserved example domains; a release
# build sets the real values on the command line, for example
#   cmake -DQLIX_ZELT_API_BASE_URL=https://... -DQLIX_XGH_APP_ID=... ..
# The values reach only the sources of qlix_lib, as compile definitions.
# Tokens are assembled at run time from their parts and are never logged.

set(QLIX_ZELT_AUTH_URL "https://auth.zelt.example"
  CACHE STRING "Default origin of the account sign-in web pages")
set(QLIX_ZELT_API_BASE_URL "https://graph.zelt.example"
  CACHE STRING "Default origin of the platform graph API")
set(QLIX_QUARNE_API_BASE_URL "https://search.zelt.example"
  CACHE STRING "Default origin of the content-search API (same domain as the platform graph API)")
set(QLIX_ZELT_XGH_GRAPHAPI_BASE "https://graph.xgh.example"
  CACHE STRING "Default origin of the research-division graph API")
set(QLIX_DOCS_SITE_URL "https://developers.zelt.example"
  CACHE STRING "Origin of the documentation site whose page-text tree the docs fetch reads")
set(QLIX_ADB_SETUP_DOCS_URL "https://developers.zelt.example/documentation/tessarine/setup/"
  CACHE STRING "Setup documentation page named in the adb-not-found advice")

set(QLIX_XGH_TOKEN_PREFIX "XGH" CACHE STRING "Research graph client token: three-letter prefix word")
set(QLIX_XGH_APP_ID "0000000000000000" CACHE STRING "Research graph client token: 16-digit application id")
set(QLIX_XGH_CLIENT_SECRET "00000000000000000000000000000000"
  CACHE STRING "Research graph client token: 32 lower-case hex digits")
set(QLIX_PLATFORM_TOKEN_PREFIX "ZT" CACHE STRING "Platform client token: two-letter prefix word")
set(QLIX_PLATFORM_APP_ID "000000000000000" CACHE STRING "Platform client token: 15-digit application id")
mark_as_advanced(QLIX_XGH_TOKEN_PREFIX QLIX_XGH_APP_ID QLIX_XGH_CLIENT_SECRET
  QLIX_PLATFORM_TOKEN_PREFIX QLIX_PLATFORM_APP_ID)

function(_qlix_require_match variable pattern what)
  if(NOT "${${variable}}" MATCHES "${pattern}")
    message(FATAL_ERROR "${variable} must be ${what}")
  endif()
endfunction()

set(_qlix_origin "^https://[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
foreach(_var QLIX_ZELT_AUTH_URL QLIX_ZELT_API_BASE_URL QLIX_QUARNE_API_BASE_URL QLIX_ZELT_XGH_GRAPHAPI_BASE
    QLIX_DOCS_SITE_URL)
  _qlix_require_match(${_var} "${_qlix_origin}" "an https origin without a path (https://label.domain)")
endforeach()
_qlix_require_match(QLIX_ADB_SETUP_DOCS_URL "^https://" "an https address")
_qlix_require_match(QLIX_XGH_TOKEN_PREFIX "^[A-Za-z][A-Za-z][A-Za-z]$" "three letters")
_qlix_require_match(QLIX_XGH_APP_ID "^[0-9]+$" "decimal digits")
_qlix_require_match(QLIX_XGH_CLIENT_SECRET "^[0-9a-f]+$" "lower-case hexadecimal digits")
_qlix_require_match(QLIX_PLATFORM_TOKEN_PREFIX "^[A-Za-z][A-Za-z]$" "two letters")
_qlix_require_match(QLIX_PLATFORM_APP_ID "^[0-9]+$" "decimal digits")
foreach(_pair "QLIX_XGH_APP_ID;16" "QLIX_XGH_CLIENT_SECRET;32" "QLIX_PLATFORM_APP_ID;15")
  list(GET _pair 0 _var)
  list(GET _pair 1 _len)
  string(LENGTH "${${_var}}" _actual)
  if(NOT _actual EQUAL _len)
    message(FATAL_ERROR "${_var} must have ${_len} characters")
  endif()
endforeach()

# The on-demand rewrite tells the API hosts apart by their first label, so the
# platform graph and content-search hosts must share their domain.
string(REGEX REPLACE "^https://[^.]+\\." "" _qlix_graph_domain "${QLIX_ZELT_API_BASE_URL}")
string(REGEX REPLACE "^https://[^.]+\\." "" _qlix_search_domain "${QLIX_QUARNE_API_BASE_URL}")
if(NOT _qlix_graph_domain STREQUAL _qlix_search_domain OR QLIX_ZELT_API_BASE_URL STREQUAL QLIX_QUARNE_API_BASE_URL)
  message(FATAL_ERROR "QLIX_ZELT_API_BASE_URL and QLIX_QUARNE_API_BASE_URL must share one domain and differ in their first label")
endif()

# qlix_lib is created later (src/); attach the definitions once it exists.
function(_qlix_apply_build_settings)
  if(NOT TARGET qlix_lib)
    message(FATAL_ERROR "cmake/qlix_settings.cmake: target qlix_lib not found")
  endif()
  target_compile_definitions(qlix_lib PRIVATE
    QLIX_DEFAULT_ZELT_AUTH_URL="${QLIX_ZELT_AUTH_URL}"
    QLIX_DEFAULT_ZELT_API_BASE_URL="${QLIX_ZELT_API_BASE_URL}"
    QLIX_DEFAULT_QUARNE_API_BASE_URL="${QLIX_QUARNE_API_BASE_URL}"
    QLIX_DEFAULT_ZELT_XGH_GRAPHAPI_BASE="${QLIX_ZELT_XGH_GRAPHAPI_BASE}"
    QLIX_DEFAULT_ADB_SETUP_DOCS_URL="${QLIX_ADB_SETUP_DOCS_URL}"
    QLIX_DEFAULT_DOCS_SITE_URL="${QLIX_DOCS_SITE_URL}"
    QLIX_XGH_TOKEN_PREFIX="${QLIX_XGH_TOKEN_PREFIX}"
    QLIX_XGH_APP_ID="${QLIX_XGH_APP_ID}"
    QLIX_XGH_CLIENT_SECRET="${QLIX_XGH_CLIENT_SECRET}"
    QLIX_PLATFORM_TOKEN_PREFIX="${QLIX_PLATFORM_TOKEN_PREFIX}"
    QLIX_PLATFORM_APP_ID="${QLIX_PLATFORM_APP_ID}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qlix_apply_build_settings)
