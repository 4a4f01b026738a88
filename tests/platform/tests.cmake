# The desktop layer: the page bridge and the real window under a virtual
# display and a session bus.
talmira_plain_tests(EXCEPT window_test.cpp dialogs_window_test.cpp chooser_typing_window_test.cpp portal_dialogs_window_test.cpp opener_desktop_test.cpp run_in_page_window_test.cpp)

shell_gui_wrapper(SHELL_GUI_WRAPPER 110)
talmira_test(shell_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform/window_test.cpp
  LIBS shell_fixture_assets
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 120
  LABELS gui)

# The native file and folder dialogs in the real window; pictures of each
# form go to build/e2e.
shell_gui_wrapper(SHELL_GUI_WRAPPER 115)
talmira_test(dialogs_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform/dialogs_window_test.cpp
  LIBS shell_fixture_assets
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0" "E2E_OUT=${CMAKE_BINARY_DIR}/e2e"
  TIMEOUT 180
  LABELS gui)

# Opening and revealing through GIO and the session bus of the test.
shell_gui_wrapper(SHELL_GUI_WRAPPER 118)
talmira_test(opener_desktop_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform/opener_desktop_test.cpp
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 120
  LABELS gui)
talmira_entry_properties(dialogs_window_test PROPERTIES PROCESSORS 3)

# A name typed into the file dialog key by key through the X server's
# keyboard: nothing of it stays on the main loop once the dialog is closed.
find_package(X11 REQUIRED)
shell_gui_wrapper(SHELL_GUI_WRAPPER 116)
talmira_test(chooser_typing_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform/chooser_typing_window_test.cpp
  LIBS shell_fixture_assets X11::X11 X11::Xtst
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 180
  LABELS gui)
talmira_entry_properties(chooser_typing_window_test PROPERTIES PROCESSORS 3)

# The dialogs through a stand-in of the desktop's file chooser portal on the
# test's session bus.
shell_gui_wrapper(SHELL_GUI_WRAPPER 117)
talmira_test(portal_dialogs_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform/portal_dialogs_window_test.cpp
  LIBS shell_fixture_assets
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 120
  LABELS gui)
talmira_entry_properties(portal_dialogs_window_test PROPERTIES PROCESSORS 3)

# The wait on a script in the page that every window test uses, in a plain
# web view. A late answer written into the frame of a call that has
# returned shows at once with ASan's check of frames used after return.
shell_gui_wrapper(SHELL_GUI_WRAPPER 119)
talmira_test(run_in_page_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform/run_in_page_window_test.cpp
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1"
  TIMEOUT 120
  LABELS gui)
