# Compiles SOURCE, which includes the public header, as C++17 with COMPILER
# and the headers in INCLUDE; fails unless the build stops with exactly one
# error, and that error says C++20 is needed.
execute_process(
  COMMAND ${COMPILER} -std=c++17 -fsyntax-only -I${INCLUDE} ${SOURCE}
  RESULT_VARIABLE status
  ERROR_VARIABLE errors
  OUTPUT_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "a C++17 build of ${SOURCE} succeeded")
endif()
string(REGEX MATCHALL "[^\n]*: error: [^\n]*" error_lines "${errors}")
list(LENGTH error_lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "a C++17 build gave ${count} error lines, not one:\n${errors}")
endif()
if(NOT error_lines MATCHES "C\\+\\+20")
  message(FATAL_ERROR "the error does not say C++20 is needed:\n${errors}")
endif()
