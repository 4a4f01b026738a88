# The desktop layer: the page bridge and the real window under a virtual
# display and a session bus.
talmira_plain_tests(EXCEPT window_test.cpp)

shell_gui_wrapper(SHELL_GUI_WRAPPER 110)
talmira_test(shell_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform/window_test.cpp
  LIBS shell_fixture_assets
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 120
  LABELS gui)
