# The install of this tree into a temporary DESTDIR: the layout, the desktop
# entry and metainfo through their validators, and the installed program
# started through its link with the scriptable engine beside it.
find_package(X11 REQUIRED)
shell_gui_wrapper(SHELL_GUI_WRAPPER 0)
talmira_test(install_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/e2e/webdriver.cpp
  LIBS X11::X11
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
      "TALMIRA_CMAKE=${CMAKE_COMMAND}"
      "TALMIRA_BUILD_TREE=${CMAKE_BINARY_DIR}"
      "TALMIRA_FAKE_ENGINE=$<TARGET_FILE:fake-engine>"
      "E2E_OUT=${CMAKE_BINARY_DIR}/e2e"
  TIMEOUT 240
  LABELS gui)
target_include_directories(install_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(install_test talmira fake-engine)
talmira_entry_properties(install_test PROPERTIES PROCESSORS 3)
