# cmake -DGLSLANG=<glslangValidator> -DSHADERS=<src/shaders> -DOUT=<folder> -P blit_texts_glslang.cmake
# The resolve blits' two texts, put together as the plug-in embeds them (the multisampled one
# for 2, 4 and 8 samples), with every entry point compiled for its stage. Wine's compiler takes
# only the single-sample text, so this is the one check of the multisampled blits on this machine.
foreach(text blit_common blit blit_ms)
  file(READ ${SHADERS}/${text}.hlsl ${text})
endforeach()
file(MAKE_DIRECTORY ${OUT})
set(failed "")
function(compile file entry stage)
  execute_process(COMMAND ${GLSLANG} -D -V -S ${stage} -e ${entry} ${OUT}/${file}
                          -o ${OUT}/${file}.${entry}.spv
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR out MATCHES "ERROR" OR err MATCHES "ERROR")
    message("${file} ${entry} (${stage}) rejected:\n${out}${err}")
    set(failed ${failed} "${file}:${entry}" PARENT_SCOPE)
  endif()
endfunction()

file(WRITE ${OUT}/blit.hlsl "${blit_common}${blit}")
compile(blit.hlsl vs vert)
foreach(entry ps psPack psColor)
  compile(blit.hlsl ${entry} frag)
endforeach()
foreach(samples 2 4 8)
  set(file blit_ms${samples}.hlsl)
  file(WRITE ${OUT}/${file} "#define SAMPLES ${samples}\n${blit_common}${blit_ms}")
  compile(${file} vs vert)
  compile(${file} ps frag)
  compile(${file} psColor frag)
endforeach()
if(failed)
  message(FATAL_ERROR "glslang rejected: ${failed}")
endif()
