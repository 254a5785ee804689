# The Windows Installer package: datev_lodas-<version>-windows-x64.msi beside
# the zip, built by wixl (Debian package wixl) from packaging/datev_lodas.wxs
# with every build of the Windows program (target msi), so that the tests
# under Wine install the package of their own build. Included by
# cmake/package.cmake, which writes the texts and the script with CR LF line
# ends to ${CMAKE_BINARY_DIR}/packaging first.
find_program(DATEV_LODAS_WIXL wixl)
if(NOT DATEV_LODAS_WIXL)
  message(FATAL_ERROR "wixl builds the Windows package's .msi; `bash scripts/setup.sh all` installs it")
endif()

# Builds the package of `version` into `output`, from what it installs,
# gathered in the folder `stage`: the stripped program, with the bytes of
# `overlay` appended when not empty (the loader ignores bytes after the last
# section: a program that runs and differs from the one of this build), and
# the files of the package that the Explorer entry and the clerk need.
function(datev_lodas_msi target output version stage overlay)
  set(files LIESMICH.txt README.txt Kontextmenue_Aufruf.cmd)
  list(TRANSFORM files PREPEND ${CMAKE_BINARY_DIR}/packaging/ OUTPUT_VARIABLE sources)
  set(wxs ${PROJECT_SOURCE_DIR}/packaging/datev_lodas.wxs)
  set(append)
  if(overlay)
    set(append COMMAND sh -c "printf '%s' \"$1\" >>datev_lodas.exe" sh "${overlay}")
  endif()
  # wixl takes a file's source only as a path relative to the folder it runs in.
  file(MAKE_DIRECTORY ${stage})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_STRIP} -o datev_lodas.exe $<TARGET_FILE:datev_lodas>
    ${append}
    COMMAND ${CMAKE_COMMAND} -E copy ${sources} .
    COMMAND ${DATEV_LODAS_WIXL} --arch x64 --define Version=${version} --output ${output} ${wxs}
    WORKING_DIRECTORY ${stage}
    DEPENDS datev_lodas ${wxs} ${sources}
    COMMENT "Building ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

set(DATEV_LODAS_MSI ${CMAKE_BINARY_DIR}/datev_lodas-${PROJECT_VERSION}-windows-x64.msi)
set(DATEV_LODAS_MSI_FILES ${CMAKE_BINARY_DIR}/msi)
datev_lodas_msi(msi ${DATEV_LODAS_MSI} ${PROJECT_VERSION} ${DATEV_LODAS_MSI_FILES} "")
