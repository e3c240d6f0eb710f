# SPDX-License-Identifier: MIT
# Fails unless README (a path) shows the source file EXAMPLE word for word,
# so the example in the README is the one the build compiles and runs.
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
string(FIND "${readme}" "${example}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README} does not show ${EXAMPLE} as it stands; copy the file into its code block")
endif()
