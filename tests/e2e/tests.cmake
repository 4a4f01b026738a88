# End to end through WebKitWebDriver and the automation build.
shell_gui_wrapper(SHELL_GUI_WRAPPER 130)
find_package(X11 REQUIRED)
talmira_test(app_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/app_e2e_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/webdriver.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page_session.cpp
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

# The real front end in the real window: start-up into the shell, web fonts,
# a modal dialog and a picture of the shell, through WebKitWebDriver.
shell_gui_wrapper(SHELL_GUI_WRAPPER 170)
talmira_test(page_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page_e2e_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/webdriver.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page_session.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/e2e/xdnd_source.cpp
  LIBS X11::X11
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
      "TALMIRA_AUTOMATION_BIN=$<TARGET_FILE:talmira-automation>"
      "TALMIRA_FAKE_ENGINE=$<TARGET_FILE:fake-engine>"
      "E2E_OUT=${CMAKE_BINARY_DIR}/e2e"
  TIMEOUT 180
  LABELS gui)
target_include_directories(page_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(page_e2e_test talmira-automation fake-engine)

# The account and settings screens of the real front end against the real
# core and the local HTTPS test service; pictures go to build/e2e.
shell_gui_wrapper(SHELL_GUI_WRAPPER 175)
talmira_test(screens_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/screens_window_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/window_program.cpp
  LIBS talmira_assets talmira_test_service
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0" "E2E_OUT=${CMAKE_BINARY_DIR}/e2e"
  TIMEOUT 300
  LABELS gui)

# One whole recalculation in the real window: signed in against the local
# HTTPS test service, files dragged in, every step to the result and the
# history, against the scriptable engine; pictures go to build/e2e.
shell_gui_wrapper(SHELL_GUI_WRAPPER 180)
talmira_test(road_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/road_window_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/xdnd_source.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/e2e/window_program.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/road_fixture.cpp
  LIBS talmira_assets talmira_test_service X11::X11
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
      "TALMIRA_FAKE_ENGINE=$<TARGET_FILE:fake-engine>"
      "E2E_OUT=${CMAKE_BINARY_DIR}/e2e"
  TIMEOUT 180
  LABELS gui)
target_include_directories(road_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(road_window_test fake-engine)
talmira_entry_properties(road_window_test PROPERTIES PROCESSORS 3)

# The preview's three tables with long real names in the smallest window
# allowed, at 100 % and zoomed to 150 %, and at 1280×800: each fits its
# panel, no title is cut, the figures stay on one line; pictures go to
# build/e2e.
shell_gui_wrapper(SHELL_GUI_WRAPPER 183)
talmira_test(preview_fit_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/preview_fit_window_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/xdnd_source.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/e2e/window_program.cpp
  LIBS talmira_assets talmira_test_service X11::X11
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
      "TALMIRA_FAKE_ENGINE=$<TARGET_FILE:fake-engine>"
      "E2E_OUT=${CMAKE_BINARY_DIR}/e2e"
  TIMEOUT 180
  LABELS gui)
target_include_directories(preview_fit_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(preview_fit_window_test fake-engine)
talmira_entry_properties(preview_fit_window_test PROPERTIES PROCESSORS 3)

# The whole road sixty times in one session of the real window: the web
# process's memory, read after a collection of the page's heap, does not
# grow round on round once WebKit's caches are filled. Some four minutes,
# so `heavy` (scripts/heavy-tests.sh --product); memory is measured where
# WebKit's own allocator is on and at the pace of the program people run,
# so in the tree without sanitizers only (label `unsanitized`).
shell_gui_wrapper(SHELL_GUI_WRAPPER 183)
talmira_test(long_day_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/long_day_window_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/xdnd_source.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/e2e/window_program.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/road_fixture.cpp
  LIBS talmira_assets talmira_test_service X11::X11
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "TALMIRA_FAKE_ENGINE=$<TARGET_FILE:fake-engine>"
  TIMEOUT 900
  LABELS gui heavy unsanitized)
target_include_directories(long_day_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(long_day_window_test fake-engine)
if(NOT TALMIRA_SANITIZE)
  talmira_entry_properties(long_day_window_test PROPERTIES PROCESSORS 3)
endif()

# Files dropped onto the real window and chosen in its file dialog, with a
# UTF-8 name and one that is no UTF-8, each inspected by the scriptable
# engine.
shell_gui_wrapper(SHELL_GUI_WRAPPER 182)
talmira_test(file_names_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/file_names_window_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/xdnd_source.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/e2e/window_program.cpp
  LIBS talmira_assets talmira_test_service X11::X11
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
      "TALMIRA_FAKE_ENGINE=$<TARGET_FILE:fake-engine>"
  TIMEOUT 180
  LABELS gui)
target_include_directories(file_names_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(file_names_window_test fake-engine)

# Where the keyboard focus is after each file dialog and each review answer,
# in the real window; pictures go to build/e2e.
shell_gui_wrapper(SHELL_GUI_WRAPPER 177)
talmira_test(focus_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/focus_window_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/window_program.cpp
  LIBS talmira_assets talmira_test_service
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
      "TALMIRA_FAKE_ENGINE=$<TARGET_FILE:fake-engine>"
      "E2E_OUT=${CMAKE_BINARY_DIR}/e2e"
  TIMEOUT 180
  LABELS gui)
target_include_directories(focus_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(focus_window_test fake-engine)
talmira_entry_properties(focus_window_test PROPERTIES PROCESSORS 3)

# The voice note through the fake microphone, the assistant, the history and
# the unconfirmed address in the real window; pictures go to build/e2e.
shell_gui_wrapper(SHELL_GUI_WRAPPER 176)
talmira_test(screens_more_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/screens_more_window_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/window_program.cpp
  LIBS talmira_assets talmira_test_service
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0" "E2E_OUT=${CMAKE_BINARY_DIR}/e2e"
  TIMEOUT 240
  LABELS gui)
talmira_entry_properties(screens_more_window_test PROPERTIES PROCESSORS 3)

# A large preview in the real window: it shows, sorts and pages, and the test
# prints how long each step took; pictures go to build/e2e.
shell_gui_wrapper(SHELL_GUI_WRAPPER 180)
talmira_test(large_preview_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/large_preview_window_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/webdriver.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page_session.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/e2e/xdnd_source.cpp
  LIBS X11::X11 X11::Xtst
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
      "TALMIRA_AUTOMATION_BIN=$<TARGET_FILE:talmira-automation>"
      "TALMIRA_FAKE_ENGINE=$<TARGET_FILE:fake-engine>"
      "E2E_OUT=${CMAKE_BINARY_DIR}/e2e"
  TIMEOUT 600
  LABELS gui)
target_include_directories(large_preview_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(large_preview_window_test talmira-automation fake-engine)
talmira_entry_properties(large_preview_window_test PROPERTIES PROCESSORS 3)

# The code entry with real pastes, the offline banner beside the assistant
# and the microphone granted after the feedback dialog closed (WebKit's fake
# microphone, its request held by the test), in the real window; pictures go
# to build/e2e.
shell_gui_wrapper(SHELL_GUI_WRAPPER 177)
talmira_test(account_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/account_window_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/window_program.cpp
  LIBS talmira_assets talmira_test_service
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0" "E2E_OUT=${CMAKE_BINARY_DIR}/e2e"
  TIMEOUT 240
  LABELS gui)
talmira_entry_properties(account_window_test PROPERTIES PROCESSORS 3)

# The product build left idle for two minutes with its window up: still
# alive, and it ends cleanly when asked.
shell_gui_wrapper(SHELL_GUI_WRAPPER 0)
talmira_test(idle_program_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/idle_program_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/webdriver.cpp
  LIBS X11::X11
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0" "TALMIRA_BIN=$<TARGET_FILE:talmira>"
  TIMEOUT 300
  LABELS gui)
target_include_directories(idle_program_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(idle_program_test talmira)
# It waits two minutes and does next to nothing meanwhile, and being the
# longest entry ctest starts it first: the two trees' entries take turns, so
# that on two cores the run's start is never the two of them side by side
# with the cores idle, but one of them beside the other tests.
talmira_entry_properties(idle_program_test PROPERTIES RESOURCE_LOCK idle_program)

# The preview's drawing, wrapping and focus in the real window: every scroll
# position under the stuck column titles, the 960 px window, and the page
# zoomed in the short layout; pictures go to build/e2e.
shell_gui_wrapper(SHELL_GUI_WRAPPER 181)
talmira_test(preview_layout_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e/preview_layout_window_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/webdriver.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page_session.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/e2e/xdnd_source.cpp
  LIBS X11::X11 X11::Xtst
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
      "TALMIRA_AUTOMATION_BIN=$<TARGET_FILE:talmira-automation>"
      "TALMIRA_FAKE_ENGINE=$<TARGET_FILE:fake-engine>"
      "E2E_OUT=${CMAKE_BINARY_DIR}/e2e"
  TIMEOUT 300
  LABELS gui)
target_include_directories(preview_layout_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(preview_layout_window_test talmira-automation fake-engine)
talmira_entry_properties(preview_layout_window_test PROPERTIES PROCESSORS 3)
