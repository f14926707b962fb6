# Plays the shader stream twice in the demo folder (where the DXC stand-ins sit beside
# movra-play) on a user-data folder of its own: the first run compiles both shaders, writes
# them to the shader cache and records their pipeline in the manifest; the second reads the
# manifest and takes both shaders from the cache. MOVRA_ASYNC_SHADERS set empty (off) makes the
# draw wait for its shaders instead of leaving itself out while they compile.
# -D WINE=... -D DEMO=<demo folder> -D FIRST=<expect file> -D SECOND=<expect file>
include(${CMAKE_CURRENT_LIST_DIR}/expect_lines.cmake)
set(userdata two-runs-test)
file(REMOVE_RECURSE ${DEMO}/${userdata})

function(play expect)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env MOVRA_ASYNC_SHADERS= ${ARGN} ${WINE} movra-play.exe --no-window --headless --user-data ${userdata}
            --stream streams\\shaders.stream
    WORKING_DIRECTORY ${DEMO}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 100)
  string(REPLACE "\r" "" out "${out}${err}")
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "movra-play exited with ${code}:\n${out}")
  endif()
  movra_expect_lines("${out}" ${expect})
endfunction()

# The host's seed pipelines wait in the first run for shaders the stream makes, and start at a
# frame end's check once those exist, which a short run may or may not reach: the first run
# leaves them out, so its counts do not depend on how fast the machine is.
play(${FIRST} MOVRA_NO_SEED_PIPELINES=1)
set(cache ${DEMO}/${userdata}/cache/movra)
file(GLOB compiled ${cache}/shadercache/*.dxil)
file(GLOB microcode ${cache}/shadercache/*.ucode)
list(LENGTH compiled compiledCount)
list(LENGTH microcode microcodeCount)
if(NOT compiledCount EQUAL 2 OR NOT microcodeCount EQUAL 2)
  message(FATAL_ERROR "after the first run the shader cache holds ${compiledCount} compiled "
                      "shaders and ${microcodeCount} microcode files, not 2 and 2")
endif()
file(STRINGS ${cache}/pipelines.manifest lines REGEX "^P ")
list(LENGTH lines pipelineLines)
if(NOT pipelineLines EQUAL 1)
  message(FATAL_ERROR "the manifest holds ${pipelineLines} pipeline lines, not 1")
endif()
play(${SECOND})
file(REMOVE_RECURSE ${DEMO}/${userdata})
