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

# The install: `cmake --install <tree> [--prefix P]` (DESTDIR honoured). The
# program goes into a folder of its own, P/libexec/talmira, since it starts
# the maker's engine (ledra-engine) from the folder it runs from, and the
# engine is installed there beside it; P/bin/talmira is a link to it. The
# desktop entry, the metainfo and the icons carry the application id, which
# is the program's GTK application id: the desktop matches the window to its
# entry by it.
include(GNUInstallDirs)
set(TALMIRA_INSTALL_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/talmira)
install(TARGETS talmira RUNTIME DESTINATION ${TALMIRA_INSTALL_PROGRAM_DIR})
# The link is relative, so it holds under any prefix and DESTDIR.
file(RELATIVE_PATH TALMIRA_LINK_TARGET /${CMAKE_INSTALL_BINDIR} /${TALMIRA_INSTALL_PROGRAM_DIR}/talmira)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-link)
file(CREATE_LINK ${TALMIRA_LINK_TARGET} ${CMAKE_BINARY_DIR}/install-link/talmira SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/install-link/talmira DESTINATION ${CMAKE_INSTALL_BINDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/talmira.desktop.in ${CMAKE_BINARY_DIR}/packaging/${TALMIRA_APP_ID}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/talmira.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/${TALMIRA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${TALMIRA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${TALMIRA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# Each icon of icons/ in the hicolor theme under the size it is drawn at
# (128x128@2x.png is 256 pixels square).
foreach(icon 32x32:32x32 128x128:128x128 128x128@2x:256x256 icon:512x512)
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${TALMIRA_APP_ID}.png)
endforeach()
