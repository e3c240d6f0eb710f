# SPDX-License-Identifier: MIT
# Compiles SOURCE with -std=c++17 and fails unless the compiler stops with
# exactly one error, which says that C++20 is needed.
cmake_minimum_required(VERSION 3.25)
set(flags)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
execute_process(COMMAND ${COMPILER} -std=c++17 -fsyntax-only ${flags} ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "a C++17 program compiled against <vemto/vemto.hpp>")
endif()
# (A semicolon would split the list of matches.)
string(REPLACE ";" "," text "${out}${err}")
string(REGEX MATCHALL "error:[^\n]*" errors "${text}")
list(LENGTH errors count)
if(NOT count EQUAL 1 OR NOT errors MATCHES "C\\+\\+20")
  message(FATAL_ERROR "expected one error naming C++20, got ${count}:\n${out}${err}")
endif()
message(STATUS "${errors}")
