# SPDX-License-Identifier: MIT
# Compiles SOURCE with FLAGS (a list) and fails unless the compiler stops
# with exactly one error, which matches PATTERN.
cmake_minimum_required(VERSION 3.25)
set(flags ${FLAGS})
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
execute_process(COMMAND ${COMPILER} -fsyntax-only ${flags} ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled with ${FLAGS}")
endif()
# (A semicolon would split the list of matches.)
string(REPLACE ";" "," text "${out}${err}")
string(REGEX MATCHALL "error:[^\n]*" errors "${text}")
list(LENGTH errors count)
if(NOT count EQUAL 1 OR NOT errors MATCHES "${PATTERN}")
  message(FATAL_ERROR "expected one error matching ${PATTERN}, got ${count}:\n${out}${err}")
endif()
message(STATUS "${errors}")
