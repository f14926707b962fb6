# glslang_compile(PATH STAGE FAILED_VAR): compiles one HLSL file for STAGE ("vert", with
# MOVRA_VERTEX_STAGE defined as the plug-in's compiles do, or "frag") to SPIR-V beside it with
# ${GLSLANG}; on a rejection prints glslang's report and appends the file's name to FAILED_VAR.
function(glslang_compile path stage failed_var)
  set(defines "")
  if(stage STREQUAL "vert")
    set(defines -DMOVRA_VERTEX_STAGE=1)
  endif()
  execute_process(COMMAND ${GLSLANG} -D -V -S ${stage} -e main ${defines} ${path} -o ${path}.spv
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR out MATCHES "ERROR" OR err MATCHES "ERROR")
    get_filename_component(name ${path} NAME)
    message("${name} (${stage}) rejected:\n${out}${err}")
    set(${failed_var} ${${failed_var}} ${name} PARENT_SCOPE)
  endif()
endfunction()
