# Plays a stream with movra-play and checks its exit code and that the lines of its .expect
# file appear, in order, in its standard output followed by its standard error (the plug-in's
# log goes to standard error, so an .expect file lists the program's lines first).
# -D WINE=... -D BIN=<folder of movra-play.exe> -D STREAM=<file> -D EXPECT=<file> -D CODE=<exit>
# [-D ENVIRONMENT=NAME=VALUE;...]
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${ENVIRONMENT} ${WINE} movra-play.exe --no-window --headless
          --stream ${STREAM}
  WORKING_DIRECTORY ${BIN}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 60)
string(REPLACE "\r" "" out "${out}${err}")
if(NOT code EQUAL CODE)
  message(FATAL_ERROR "movra-play exited with ${code}, expected ${CODE}:\n${out}")
endif()
file(STRINGS ${EXPECT} expected)
set(rest "${out}")
foreach(line IN LISTS expected)
  string(FIND "${rest}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing, or out of order: '${line}'\noutput:\n${out}")
  endif()
  string(LENGTH "${line}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${rest}" ${at} -1 rest)
endforeach()
