# What `cmake --install` puts under the prefix, every path relative to it:
#
#   bin/vemto                           the console program    (runtime)
#   share/man/man1/vemto.1              its manual page        (runtime)
#   lib/libvemto.a                      the codec              (development)
#   include/vemto/vemto.hpp             the public header      (development)
#   lib/cmake/vemto/                    the CMake package      (development)
#
# so that another project's find_package(vemto CONFIG REQUIRED) gives the
# imported target vemto::vemto. The components become the Debian packages.
include(CMakePackageConfigHelpers)

set(VEMTO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vemto)

install(TARGETS vemto
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES man/vemto.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

install(TARGETS vemto_codec EXPORT vemtoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT vemtoTargets
  NAMESPACE vemto::
  DESTINATION ${VEMTO_CMAKE_DIR}
  COMPONENT development)

configure_package_config_file(cmake/vemtoConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vemtoConfig.cmake
  INSTALL_DESTINATION ${VEMTO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vemtoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/vemtoConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/vemtoConfigVersion.cmake
  DESTINATION ${VEMTO_CMAKE_DIR}
  COMPONENT development)
