# Tests of the service client, connectivity, credential store and session.
# They talk to the local HTTPS test service (talmira_test_service).
set(SERVICE_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/service)
talmira_plain_tests(EXCEPT api_test.cpp net_test.cpp keystore_test.cpp keystore_secret_test.cpp auth_test.cpp
                           authorized_test.cpp account_status_test.cpp feedback_test.cpp account_input_test.cpp
                           account_commands_test.cpp background_test.cpp passthrough_test.cpp keyring_locked_test.cpp)

talmira_test(api_test SOURCES ${SERVICE_TEST_DIR}/api_test.cpp LIBS talmira_test_service TIMEOUT 120)
talmira_test(net_test SOURCES ${SERVICE_TEST_DIR}/net_test.cpp LIBS talmira_test_service TIMEOUT 120)
talmira_test(keystore_test SOURCES ${SERVICE_TEST_DIR}/keystore_test.cpp TIMEOUT 60)

# The real Secret Service: gnome-keyring on a private session bus.
talmira_test(keystore_secret_test SOURCES ${SERVICE_TEST_DIR}/keystore_secret_test.cpp
  WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/keyring-session.sh TIMEOUT 120)
# The same with the collection locked (its own bus: locking cannot be undone).
talmira_test(keyring_locked_test SOURCES ${SERVICE_TEST_DIR}/keyring_locked_test.cpp LIBS talmira_test_service
  WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/keyring-session.sh TIMEOUT 120)
talmira_test(auth_test SOURCES ${SERVICE_TEST_DIR}/auth_test.cpp LIBS talmira_test_service TIMEOUT 120)
talmira_test(authorized_test SOURCES ${SERVICE_TEST_DIR}/authorized_test.cpp LIBS talmira_test_service TIMEOUT 120)
# Tests of the account status and the profile refresh, against the local
# HTTPS test service.
talmira_test(account_status_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service/account_status_test.cpp
  LIBS talmira_test_service TIMEOUT 120)
# Feedback reports and speech transcription: the uploads as the local HTTPS
# test service received them.
talmira_test(feedback_test SOURCES ${SERVICE_TEST_DIR}/feedback_test.cpp LIBS talmira_test_service TIMEOUT 120)

# The account commands, the background task and the pass-through.
talmira_test(account_input_test SOURCES ${SERVICE_TEST_DIR}/account_input_test.cpp LIBS talmira_test_service TIMEOUT 120)
talmira_test(account_commands_test SOURCES ${SERVICE_TEST_DIR}/account_commands_test.cpp LIBS talmira_test_service
  WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/keyring-session.sh TIMEOUT 180)
talmira_test(background_test SOURCES ${SERVICE_TEST_DIR}/background_test.cpp LIBS talmira_test_service
  WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/keyring-session.sh TIMEOUT 180)
talmira_test(passthrough_test SOURCES ${SERVICE_TEST_DIR}/passthrough_test.cpp LIBS talmira_test_service TIMEOUT 120)
