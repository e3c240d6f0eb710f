# `cpack -G DEB` in the build folder makes two Debian packages, the way
# Debian splits a tool from its library:
#
#   vemto         /usr/bin/vemto and its manual page; depends on the C and
#                 C++ runtime libraries (found by dpkg-shlibdeps)
#   libvemto-dev  the static library, the headers and the CMake package, for
#                 building programs that embed the codec; needs nothing at
#                 run time, since the library is linked in statically
#
# so that installing the program brings no headers, and a program built on
# the library needs no vemto package on the machines it runs on.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(VEMTO_MAINTAINER "vemto maintainers <maintainers@vemto.example.org>"
  CACHE STRING "Maintainer named in the Debian packages")

set(CPACK_PACKAGE_NAME vemto)
set(CPACK_PACKAGE_VENDOR "vemto")
set(CPACK_PACKAGE_CONTACT "${VEMTO_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEMTO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vemto)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"pack one file into a compact packed file and expand it back
vemto packs one file into a packed file with a sliding-window dictionary
coder and an arithmetic coder, and expands a packed file back into exactly
the bytes it was made from. Every build writes the same packed bytes for
the same input.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvemto-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"static library and headers for embedding the vemto codec
The vemto codec as a C++20 static library: pack and expand between memory
buffers, file descriptors and streams, every failure reported as a status
value. Includes a CMake package: find_package(vemto CONFIG REQUIRED) gives
the target vemto::vemto.")

include(CPack)
