# SPDX-License-Identifier: MIT
# Fails unless the shared library LIBRARY has the SONAME SONAME and exports
# the public C and C++ names (and their typeinfo, if any) and nothing else:
# the C functions, the free functions of namespace vemto and the members of
# its streaming classes.
cmake_minimum_required(VERSION 3.25)
find_program(NM nm REQUIRED)
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
if(NOT dynamic MATCHES "Library soname: \\[${SONAME}\\]")
  message(FATAL_ERROR "${LIBRARY} lacks the SONAME ${SONAME}:\n${dynamic}")
endif()
execute_process(COMMAND ${NM} -D -C --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  # "address type name@@VERSION"; the name may hold spaces.
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.*)$")
    string(REGEX REPLACE "@@?VEMTO_1$" "" name "${CMAKE_MATCH_1}")
    list(APPEND names "${name}")
    # The symbol version node itself is listed as an absolute symbol.
    if(NOT name MATCHES "^vemto_[a-z_]+$" AND NOT name MATCHES "^vemto::[a-z_]+\\("
       AND NOT name MATCHES "^vemto::(Packer|Expander)::~?[A-Za-z_=]+\\(" AND NOT name STREQUAL "VEMTO_1")
      list(APPEND foreign "${name}")
    endif()
  endif()
endforeach()
if(foreign)
  list(JOIN foreign "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} exports names outside the public API:\n  ${shown}")
endif()
foreach(expected IN ITEMS vemto_pack vemto_pack_with_options vemto_expand vemto_plain_size_of vemto_packed_size_bound
                          vemto_status_message vemto_version_string vemto_pack_file vemto_expand_file)
  if(NOT expected IN_LIST names)
    message(FATAL_ERROR "${LIBRARY} does not export ${expected}")
  endif()
endforeach()
foreach(expected IN ITEMS "vemto::pack(" "vemto::expand(" "vemto::pack_fd(" "vemto::expand_fd("
                          "vemto::message(" "vemto::version(" "vemto::plain_size_of(" "vemto::packed_size_bound("
                          "vemto::Packer::write(" "vemto::Packer::finish(" "vemto::Expander::write("
                          "vemto::Expander::finish(")
  string(FIND "${listing}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${LIBRARY} does not export ${expected}...)")
  endif()
endforeach()
list(LENGTH names count)
message(STATUS "${count} exported names, all public")
