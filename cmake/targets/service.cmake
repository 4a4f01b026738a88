# The local HTTPS stand-in of the web service, as a library: the tests link
# it, and so can a development service started by ./run.sh.
# Debian's cpp-httplib is a compiled library built with OpenSSL 3, zlib and
# Brotli; its pkg-config flags carry the matching CPPHTTPLIB_* defines, which
# must be the same here as in the library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(talmira_test_service STATIC
  ${PROJECT_SOURCE_DIR}/tests/fixtures/test_service.cpp
  ${PROJECT_SOURCE_DIR}/tests/fixtures/account_routes.cpp
  ${PROJECT_SOURCE_DIR}/tests/fixtures/test_certs.cpp)
target_include_directories(talmira_test_service PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(talmira_test_service PUBLIC
  PkgConfig::HTTPLIB nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
