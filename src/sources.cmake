# Console and settings logic without Windows headers: built into the plug-in and, natively,
# into the sanitizer tests.
set(MOVRA_PURE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cvar_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/default_switches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guest_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writeback_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/ucode_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/ucode_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/draw_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/microcode_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shader_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texture_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_geometry.cpp
)
