# The console logic: every source of xenos/, common/, translator/, command_processor/ and formats/
# (the readers of the game's own files). It includes no Windows or Direct3D header, so it builds
# into the plug-in and, natively and whole, into the sanitizer tests and the fuzzers
# (cmake/native.cmake checks that none is missing).
set(MOVRA_CONSOLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/xenos/clear_color.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xenos/color_pack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xenos/shader_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xenos/texture_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xenos/texture_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xenos/texture_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xenos/ucode_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xenos/ucode_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/content_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/content_hash_avx2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/guest_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/host_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/png_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/prehash_batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/shader_container.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common/switches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/alu_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/alu_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/control_flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/fetch_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/hlsl_dump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/program_analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/reach_eval.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translator/translate_shader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/downstream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/draw_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/draw_front.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/draw_routing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/fence_writes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/frame_end.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/interrupts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/live_mailboxes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/lookahead_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/microcode_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/occlusion_packets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/pm4_executor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/register_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/renderer_entries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/ring_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/segment_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/shader_intake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/shader_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_processor/texture_fetch_registers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formats/big_archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formats/byte_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formats/disc_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formats/fxo_shaders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formats/game_setting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formats/refpack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formats/static_shader_file.cpp
)

# The debug server's protocol: line framing, command parsing, replies, and the rules for what a
# client may name. No Windows header, so it builds natively for the sanitizers and the fuzzer.
set(MOVRA_DEBUG_PROTOCOL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/debug_protocol/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_protocol/frame_stats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_protocol/line_framing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_protocol/memory_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_protocol/name_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_protocol/pad_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_protocol/replies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_protocol/shader_commands.cpp
)

# HashMemory's AVX2 form, which it calls only where the processor has AVX2. The Windows compiler
# keeps the stack 16-byte aligned, so a 256-bit value it spills there must be moved unaligned.
set(MOVRA_AVX2_OPTIONS -mavx2)
if(MINGW)
  list(APPEND MOVRA_AVX2_OPTIONS -Wa,-muse-unaligned-vector-move)
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/common/content_hash_avx2.cpp
                            PROPERTIES COMPILE_OPTIONS "${MOVRA_AVX2_OPTIONS}")

# The Win32 seam: platform/<piece>.h with a Win32 form <piece>_win32.cpp and a POSIX form
# <piece>_posix.cpp; what both forms share is in <piece>.cpp.
set(MOVRA_PLATFORM_PIECES
  address_wait clock cpu_features display event file guarded_copy process reader_writer_lock text
  thread_name thread_slot thread_times wine)
set(MOVRA_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/platform/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/display.cpp
)
set(MOVRA_PLATFORM_WIN32_SOURCES)
set(MOVRA_PLATFORM_POSIX_SOURCES)
foreach(piece ${MOVRA_PLATFORM_PIECES})
  list(APPEND MOVRA_PLATFORM_WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/${piece}_win32.cpp)
  list(APPEND MOVRA_PLATFORM_POSIX_SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/${piece}_posix.cpp)
endforeach()

# Shell, presenter, diagnostics and EDRAM logic without Windows headers: also built natively.
set(MOVRA_PURE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/shell/cvar_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/default_switches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/writeback_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presenter/window_geometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presenter/blit_geometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics/texture_view_picture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics/busy_threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics/terminate_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/edram/column_traces.cpp
)

# The fixed HLSL texts of src/shaders/ become string constants of one generated source; reading
# them at configure time (with the files as configure dependencies) keeps both builds free of a
# custom command.
# movra_embed_hlsl(template output text...): reads src/shaders/<text>.hlsl into MOVRA_TEXT_<text>
# and fills the template into the generated source `output`.
function(movra_embed_hlsl template output)
  foreach(text ${ARGN})
    set(path ${MOVRA_SOURCE_ROOT}/shaders/${text}.hlsl)
    file(READ ${path} MOVRA_TEXT_${text})
    string(FIND "${MOVRA_TEXT_${text}}" ")movra_hlsl\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${path} holds the raw-string delimiter of its embedding")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  endforeach()
  configure_file(${template} ${output} @ONLY)
endfunction()
set(MOVRA_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR})
movra_embed_hlsl(${CMAKE_CURRENT_LIST_DIR}/translator/shader_texts.cpp.in
                 ${CMAKE_BINARY_DIR}/generated/shader_texts.cpp
                 prelude lean_fetch vertex_epilogue alpha_test_tail)
list(APPEND MOVRA_CONSOLE_SOURCES ${CMAKE_BINARY_DIR}/generated/shader_texts.cpp)
