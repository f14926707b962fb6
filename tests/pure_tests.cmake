# Tests of the console logic that needs no Windows: run under Wine and natively with sanitizers.
set(MOVRA_PURE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cvar_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/default_switches_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pm4_packet_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writeback_policy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ucode_decode_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ucode_program_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shader_hash_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/microcode_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texture_fetch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_geometry_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shader_texts_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blit_geometry_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/png_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texture_view_picture_test.cpp
)
