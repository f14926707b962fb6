# The main job's frame dumps: the resolve-clears stream played in the demo folder (its working
# folder) with MOVRA_DUMP_FRAME=3, MOVRA_SKIP_VS (the frame after it too), MOVRA_DUMP_EVERY=6 and
# MOVRA_DUMP_RESOLVES. Its front buffer is a 1280 x 720 resolved image, so frame 3 becomes
# "frame.png", frame 4 "frame2.png", frame 6 "out/frames/00006.png", and each of those frames
# dumps the resolved front image under "out/res"; nothing else is written. Lists the files it
# finds and checks each one's PNG header.
# -D WINE=... -D DEMO=<demo folder>
include(${CMAKE_CURRENT_LIST_DIR}/expect_lines.cmake)
set(outputs frame.png frame2.png out/frames out/res out/sweep)
function(clear_outputs)
  foreach(output IN LISTS outputs)
    file(REMOVE_RECURSE ${DEMO}/${output})
  endforeach()
endfunction()
clear_outputs()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env MOVRA_DUMP_FRAME=3 MOVRA_SKIP_VS=1 MOVRA_DUMP_EVERY=6
          MOVRA_DUMP_RESOLVES=1 ${WINE} movra-play.exe --no-window --headless
          --stream streams\\resolve_clears.stream
  WORKING_DIRECTORY ${DEMO}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 100)
string(REPLACE "\r" "" out "${out}${err}")
if(NOT code EQUAL 0)
  message(FATAL_ERROR "movra-play exited with ${code}:\n${out}")
endif()
file(WRITE ${DEMO}/dump_frame.expect
     "renderer: wrote out/res/1F000000_1280x720_v0.png (frame 3: \n"
     "renderer: wrote frame.png (frame 3: \n"
     "renderer: wrote out/res/1F000000_1280x720_v0.png (frame 4: \n"
     "renderer: wrote frame2.png (frame 4: \n"
     "renderer: wrote out/res/1F000000_1280x720_v0.png (frame 6: \n"
     "renderer: wrote out/frames/00006.png (frame 6: \n")
movra_expect_lines("${out}" ${DEMO}/dump_frame.expect)
file(REMOVE ${DEMO}/dump_frame.expect)
if(out MATCHES "renderer: can't")
  message(FATAL_ERROR "a capture failed:\n${out}")
endif()

# The files written, and only those.
set(found)
foreach(output IN LISTS outputs)
  if(IS_DIRECTORY ${DEMO}/${output})
    file(GLOB_RECURSE files RELATIVE ${DEMO} ${DEMO}/${output}/*)
    list(APPEND found ${files})
  elseif(EXISTS ${DEMO}/${output})
    list(APPEND found ${output})
  endif()
endforeach()
list(SORT found)
message(STATUS "written: ${found}")
set(expected frame.png frame2.png out/frames/00006.png out/res/1F000000_1280x720_v0.png)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "the run wrote ${found}, not ${expected}")
endif()

# Each a PNG file of the front image's size: the signature, then IHDR's width and height.
foreach(file IN LISTS found)
  file(READ ${DEMO}/${file} header LIMIT 24 HEX)
  if(NOT header STREQUAL "89504e470d0a1a0a0000000d4948445200000500000002d0")
    message(FATAL_ERROR "${file} is no 1280 x 720 PNG file (header ${header})")
  endif()
endforeach()
clear_outputs()
