# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix, every path relative to it
# (LIBDIR is lib, or lib/<triplet> on Debian):
#
#   bin/vemto                            the console program   (runtime)
#   share/man/man1/vemto.1               its manual page       (runtime)
#   LIBDIR/libvemto.so.2, .so.2.0.0      the shared codec, C   (runtime)
#   LIBDIR/libvemto.so, libvemto.a       link-time files       (development)
#   include/vemto.h                      the C interface       (development)
#   include/vemto/vemto.hpp, version.h   the C++ API, inline   (development)
#   LIBDIR/cmake/vemto/                  the CMake package     (development)
#   LIBDIR/pkgconfig/vemto.pc            the pkg-config file   (development)
#
# so that another project's find_package(vemto 1) gives the imported targets
# vemto::vemto (shared) and vemto::vemto_static, and `pkg-config vemto` the
# flags to build against the shared library. Both work from any prefix, and
# after the installed tree is moved as a whole.
include(CMakePackageConfigHelpers)

set(VEMTO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vemto)

install(TARGETS vemto
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES man/vemto.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

install(TARGETS vemto_shared vemto_codec EXPORT vemtoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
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

# pkg-config finds the prefix from where the file lies, so the tree can move.
file(RELATIVE_PATH VEMTO_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VEMTO_PC_TO_PREFIX "${VEMTO_PC_TO_PREFIX}")
configure_file(cmake/vemto.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vemto.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vemto.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
