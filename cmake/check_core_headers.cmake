# SPDX-License-Identifier: MIT
# Checks that the portable core includes no operating-system, signal or
# thread header: follows the project's own includes from each of the core's
# sources (SOURCES, a ;-list relative to ROOT) and fails on any system
# header outside the C++ standard library and <stdint.h>/<stddef.h>. The
# threaded packer (driver/parallel_compress.*) is an option of its own and
# not followed.
#   cmake -DROOT=<source dir> -DSOURCES=<list> -P check_core_headers.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed_c stddef.h stdint.h)
set(queue ${SOURCES})
set(seen)
set(bad)
while(queue)
  list(POP_FRONT queue file)
  if(file IN_LIST seen)
    continue()
  endif()
  list(APPEND seen ${file})
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(name ${CMAKE_MATCH_1})
      # The threaded packer, included only with VEMTO_WITH_THREADS.
      if(name STREQUAL "driver/parallel_compress.hpp")
        continue()
      endif()
      foreach(base IN ITEMS src include)
        if(EXISTS "${ROOT}/${base}/${name}")
          list(APPEND queue ${base}/${name})
        endif()
      endforeach()
    elseif(line MATCHES "#[ \t]*include[ \t]*<(vemto\\.h|vemto/[^>]+)>")
      # The public headers, followed as the project's own.
      if(EXISTS "${ROOT}/include/${CMAKE_MATCH_1}")
        list(APPEND queue include/${CMAKE_MATCH_1})
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(name ${CMAKE_MATCH_1})
      # The C++ library's headers have no extension; the C ones allowed are few.
      if(name MATCHES "[./]" AND NOT name IN_LIST allowed_c AND NOT name MATCHES "^vemto/")
        list(APPEND bad "${file}: <${name}>")
      elseif(name MATCHES "^(thread|mutex|condition_variable|shared_mutex|future|csignal|ctime|filesystem|fstream|iostream)$")
        list(APPEND bad "${file}: <${name}>")
      endif()
    endif()
  endforeach()
endwhile()
if(bad)
  list(JOIN bad "\n  " shown)
  message(FATAL_ERROR "the portable core includes operating-system or thread headers:\n  ${shown}")
endif()
list(LENGTH seen count)
message(STATUS "${count} files of the core, no operating-system header")
