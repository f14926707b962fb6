# movra_translated_hlsl_check(DIR): a step that empties DIR before the tests of fixture
# HlslClear's users write into it, and a step after the HlslTexts writers that compiles every
# text there with glslang.
function(movra_translated_hlsl_check dir)
  find_program(MOVRA_GLSLANG glslangValidator)
  if(NOT MOVRA_GLSLANG)
    message(WARNING "glslangValidator not found (scripts/deps.sh installs glslang-tools)")
    set(MOVRA_GLSLANG glslangValidator)
  endif()
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/translated_hlsl_glslang.cmake)
  add_test(NAME TranslatedHlsl.Clear
           COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DCLEAR=1 -P ${script})
  set_tests_properties(TranslatedHlsl.Clear PROPERTIES FIXTURES_SETUP HlslClear)
  add_test(NAME TranslatedHlsl.Glslang
           COMMAND ${CMAKE_COMMAND} -DGLSLANG=${MOVRA_GLSLANG} -DDIR=${dir} -P ${script})
  set_tests_properties(TranslatedHlsl.Glslang PROPERTIES FIXTURES_REQUIRED HlslTexts
                       RUN_SERIAL TRUE)
endfunction()
