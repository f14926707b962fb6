# Plays a stream with movra-play and checks its exit code and that the lines of its .expect
# file appear, in order, in its standard output followed by its standard error (the plug-in's
# log goes to standard error, so an .expect file lists the program's lines first).
# -D WINE=... -D BIN=<folder of movra-play.exe> -D STREAM=<file> -D EXPECT=<file> -D CODE=<exit>
# [-D ENVIRONMENT=NAME=VALUE;...]
include(${CMAKE_CURRENT_LIST_DIR}/expect_lines.cmake)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${ENVIRONMENT} ${WINE} movra-play.exe --no-window --headless
          --stream ${STREAM}
  WORKING_DIRECTORY ${BIN}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 60)
string(REPLACE "\r" "" out "${out}${err}")
if(NOT code EQUAL CODE)
  message(FATAL_ERROR "movra-play exited with ${code}, expected ${CODE}:\n${out}")
endif()
movra_expect_lines("${out}" ${EXPECT})
