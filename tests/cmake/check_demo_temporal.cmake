# Plays the temporal-scene stream in the demo folder with FSR 3 as the upscaler (the host's
# setting vendra_upscaler=fsr_quality; QUAB2GPU_UPSCALER unset, since it overrides that setting)
# and the FidelityFX loader stand-in beside movra-upscalers.dll, on a user-data folder of its
# own. The output must hold the lines of EXPECT in order (the plug-in loaded, the context made for the
# render and output sizes), and the stand-in's trace one context and one upscale dispatch for
# every frame after the first: the first frame finds the scene, the temporal upscaler runs from
# the next one.
# -D WINE=... -D DEMO=<demo folder> -D STREAM=<stream name> -D EXPECT=<expect file>
# -D FRAMES=<frames in the stream>
include(${CMAKE_CURRENT_LIST_DIR}/expect_lines.cmake)
set(userdata temporal-scene-test)
set(trace ${DEMO}/${userdata}/ffx-trace.txt)
file(REMOVE_RECURSE ${DEMO}/${userdata})
file(MAKE_DIRECTORY ${DEMO}/${userdata})

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=QUAB2GPU_UPSCALER --unset=MOVRA_FFX_SCRIPT
          MOVRA_ASYNC_SHADERS= MOVRA_NO_SEED_PIPELINES=1 MOVRA_FFX_TRACE=${userdata}\\ffx-trace.txt
          ${WINE} movra-play.exe --no-window --user-data ${userdata}
          --var vendra_upscaler=fsr_quality --stream streams\\${STREAM}
  WORKING_DIRECTORY ${DEMO}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 150)
string(REPLACE "\r" "" out "${out}${err}")
if(NOT code EQUAL 0)
  message(FATAL_ERROR "movra-play exited with ${code}:\n${out}")
endif()
movra_expect_lines("${out}" ${EXPECT})

if(NOT EXISTS ${trace})
  message(FATAL_ERROR "the FidelityFX stand-in wrote no trace:\n${out}")
endif()
file(STRINGS ${trace} creates REGEX "^create upscale ")
file(STRINGS ${trace} dispatches REGEX "^dispatch upscale ")
list(LENGTH creates createCount)
list(LENGTH dispatches dispatchCount)
math(EXPR evaluated "${FRAMES} - 1")
if(NOT createCount EQUAL 1 OR NOT dispatchCount EQUAL evaluated)
  file(READ ${trace} text)
  message(FATAL_ERROR "${createCount} upscale contexts and ${dispatchCount} evaluations for "
                      "${FRAMES} frames, not 1 and ${evaluated}:\n${text}\noutput:\n${out}")
endif()
foreach(line IN LISTS dispatches)
  if(NOT line MATCHES ": 0$")
    message(FATAL_ERROR "an evaluation failed: ${line}")
  endif()
endforeach()
file(REMOVE_RECURSE ${DEMO}/${userdata})
