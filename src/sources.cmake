# Console and settings logic without Windows headers: built into the plug-in and, natively,
# into the sanitizer tests.
set(MOVRA_PURE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/common/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/cvar_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/default_switches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/guest_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/host_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/writeback_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xenos/ucode_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xenos/ucode_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/translate_shader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/control_flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/fetch_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/alu_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/alu_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/program_analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/reach_eval.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/microcode_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xenos/shader_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xenos/texture_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presenter/window_geometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presenter/blit_geometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/png_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xenos/texture_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics/texture_view_picture.cpp
)

# The fixed HLSL texts of src/shaders/ become string constants of one generated source; reading
# them at configure time (with the files as configure dependencies) keeps both builds free of a
# custom command.
set(MOVRA_SHADER_TEXTS prelude lean_fetch vertex_epilogue alpha_test_tail)
foreach(text ${MOVRA_SHADER_TEXTS})
  set(path ${CMAKE_CURRENT_LIST_DIR}/shaders/${text}.hlsl)
  file(READ ${path} MOVRA_TEXT_${text})
  string(FIND "${MOVRA_TEXT_${text}}" ")movra_hlsl\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the raw-string delimiter of its embedding")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/translator/shader_texts.cpp.in
               ${CMAKE_BINARY_DIR}/generated/shader_texts.cpp @ONLY)
list(APPEND MOVRA_PURE_SOURCES ${CMAKE_BINARY_DIR}/generated/shader_texts.cpp)
