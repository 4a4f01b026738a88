# Tests of the account status and the profile refresh, against the local
# HTTPS test service.
talmira_test(account_status_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service/account_status_test.cpp
  LIBS talmira_test_service TIMEOUT 120)
