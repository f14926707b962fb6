# The main job's static-shader harvest: writes the stand-in game folder into the demo folder
# ("Game", by movra-write-game-folder), then plays the shader stream twice there with
# VENDRA_GAME_DIR naming it, on a user-data folder of its own so both runs share one cache
# folder. The first run harvests the folder's archive into "vendra_static_shaders.bin" and hands
# its programs to the precompile; the second reads them from that file.
# With a sample movie (made by the build when it finds ffmpeg) the folder also holds the opening
# movie, so the loading screen looks for its picture there.
# -D WINE=... -D DEMO=<demo folder> -D TOOL=<movra-write-game-folder.exe> -D FIRST=<expect file>
# -D SECOND=<expect file> [-D MOVIE=<sample movie>]
include(${CMAKE_CURRENT_LIST_DIR}/expect_lines.cmake)
set(userdata harvest-runs-test)
file(REMOVE_RECURSE ${DEMO}/${userdata})

set(movie_argument)
if(MOVIE AND EXISTS ${MOVIE})
  set(movie_argument ${MOVIE})
endif()
execute_process(COMMAND ${WINE} ${TOOL} Game ${movie_argument} WORKING_DIRECTORY ${DEMO}
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "movra-write-game-folder exited with ${code}:\n${out}")
endif()

function(play expect)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env MOVRA_ASYNC_SHADERS= VENDRA_GAME_DIR=Game ${WINE}
            movra-play.exe --no-window --headless --user-data ${userdata}
            --stream streams\\shaders.stream
    WORKING_DIRECTORY ${DEMO}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 100)
  string(REPLACE "\r" "" out "${out}${err}")
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "movra-play exited with ${code}:\n${out}")
  endif()
  movra_expect_lines("${out}" ${expect})
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

play(${FIRST})
file(GLOB_RECURSE cache_file ${DEMO}/${userdata}/vendra_static_shaders.bin)
if(NOT cache_file)
  message(FATAL_ERROR "the first run left no vendra_static_shaders.bin:\n${last_output}")
endif()
play(${SECOND})
file(REMOVE_RECURSE ${DEMO}/${userdata})
