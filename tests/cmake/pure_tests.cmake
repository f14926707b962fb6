# Tests of the console logic that needs no Windows: run under Wine and natively with sanitizers.
set(MOVRA_PURE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/../common/config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../common/host_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../common/guest_memory_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../common/stop_signal_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../common/content_hash_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../common/flat_cache_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../shell/cvar_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../shell/default_switches_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../xenos/pm4_packet_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/wired_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../shell/writeback_policy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../xenos/ucode_decode_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../xenos/ucode_program_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../xenos/shader_hash_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../command_processor/microcode_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../xenos/texture_fetch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../xenos/texture_format_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../xenos/texture_decode_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../xenos/texture_robustness_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/texture_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../presenter/window_geometry_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../translator/shader_texts_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../translator/translate_shader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../translator/control_flow_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../translator/fetch_emit_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../translator/alu_emit_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../translator/program_analysis_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../translator/translator_robustness_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../translator/text_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/corpus_control_flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/corpus_alu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/corpus_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../presenter/blit_geometry_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../common/png_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../common/shader_container_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../diagnostics/texture_view_picture_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../command_processor/draw_context_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../xenos/color_pack_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../xenos/clear_color_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../edram/column_traces_test.cpp
)

# Tests of the command processor that hold process-wide state, one executable each, named after
# the file: run under Wine (tests/CMakeLists.txt) and natively under the address and
# undefined-behaviour sanitizers and under the thread sanitizer (cmake/native.cmake).
set(MOVRA_COMMAND_PROCESSOR_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/../command_processor/draw_front_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../command_processor/draw_routing_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../command_processor/fence_writes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../command_processor/frame_end_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../command_processor/interrupts_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../command_processor/pm4_executor_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../command_processor/register_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../command_processor/ring_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../command_processor/shader_intake_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../command_processor/shader_load_test.cpp
)
# The same for the layers below it; the platform's tests are one executable.
set(MOVRA_LOWER_LAYER_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/../common/log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../common/switches_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../common/prehash_batch_test.cpp
)
set(MOVRA_PLATFORM_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/../platform/address_wait_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/event_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/guarded_copy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/thread_times_test.cpp
)
# The native stand-ins of what the console logic calls outside its folders (the host runtime,
# the shell's host callbacks, the texture viewer), and the support every test executable shares.
set(MOVRA_NATIVE_STANDINS
  ${CMAKE_CURRENT_LIST_DIR}/../support/native_host_callbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/native_host_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/native_texture_viewer.cpp
)
set(MOVRA_NATIVE_TEST_SUPPORT
  ${CMAKE_CURRENT_LIST_DIR}/../support/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/child_process_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/guest_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/read_only_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/read_only_folder_posix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/test_main.cpp
)
