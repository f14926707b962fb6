# movra-sm5asm on the command line (run with -DTOOL=... -DWORK=...): a fault names the file and
# line and leaves no output (an older one is removed too); a good file gives a header or the
# object's bytes.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failures "")

file(WRITE ${WORK}/good.asm "cs_5_0\ndcl_thread_group 1, 1, 1\nret\n")
file(WRITE ${WORK}/pixel.asm "ps_5_0\nret\n")
file(WRITE ${WORK}/bad.asm "cs_5_0\ndcl_thread_group 1, 1, 1\nmvo r0.x, r1.x\nret\n")

# A case: its name and arguments (separated by |), then after each ^ the expected exit code, the
# expected error text and the output that must not exist afterwards.
set(cases
    "bad line|${WORK}/bad.asm|${WORK}/stale.h|kBad^1^${WORK}/bad.asm:3: error: unknown instruction 'mvo'\n^${WORK}/stale.h"
    "bad line to bytes|${WORK}/bad.asm|${WORK}/stale.dxbc^1^${WORK}/bad.asm:3: error: unknown instruction 'mvo'\n^${WORK}/stale.dxbc"
    "missing input|${WORK}/none.asm|${WORK}/none.h|kNone^1^${WORK}/none.asm: error: cannot read the file\n^${WORK}/none.h"
    "header without a symbol|${WORK}/good.asm|${WORK}/nosymbol.h^2^movra-sm5asm: a header output needs a C++ name as its symbol\n^${WORK}/nosymbol.h"
    "pixel shader|${WORK}/pixel.asm|${WORK}/pixel.dxbc^1^${WORK}/pixel.asm: error: only compute shaders (cs_5_0) make usable objects here\n^${WORK}/pixel.dxbc"
    "symbol not a name|${WORK}/good.asm|${WORK}/badsymbol.h|9k^2^movra-sm5asm: a header output needs a C++ name as its symbol\n^${WORK}/badsymbol.h")
foreach(case ${cases})
  string(REPLACE "^" ";" case "${case}")
  list(GET case 0 entry)
  list(GET case 1 code)
  list(GET case 2 message)
  list(GET case 3 absent)
  string(REPLACE "|" ";" arguments "${entry}")
  list(POP_FRONT arguments name)
  file(WRITE ${absent} "stale")
  execute_process(COMMAND ${TOOL} ${arguments} RESULT_VARIABLE result ERROR_VARIABLE error
                  OUTPUT_QUIET)
  if(NOT result EQUAL code)
    string(APPEND failures "${name}: exit ${result}, expected ${code}\n")
  endif()
  if(NOT error STREQUAL message)
    string(APPEND failures "${name}: printed '${error}', expected '${message}'\n")
  endif()
  if(EXISTS ${absent} OR EXISTS ${absent}.tmp)
    string(APPEND failures "${name}: ${absent} left behind\n")
  endif()
endforeach()

execute_process(COMMAND ${TOOL} ${WORK}/good.asm ${WORK}/good.h kGoodShader RESULT_VARIABLE result)
set(header "")
if(EXISTS ${WORK}/good.h)
  file(READ ${WORK}/good.h header)
endif()
if(NOT result EQUAL 0 OR NOT header MATCHES
   "inline constexpr unsigned char kGoodShader\\[[0-9]+\\] = {\n    0x44, 0x58, 0x42, 0x43,")
  string(APPEND failures "header: exit ${result}, text:\n${header}\n")
endif()
execute_process(COMMAND ${TOOL} ${WORK}/good.asm ${WORK}/good.dxbc RESULT_VARIABLE result)
set(bytes "")
set(size 0)
if(EXISTS ${WORK}/good.dxbc)
  file(READ ${WORK}/good.dxbc bytes HEX)
  file(SIZE ${WORK}/good.dxbc size)
endif()
# "DXBC", then at byte 24 the container's size, little-endian.
math(EXPR low "${size} % 256")
math(EXPR high "${size} / 256")
set(sizeField "")
if(size GREATER 0)
  string(SUBSTRING "${bytes}" 48 8 sizeField)
endif()
execute_process(COMMAND printf "%02x%02x0000" ${low} ${high} OUTPUT_VARIABLE expectedField)
if(NOT result EQUAL 0 OR NOT bytes MATCHES "^44584243" OR NOT sizeField STREQUAL expectedField)
  string(APPEND failures "bytes: exit ${result}, ${size} bytes, size field ${sizeField}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
