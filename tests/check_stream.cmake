# Plays a stream with movra-play and checks that the lines of its .expect file appear in the
# program's output (standard output and error together), in order, and the exit code.
# -D WINE=... -D BIN=<folder of movra-play.exe> -D STREAM=<file> -D EXPECT=<file> -D CODE=<exit>
execute_process(
  COMMAND ${WINE} movra-play.exe --no-window --stream ${STREAM}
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
