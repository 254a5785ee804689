# The release package of the Windows program: a zip that holds
# datev_lodas.exe and the usage texts in German and English (with CR LF line
# ends, for Notepad). Made with: cmake --build --preset windows-release --target package
if(NOT WIN32)
  return()
endif()

set(usage_texts)
foreach(text LIESMICH.txt README.txt)
  configure_file(packaging/${text} ${CMAKE_BINARY_DIR}/packaging/${text} @ONLY NEWLINE_STYLE CRLF)
  list(APPEND usage_texts ${CMAKE_BINARY_DIR}/packaging/${text})
endforeach()

install(TARGETS datev_lodas RUNTIME DESTINATION .)
install(FILES ${usage_texts} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME datev_lodas)
set(CPACK_PACKAGE_VENDOR nuvra)
set(CPACK_PACKAGE_FILE_NAME datev_lodas-${PROJECT_VERSION}-windows-x64)
set(CPACK_STRIP_FILES ON)
include(CPack)
