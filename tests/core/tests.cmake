# The core: data files, settings, history, allowed paths, unfinished
# folders, configuration, application context, web-view policy and the
# embedded page.
talmira_plain_tests(EXCEPT assets_test.cpp)

# The asset table over the fixture front end, and the packer's refusals.
talmira_test(assets_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core/assets_test.cpp
  LIBS shell_fixture_assets
  ENV "ASSET_PACKER=$<TARGET_FILE:asset_packer>"
      "FIXTURE_DIST=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/shell_dist")
