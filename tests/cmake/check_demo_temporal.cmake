# Plays the temporal-scene stream in the demo folder with FSR 3 as the upscaler (the host's
# setting vendra_upscaler=fsr_quality; QUAB2GPU_UPSCALER unset, since it overrides that setting)
# and the FidelityFX loader stand-in beside movra-upscalers.dll, on a user-data folder of its
# own: once as it is, once with FSR frame generation on (vendra_framegen=fsr). Each output must
# hold the lines of its expect file in order (the plug-in loaded, the context made for the
# render and output sizes; the frame-generation swap chain and context), and the stand-in's
# trace one upscale context and one upscale dispatch for every frame after the first (the first
# frame finds the scene, the temporal upscaler runs from the next one), with frame generation
# also one prepare for each of those frames.
# -D WINE=... -D DEMO=<demo folder> -D STREAM=<stream name> -D FRAMES=<frames in the stream>
# -D EXPECT=<expect file> -D EXPECT_FG=<expect file of the run with frame generation>
include(${CMAKE_CURRENT_LIST_DIR}/expect_lines.cmake)
set(userdata temporal-scene-test)
set(trace ${DEMO}/${userdata}/ffx-trace.txt)
math(EXPR evaluated "${FRAMES} - 1")

# The trace lines that start with `prefix`, which must all end in ": 0" (the call succeeded).
function(count_calls text prefix out)
  file(STRINGS ${trace} lines REGEX "^${prefix}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES ": 0$")
      message(FATAL_ERROR "a call failed: ${line}\n${text}")
    endif()
  endforeach()
  list(LENGTH lines count)
  set(${out} ${count} PARENT_SCOPE)
endfunction()

function(play expect prepares)
  file(REMOVE_RECURSE ${DEMO}/${userdata})
  file(MAKE_DIRECTORY ${DEMO}/${userdata})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=QUAB2GPU_UPSCALER --unset=MOVRA_FFX_SCRIPT
            MOVRA_ASYNC_SHADERS= MOVRA_NO_SEED_PIPELINES=1
            MOVRA_FFX_TRACE=${userdata}\\ffx-trace.txt
            ${WINE} movra-play.exe --no-window --user-data ${userdata}
            --var vendra_upscaler=fsr_quality ${ARGN} --stream streams\\${STREAM}
    WORKING_DIRECTORY ${DEMO}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 100)
  string(REPLACE "\r" "" out "${out}${err}")
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "movra-play ${ARGN} exited with ${code}:\n${out}")
  endif()
  movra_expect_lines("${out}" ${expect})
  if(NOT EXISTS ${trace})
    message(FATAL_ERROR "the FidelityFX stand-in wrote no trace:\n${out}")
  endif()
  file(READ ${trace} text)
  file(STRINGS ${trace} creates REGEX "^create upscale ")
  list(LENGTH creates createCount)
  count_calls("${text}" "dispatch upscale " dispatchCount)
  count_calls("${text}" "dispatch prepare " prepareCount)
  if(NOT createCount EQUAL 1 OR NOT dispatchCount EQUAL evaluated OR
     NOT prepareCount EQUAL prepares)
    message(FATAL_ERROR "${createCount} upscale contexts, ${dispatchCount} evaluations and "
                        "${prepareCount} frame-generation prepares for ${FRAMES} frames "
                        "${ARGN}, not 1, ${evaluated} and ${prepares}:\n${text}\noutput:\n${out}")
  endif()
  file(REMOVE_RECURSE ${DEMO}/${userdata})
endfunction()

play(${EXPECT} 0)
play(${EXPECT_FG} ${evaluated} --var vendra_framegen=fsr)
