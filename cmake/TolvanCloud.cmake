# Where the cloud services are, as build settings: the identity service, the account service, the
# realtime database, and what ID tokens carry. The defaults are the local tolvan-cloud
# (services/cloud) on 127.0.0.1, which tests and `make run` start; a production build sets these
# without code changes.
include_guard(GLOBAL)

set(TOLVAN_CLOUD_PORT 47480 CACHE STRING "Port of the local tolvan-cloud on 127.0.0.1")
set(TOLVAN_CLOUD_DATA_DIR "${CMAKE_BINARY_DIR}/cloud" CACHE PATH "Default data folder of the local tolvan-cloud")
set(tolvan_local_cloud "127.0.0.1:${TOLVAN_CLOUD_PORT}")
set(TOLVAN_IDENTITY_BASE_URL "https://${tolvan_local_cloud}/identity/v1" CACHE STRING
    "Base URL of the identity service's account calls (accounts:signUp, ...)")
set(TOLVAN_IDENTITY_V2_BASE_URL "https://${tolvan_local_cloud}/identity/v2" CACHE STRING
    "Base URL of the identity service's v2 account calls (accounts:revokeToken)")
set(TOLVAN_IDENTITY_TOKEN_URL "https://${tolvan_local_cloud}/identity/v1/token" CACHE STRING
    "URL of the identity service's token refresh")
set(TOLVAN_IDENTITY_API_KEY "tolvan-local-api-key" CACHE STRING
    "The identity project's API key, sent with every identity call (it names the project; it is no secret)")
set(TOLVAN_IDENTITY_KEYS_URL "https://${tolvan_local_cloud}/identity/v1/jwks.json" CACHE STRING
    "URL of the public keys (a JSON Web Key Set) that verify ID tokens")
set(TOLVAN_IDENTITY_ISSUER "https://identity.tolvan-cloud.local/tolvan-remote-local" CACHE STRING
    "Issuer (iss) of ID tokens; a name, never fetched")
set(TOLVAN_IDENTITY_AUDIENCE "tolvan-remote-local" CACHE STRING "Audience (aud) of ID tokens: the identity project")
set(TOLVAN_IDENTITY_WEB_HOST "${tolvan_local_cloud}" CACHE STRING
    "Host of the page that a followed verification link leads to")
set(TOLVAN_ACCOUNT_SERVICE_HOST "${tolvan_local_cloud}" CACHE STRING "Host (and port) of the account service")
set(TOLVAN_APPLE_SIGN_IN_HOST "${tolvan_local_cloud}" CACHE STRING
    "Host (and port) of the Apple sign-in service whose /auth/authorize the sign-in page opens")
set(TOLVAN_APPLE_CALLBACK_HOST "${tolvan_local_cloud}" CACHE STRING
    "Host (and port) of the account service's Apple callback function, /appleSignInCallback")
set(TOLVAN_REALTIME_DATABASE_URL "https://${tolvan_local_cloud}/realtimedb" CACHE STRING
    "Base URL of the realtime database that carries the direct tunnel's signalling")
# The CA that the local cloud makes on its first start: the tests and `make run` name it in the
# application's settings ([cloud] caFile), which no build fills in.
set(TOLVAN_CLOUD_CA_FILE "${TOLVAN_CLOUD_DATA_DIR}/tls/ca.pem")

configure_file("${CMAKE_CURRENT_LIST_DIR}/CloudSettings.h.in" "${CMAKE_BINARY_DIR}/generated/CloudSettings.h" @ONLY)
add_library(tolvan_cloud_settings INTERFACE)
add_library(tolvan::cloud_settings ALIAS tolvan_cloud_settings)
target_include_directories(tolvan_cloud_settings INTERFACE "${CMAKE_BINARY_DIR}/generated")
