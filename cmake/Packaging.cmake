# SPDX-License-Identifier: Apache-2.0
# Installation: the library, its public headers under include/tessra/ (the flat names stay valid
# through that directory), the tools, a CMake package (tessraConfig.cmake, target
# tessra::tessra) and a pkg-config file (tessra.pc). The test-flavour library is never installed.
include(CMakePackageConfigHelpers)

set(TESSRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tessra)

install(TARGETS tessra EXPORT tessraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
file(GLOB TESSRA_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/tessra/*.h)
install(FILES ${TESSRA_PUBLIC_HEADERS} ${PROJECT_BINARY_DIR}/include/tessra/tessra_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessra)

install(EXPORT tessraTargets NAMESPACE tessra:: DESTINATION ${TESSRA_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/tessraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/tessraConfig.cmake INSTALL_DESTINATION ${TESSRA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tessraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/tessraConfig.cmake
  ${PROJECT_BINARY_DIR}/package/tessraConfigVersion.cmake DESTINATION ${TESSRA_CMAKE_DIR})

# The .pc file names its prefix relative to its own directory, so the installed tree can move.
file(RELATIVE_PATH TESSRA_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TESSRA_PC_PREFIX "${TESSRA_PC_PREFIX}")
set(TESSRA_LIBLOG_LINK "-L${TESSRA_LIBLOG_DIR} -llog")
configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/tessra.pc.in
  ${PROJECT_BINARY_DIR}/package/tessra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/tessra.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The licence and its notice, where distributions look for them.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessra)
