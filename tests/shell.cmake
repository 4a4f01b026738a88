# Shell tests: the asset table over a small fixture front end, the packer's
# refusals, and the GUI tests under a virtual display and a session bus.

talmira_embed_assets(shell_fixture_assets ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/shell_dist)

talmira_test(assets_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/assets_test.cpp
  LIBS shell_fixture_assets
  ENV "ASSET_PACKER=$<TARGET_FILE:asset_packer>"
      "FIXTURE_DIST=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/shell_dist")

# GUI: each test is one GTK application under its own display and bus; each
# starts looking for a free display at a number of its own, so parallel runs
# do not race for the same one.
function(shell_gui_wrapper var num)
  set(${var} xvfb-run -a -n ${num} -s "-screen 0 1920x1080x24" dbus-run-session -- PARENT_SCOPE)
endfunction()
shell_gui_wrapper(SHELL_GUI_WRAPPER 110)
talmira_test(shell_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/window_test.cpp
  LIBS shell_fixture_assets
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 120
  LABELS gui)

# End to end through WebKitWebDriver and the automation build.
shell_gui_wrapper(SHELL_GUI_WRAPPER 130)
find_package(X11 REQUIRED)
talmira_test(app_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/app_e2e_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/webdriver.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/e2e/xdnd_source.cpp
  LIBS X11::X11
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
      "TALMIRA_AUTOMATION_BIN=$<TARGET_FILE:talmira-automation>"
      "E2E_OUT=${CMAKE_BINARY_DIR}/e2e"
  TIMEOUT 180
  LABELS gui)
target_include_directories(app_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(app_e2e_test talmira-automation)

shell_gui_wrapper(SHELL_GUI_WRAPPER 150)
talmira_test(single_instance_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/single_instance_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/webdriver.cpp
  LIBS X11::X11
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0" "TALMIRA_BIN=$<TARGET_FILE:talmira>"
  TIMEOUT 180
  LABELS gui)
target_include_directories(single_instance_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(single_instance_test talmira)

talmira_test(shell_exit_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/exit_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/engine/harness.cpp
  TIMEOUT 60)
target_compile_definitions(shell_exit_test PRIVATE FAKE_ENGINE_PATH="$<TARGET_FILE:fake-engine>")
target_include_directories(shell_exit_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/engine)
add_dependencies(shell_exit_test fake-engine)

# The service client's two test programs hang when they run at the same time
# (seen on a parallel ctest run after merging); keep them apart until that
# is mended at its source.
if(TEST api_test AND TEST net_test)
  set_tests_properties(api_test net_test PROPERTIES RESOURCE_LOCK service_test_service)
endif()

# A WebKit test runs three processes (UI, web content, network) and a
# display server: count it as that much of the machine when ctest runs in
# parallel, so timing-sensitive tests elsewhere are not starved.
set_tests_properties(shell_window_test app_e2e_test single_instance_test PROPERTIES PROCESSORS 3)
