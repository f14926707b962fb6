# Plays the shader stream twice in the demo folder (where the DXC stand-ins sit beside
# movra-play) on a user-data folder of its own, so both runs share one cache folder. The
# stream's first frame only starts the renderer (its one draw is left out), so the precompile runs
# at its end, before the stream's draw: on the first run the manifest is empty; on the second the
# precompile reads both shaders' microcode files, takes their compiled code from the shader
# cache and starts the pipeline the first run recorded, which the draw then finds in the map.
# The first run builds no seed pipelines: whether the seed list's pass (at most once a second)
# comes before it ends depends on how long its compiles take, and seeds built then would be in
# the manifest the second run reads.
# -D WINE=... -D DEMO=<demo folder> -D FIRST=<expect file> -D SECOND=<expect file>
include(${CMAKE_CURRENT_LIST_DIR}/expect_lines.cmake)
set(userdata precompile-runs-test)
file(REMOVE_RECURSE ${DEMO}/${userdata})

# play(EXPECT [NAME=VALUE ...]): one run, with those variables set.
function(play expect)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env MOVRA_ASYNC_SHADERS= ${ARGN} ${WINE} movra-play.exe --no-window
            --headless --user-data ${userdata} --stream streams\\shaders.stream
    WORKING_DIRECTORY ${DEMO}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 100)
  string(REPLACE "\r" "" out "${out}${err}")
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "movra-play exited with ${code}:\n${out}")
  endif()
  movra_expect_lines("${out}" ${expect})
endfunction()

play(${FIRST} MOVRA_NO_SEED_PIPELINES=1)
play(${SECOND})
file(REMOVE_RECURSE ${DEMO}/${userdata})
