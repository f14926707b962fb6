# Plays the temporal-scene stream in the demo folder with FSR 3 as the upscaler (the host's
# setting vendra_upscaler=fsr_quality; QUAB2GPU_UPSCALER unset, since it overrides that setting)
# and the FidelityFX loader stand-in beside movra-upscalers.dll, on a user-data folder of its
# own: once as it is, once with FSR frame generation on (vendra_framegen=fsr), and twice with
# neural rendering on (vendra_neural=on).
#
# The host's settings reach the plug-in at the presenter's first present, which comes after a
# number of frames that depends on how fast the presenter starts; the frame N whose end finds the
# scene ("temporal: frame N has a 3D scene of its own") is read from the output. Each output must
# hold the lines of EXPECT in order (the plug-in loaded, the context made for the render and
# output sizes), the scene step at frame N + 1, and the stand-in's trace one upscale context and
# one upscale dispatch for each of the frames N + 1 to the last. With frame generation the output
# also holds the lines of EXPECT_FG, and every evaluation after the frame-generation swap chain
# was made is followed by one prepare.
#
# The neural runs script two of the upscale dispatches to fail, so that frames without a
# successful upscale are among them. The neural runtime stand-in appends its calls to the same
# trace file, in call order. In the demo folder (the runtime stand-in beside movra-nr.dll) the
# output holds the lines of EXPECT_NR, and every successful dispatch is followed by exactly one
# neural evaluation before the next dispatch, a failed one by none. In NR_ABSENT, a scratch copy
# of the demo folder without nvngx_dlssnr.dll, the output holds the lines of EXPECT_NR_ABSENT
# once each, the runtime is never called and the upscale runs as without neural rendering.
# -D WINE=... -D DEMO=<demo folder> -D STREAM=<stream name> -D FRAMES=<frames in the stream>
# -D EXPECT=<expect file> -D EXPECT_FG=<expect file of the run with frame generation>
# -D EXPECT_NR=<expect file of the neural run> -D EXPECT_NR_ABSENT=<the same without the runtime>
# -D NR_ABSENT=<scratch folder for the demo copy without the runtime>
include(${CMAKE_CURRENT_LIST_DIR}/expect_lines.cmake)
set(userdata temporal-scene-test)
# The upscale dispatches the neural runs fail (the third and the fifth).
set(nr_dispatch_script "dispatch=0,0,5,0,7")

# Counts the occurrences of TEXT in OUTPUT into VAR.
function(count_in output text var)
  string(LENGTH "${text}" length)
  set(n 0)
  set(rest "${output}")
  string(FIND "${rest}" "${text}" at)
  while(NOT at EQUAL -1)
    math(EXPR n "${n} + 1")
    math(EXPR at "${at} + ${length}")
    string(SUBSTRING "${rest}" ${at} -1 rest)
    string(FIND "${rest}" "${text}" at)
  endwhile()
  set(${var} ${n} PARENT_SCOPE)
endfunction()

# A copy of the demo folder's programs, libraries and streams, without the neural runtime (what
# other tests leave in the demo folder stays there).
function(make_folder_without_runtime folder)
  file(REMOVE_RECURSE ${folder})
  file(MAKE_DIRECTORY ${folder})
  file(GLOB entries LIST_DIRECTORIES false ${DEMO}/*.dll ${DEMO}/*.exe)
  foreach(entry IN LISTS entries)
    get_filename_component(name ${entry} NAME)
    if(NOT name STREQUAL "nvngx_dlssnr.dll")
      file(COPY ${entry} DESTINATION ${folder})
    endif()
  endforeach()
  file(COPY ${DEMO}/streams DESTINATION ${folder})
  if(EXISTS ${folder}/nvngx_dlssnr.dll OR NOT EXISTS ${folder}/movra-nr.dll)
    message(FATAL_ERROR "the copy of the demo folder in ${folder} is not as meant")
  endif()
endfunction()

# mode: plain, fg (FSR frame generation), nr (neural rendering with the runtime stand-in) or
# nr_absent (neural rendering in the copy without the runtime).
function(play mode)
  set(folder ${DEMO})
  set(extra)
  set(env --unset=MOVRA_NR_RUNTIME_SCRIPT --unset=MOVRA_NR_RUNTIME_TRACE --unset=MOVRA_NR_PRESET)
  if(mode STREQUAL "fg")
    set(extra --var vendra_framegen=fsr)
  elseif(mode MATCHES "^nr")
    set(extra --var vendra_neural=on)
    list(APPEND env MOVRA_FFX_SCRIPT=${nr_dispatch_script}
         MOVRA_NR_RUNTIME_TRACE=${userdata}\\ffx-trace.txt)
    if(mode STREQUAL "nr_absent")
      set(folder ${NR_ABSENT})
      make_folder_without_runtime(${folder})
    endif()
  endif()
  set(trace ${folder}/${userdata}/ffx-trace.txt)
  file(REMOVE_RECURSE ${folder}/${userdata})
  file(MAKE_DIRECTORY ${folder}/${userdata})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=QUAB2GPU_UPSCALER --unset=MOVRA_FFX_SCRIPT ${env}
            MOVRA_ASYNC_SHADERS= MOVRA_NO_SEED_PIPELINES=1
            MOVRA_FFX_TRACE=${userdata}\\ffx-trace.txt
            ${WINE} movra-play.exe --no-window --user-data ${userdata}
            --var vendra_upscaler=fsr_quality ${extra} --stream streams\\${STREAM}
    WORKING_DIRECTORY ${folder}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 100)
  string(REPLACE "\r" "" out "${out}${err}")
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "movra-play ${extra} in ${folder} exited with ${code}:\n${out}")
  endif()
  movra_expect_lines("${out}" ${EXPECT})
  if(mode STREQUAL "fg")
    movra_expect_lines("${out}" ${EXPECT_FG})
  elseif(mode STREQUAL "nr")
    movra_expect_lines("${out}" ${EXPECT_NR})
    count_in("${out}" "nr: movra-nr.dll ready" ready)
    count_in("${out}" "nr: the plugin's pass failed this frame" passFailed)
    if(NOT ready EQUAL 1 OR NOT passFailed EQUAL 0)
      message(FATAL_ERROR "the plug-in ready ${ready} times and ${passFailed} failed passes, "
                          "not 1 and 0:\n${out}")
    endif()
  elseif(mode STREQUAL "nr_absent")
    movra_expect_lines("${out}" ${EXPECT_NR_ABSENT})
    file(STRINGS ${EXPECT_NR_ABSENT} absentLines)
    foreach(line IN LISTS absentLines)
      count_in("${out}" "${line}" n)
      if(NOT n EQUAL 1)
        message(FATAL_ERROR "'${line}' ${n} times, not once:\n${out}")
      endif()
    endforeach()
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
  set(failed 0)
  set(swapChain FALSE)
  set(owed 0)  # evaluations since the swap chain not yet followed by a prepare
  set(owedNr 0)  # successful upscales not yet followed by a neural evaluation
  set(neural 0)
  set(neuralCreates 0)
  set(runtimeCalls 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^nvngx stand-in: ")
      math(EXPR runtimeCalls "${runtimeCalls} + 1")
      if(line MATCHES "^nvngx stand-in: EvaluateFeature ")
        if(NOT owedNr EQUAL 1)
          message(FATAL_ERROR "a neural evaluation without a successful upscale before it:\n${text}")
        endif()
        set(owedNr 0)
        math(EXPR neural "${neural} + 1")
      elseif(line MATCHES "^nvngx stand-in: CreateFeature ")
        math(EXPR neuralCreates "${neuralCreates} + 1")
      endif()
      continue()
    endif()
    if(line MATCHES "^dispatch upscale .*: [1-9][0-9]*$" AND mode MATCHES "^nr")
      # A scripted failure: the frame keeps no upscale and gets no neural pass.
      if(owedNr GREATER 0)
        message(FATAL_ERROR "an upscale without its neural evaluation:\n${text}")
      endif()
      math(EXPR dispatches "${dispatches} + 1")
      math(EXPR failed "${failed} + 1")
      continue()
    endif()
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
      if(owedNr GREATER 0)
        message(FATAL_ERROR "an upscale without its neural evaluation:\n${text}")
      endif()
      if(mode STREQUAL "nr")
        set(owedNr 1)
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
  if(mode STREQUAL "fg" AND NOT swapChain)
    message(FATAL_ERROR "no frame-generation swap chain:\n${text}\noutput:\n${out}")
  endif()
  if(mode MATCHES "^nr")
    math(EXPR succeeded "${dispatches} - ${failed}")
    if(evaluated GREATER 5 AND NOT failed EQUAL 2)
      message(FATAL_ERROR "${failed} failed upscale dispatches, not the 2 scripted:\n${text}")
    endif()
  endif()
  if(mode STREQUAL "nr")
    if(owedNr GREATER 0)
      message(FATAL_ERROR "the last upscale without its neural evaluation:\n${text}")
    endif()
    if(NOT neural EQUAL succeeded OR NOT neuralCreates EQUAL 1)
      message(FATAL_ERROR "${neural} neural evaluations and ${neuralCreates} features for "
                          "${succeeded} successful upscales, not ${succeeded} and 1:\n${text}\n"
                          "output:\n${out}")
    endif()
  elseif(mode STREQUAL "nr_absent" AND NOT runtimeCalls EQUAL 0)
    message(FATAL_ERROR "the neural runtime was called though it is not there:\n${text}")
  endif()
  message(STATUS "${mode}: frames ${next} to ${FRAMES} - 1: ${dispatches} upscale dispatches "
                 "(${failed} failed), ${neural} neural evaluations")
  file(REMOVE_RECURSE ${folder}/${userdata})
endfunction()

play(plain)
play(fg)
play(nr)
play(nr_absent)
file(REMOVE_RECURSE ${NR_ABSENT})
