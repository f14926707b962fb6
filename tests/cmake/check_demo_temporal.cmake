# Plays the temporal-scene stream in the demo folder with FSR 3 as the upscaler (the host's
# setting vendra_upscaler=fsr_quality; QUAB2GPU_UPSCALER unset, since it overrides that setting)
# and the FidelityFX loader stand-in beside movra-upscalers.dll, on a user-data folder of its
# own: once as it is, once with FSR frame generation on (vendra_framegen=fsr).
#
# The host's settings reach the plug-in at the presenter's first present, which comes after a
# number of frames that depends on how fast the presenter starts; the frame N whose end finds the
# scene ("temporal: frame N has a 3D scene of its own") is read from the output. Each output must
# hold the lines of EXPECT in order (the plug-in loaded, the context made for the render and
# output sizes), the scene step at frame N + 1, and the stand-in's trace one upscale context and
# one upscale dispatch for each of the frames N + 1 to the last. With frame generation the output
# also holds the lines of EXPECT_FG, and every evaluation after the frame-generation swap chain
# was made is followed by one prepare.
# -D WINE=... -D DEMO=<demo folder> -D STREAM=<stream name> -D FRAMES=<frames in the stream>
# -D EXPECT=<expect file> -D EXPECT_FG=<expect file of the run with frame generation>
include(${CMAKE_CURRENT_LIST_DIR}/expect_lines.cmake)
set(userdata temporal-scene-test)
set(trace ${DEMO}/${userdata}/ffx-trace.txt)

function(play framegen)
  file(REMOVE_RECURSE ${DEMO}/${userdata})
  file(MAKE_DIRECTORY ${DEMO}/${userdata})
  set(extra)
  if(framegen)
    set(extra --var vendra_framegen=fsr)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=QUAB2GPU_UPSCALER --unset=MOVRA_FFX_SCRIPT
            MOVRA_ASYNC_SHADERS= MOVRA_NO_SEED_PIPELINES=1
            MOVRA_FFX_TRACE=${userdata}\\ffx-trace.txt
            ${WINE} movra-play.exe --no-window --user-data ${userdata}
            --var vendra_upscaler=fsr_quality ${extra} --stream streams\\${STREAM}
    WORKING_DIRECTORY ${DEMO}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 100)
  string(REPLACE "\r" "" out "${out}${err}")
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "movra-play ${extra} exited with ${code}:\n${out}")
  endif()
  movra_expect_lines("${out}" ${EXPECT})
  if(framegen)
    movra_expect_lines("${out}" ${EXPECT_FG})
  endif()

  string(CONCAT on "temporal: frame ([0-9]+) has a 3D scene of its own: "
         "the temporal upscaler is on from the next frame")
  string(REGEX MATCH "${on}" found "${out}")
  if(NOT found)
    message(FATAL_ERROR "no frame found the scene:\n${out}")
  endif()
  set(first ${CMAKE_MATCH_1})
  math(EXPR next "${first} + 1")
  math(EXPR evaluated "${FRAMES} - ${next}")
  if(evaluated LESS 1)
    message(FATAL_ERROR "the upscaler setting came after the last frame:\n${out}")
  endif()
  string(FIND "${out}" "upscale: frame ${next}: scene step on 1E000000" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no scene step at frame ${next}:\n${out}")
  endif()

  if(NOT EXISTS ${trace})
    message(FATAL_ERROR "the FidelityFX stand-in wrote no trace:\n${out}")
  endif()
  file(STRINGS ${trace} lines)
  file(READ ${trace} text)
  set(creates 0)
  set(dispatches 0)
  set(swapChain FALSE)
  set(owed 0)  # evaluations since the swap chain not yet followed by a prepare
  foreach(line IN LISTS lines)
    if(line MATCHES "^(dispatch|create|configure) " AND NOT line MATCHES ": 0$" AND
       NOT line MATCHES "^create ")
      message(FATAL_ERROR "a call failed: ${line}\n${text}")
    endif()
    if(line MATCHES "^create upscale ")
      math(EXPR creates "${creates} + 1")
    elseif(line MATCHES "^create swapchain #")
      set(swapChain TRUE)
    elseif(line MATCHES "^dispatch upscale ")
      math(EXPR dispatches "${dispatches} + 1")
      if(owed GREATER 0)
        message(FATAL_ERROR "an evaluation without its prepare:\n${text}")
      endif()
      if(swapChain)
        set(owed 1)
      endif()
    elseif(line MATCHES "^dispatch prepare ")
      if(NOT owed EQUAL 1)
        message(FATAL_ERROR "a prepare without its evaluation:\n${text}")
      endif()
      set(owed 0)
    endif()
  endforeach()
  if(NOT creates EQUAL 1 OR NOT dispatches EQUAL evaluated OR owed GREATER 0)
    message(FATAL_ERROR "${creates} upscale contexts and ${dispatches} evaluations for frames "
                        "${next} to ${FRAMES} - 1 ${extra}, not 1 and ${evaluated}:\n${text}\n"
                        "output:\n${out}")
  endif()
  if(framegen AND NOT swapChain)
    message(FATAL_ERROR "no frame-generation swap chain:\n${text}\noutput:\n${out}")
  endif()
  file(REMOVE_RECURSE ${DEMO}/${userdata})
endfunction()

play(FALSE)
play(TRUE)
