# Shell tests: the asset table over a small fixture front end, the packer's
# refusals, and the GUI tests under a virtual display and a session bus.

talmira_embed_assets(shell_fixture_assets ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/shell_dist)

talmira_test(assets_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/assets_test.cpp
  LIBS shell_fixture_assets
  ENV "ASSET_PACKER=$<TARGET_FILE:asset_packer>"
      "FIXTURE_DIST=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/shell_dist")

# GUI: each test is one GTK application under its own display and bus.
set(SHELL_GUI_WRAPPER xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --)
talmira_test(shell_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/window_test.cpp
  LIBS shell_fixture_assets
  WRAPPER ${SHELL_GUI_WRAPPER}
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 120
  LABELS gui)
