# The release package of the Windows program: a zip that holds
# datev_lodas.exe, the usage texts in German and English (with CR LF line
# ends, for Notepad) and the scripts that set up, run and remove the entry in
# Explorer's context menu (CR LF, which cmd needs to find its labels; see
# docs/windows-explorer.md). The tests take the scripts from
# ${CMAKE_BINARY_DIR}/packaging. Made with:
# cmake --build --preset windows-release --target package
# which also makes the .msi beside the zip (cmake/installer.cmake).
if(NOT WIN32)
  return()
endif()

set(package_files)
foreach(file LIESMICH.txt README.txt Kontextmenue_einrichten.cmd Kontextmenue_Aufruf.cmd Kontextmenue_entfernen.cmd)
  configure_file(packaging/${file} ${CMAKE_BINARY_DIR}/packaging/${file} @ONLY NEWLINE_STYLE CRLF)
  list(APPEND package_files ${CMAKE_BINARY_DIR}/packaging/${file})
endforeach()

install(TARGETS datev_lodas RUNTIME DESTINATION .)
install(FILES ${package_files} DESTINATION .)

include(cmake/installer.cmake)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME datev_lodas)
set(CPACK_PACKAGE_VENDOR nuvra)
set(CPACK_PACKAGE_FILE_NAME datev_lodas-${PROJECT_VERSION}-windows-x64)
set(CPACK_STRIP_FILES ON)
include(CPack)
