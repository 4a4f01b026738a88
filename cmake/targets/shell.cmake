# The shell's targets: the asset packer, the embedded front end, the two
# executables, icons and the desktop entry.

add_executable(asset_packer ${PROJECT_SOURCE_DIR}/tools/asset_packer.cpp)
target_link_libraries(asset_packer PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# talmira_embed_assets(<target> <folder>): a static library holding the asset
# table packed from <folder>. The build fails when the folder or its
# index.html is missing, or an HTML file holds an inline script.
function(talmira_embed_assets target folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_data.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND asset_packer ${folder} ${out}
    DEPENDS asset_packer ${files}
    COMMENT "Packing ${folder} into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC talmira_lib)
endfunction()

talmira_embed_assets(talmira_assets ${PROJECT_SOURCE_DIR}/dist)

set(TALMIRA_MAIN ${PROJECT_SOURCE_DIR}/src/main.cpp)
add_executable(talmira ${TALMIRA_MAIN})
target_link_libraries(talmira PRIVATE talmira_assets talmira_lib)

add_executable(talmira-automation ${TALMIRA_MAIN})
target_compile_definitions(talmira-automation PRIVATE TALMIRA_ALLOW_AUTOMATION=1)
target_link_libraries(talmira-automation PRIVATE talmira_assets talmira_lib)

# Icons beside the executables (the window icon is looked up there).
file(GLOB TALMIRA_ICONS ${PROJECT_SOURCE_DIR}/icons/*.png)
foreach(icon ${TALMIRA_ICONS})
  get_filename_component(name ${icon} NAME)
  configure_file(${icon} ${CMAKE_BINARY_DIR}/icons/${name} COPYONLY)
endforeach()
set_target_properties(talmira talmira-automation PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

include(GNUInstallDirs)
install(TARGETS talmira RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/talmira.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 32x32 128x128)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${TALMIRA_APP_ID}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/128x128@2x.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME ${TALMIRA_APP_ID}.png)
