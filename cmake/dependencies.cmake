# {fmt} and spdlog from Debian's packages: the compiled libraries on Linux,
# header-only (only their own header folders) when cross-building for Windows.
if(CMAKE_CROSSCOMPILING)
  find_path(DATEV_LODAS_FMT_INCLUDE fmt/format.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  find_path(DATEV_LODAS_SPDLOG_INCLUDE spdlog/spdlog.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(dep_include "${CMAKE_BINARY_DIR}/dep_include")
  file(MAKE_DIRECTORY "${dep_include}")
  file(CREATE_LINK "${DATEV_LODAS_FMT_INCLUDE}/fmt" "${dep_include}/fmt" SYMBOLIC)
  file(CREATE_LINK "${DATEV_LODAS_SPDLOG_INCLUDE}/spdlog" "${dep_include}/spdlog" SYMBOLIC)
  add_library(datev_lodas::fmt INTERFACE IMPORTED)
  set_target_properties(datev_lodas::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${dep_include}"
    INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
  add_library(datev_lodas::spdlog INTERFACE IMPORTED)
  set_target_properties(datev_lodas::spdlog PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${dep_include}"
    INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL;SPDLOG_DISABLE_DEFAULT_LOGGER"
    INTERFACE_LINK_LIBRARIES datev_lodas::fmt)
  # Lines end in a single LF also on Windows, wherever spdlog ends a line.
  set_property(TARGET datev_lodas::spdlog APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS [[SPDLOG_EOL="\n"]])
else()
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  add_library(datev_lodas::fmt ALIAS fmt::fmt)
  add_library(datev_lodas::spdlog ALIAS spdlog::spdlog)
endif()
