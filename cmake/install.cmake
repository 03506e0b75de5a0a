# What `cmake --install` puts in place, in three components that are the
# three Debian packages (cmake/packaging.cmake):
#   Runtime      the shared library (on Windows the DLL, in bin/)
#   Development  the header, the link-time library name or import library,
#                the CMake package and the pkg-config file
#   Tools        the scanband command (tools/ installs it)
include(CMakePackageConfigHelpers)

set(SCANBAND_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/scanband)

install(TARGETS scanband EXPORT scanbandTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(EXPORT scanbandTargets NAMESPACE scanband:: DESTINATION ${SCANBAND_CMAKE_DIR}
  COMPONENT Development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/scanbandConfig.cmake.in
  ${PROJECT_BINARY_DIR}/scanbandConfig.cmake
  INSTALL_DESTINATION ${SCANBAND_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/scanbandConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/scanbandConfig.cmake ${PROJECT_BINARY_DIR}/scanbandConfigVersion.cmake
  DESTINATION ${SCANBAND_CMAKE_DIR} COMPONENT Development)

# The pkg-config file names the prefix the files are installed under, which
# `cmake --install --prefix` may change after configuring: it is written at
# install time.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(SCANBAND_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(SCANBAND_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
install(CODE "
  set(SCANBAND_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(SCANBAND_PC_LIBDIR [[${SCANBAND_PC_LIBDIR}]])
  set(SCANBAND_PC_INCLUDEDIR [[${SCANBAND_PC_INCLUDEDIR}]])
  set(PROJECT_VERSION ${PROJECT_VERSION})
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/scanband.pc.in]] [[${PROJECT_BINARY_DIR}/scanband.pc]] @ONLY)
" COMPONENT Development)
install(FILES ${PROJECT_BINARY_DIR}/scanband.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)
