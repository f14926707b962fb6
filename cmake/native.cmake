# Native (Linux) build of the console logic and its tests, with address and undefined-behaviour
# sanitizers. The Windows deliverables are built with the mingw toolchain only.
include(${PROJECT_SOURCE_DIR}/src/sources.cmake)
include(${PROJECT_SOURCE_DIR}/tests/cmake/pure_tests.cmake)

set(MOVRA_SANITIZE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
add_compile_options(-Wall -Wextra ${MOVRA_SANITIZE})
add_link_options(${MOVRA_SANITIZE})

set(native ${MOVRA_CONSOLE_SOURCES})
list(FILTER native INCLUDE REGEX "/xenos/|/translator/|/generated/|config|guest_memory|png_writer|draw_context|microcode_store")
list(FILTER native EXCLUDE REGEX "hlsl_dump")
add_library(movra_pure STATIC ${MOVRA_PURE_SOURCES} ${native})
target_include_directories(movra_pure PUBLIC ${PROJECT_SOURCE_DIR}/src)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

add_executable(movra_pure_test ${MOVRA_PURE_TESTS})
target_link_libraries(movra_pure_test PRIVATE movra_pure GTest::gtest_main)
target_include_directories(movra_pure_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(movra_pure_test PRIVATE
                           MOVRA_HLSL_OUT="${CMAKE_BINARY_DIR}/translated_hlsl")
gtest_discover_tests(movra_pure_test DISCOVERY_MODE PRE_TEST
                     PROPERTIES FIXTURES_REQUIRED HlslClear FIXTURES_SETUP HlslTexts)

# Every fixed HLSL text through glslang in both stages, as the validity check no compiler of
# this machine can give.
find_program(MOVRA_GLSLANG glslangValidator)
if(NOT MOVRA_GLSLANG)
  message(WARNING "glslangValidator not found (scripts/deps.sh installs glslang-tools)")
  set(MOVRA_GLSLANG glslangValidator)
endif()
include(${PROJECT_SOURCE_DIR}/tests/cmake/translated_hlsl.cmake)
movra_translated_hlsl_check(${CMAKE_BINARY_DIR}/translated_hlsl)
add_test(NAME ShaderTexts.CompileWithGlslang
         COMMAND ${CMAKE_COMMAND} -DGLSLANG=${MOVRA_GLSLANG} -DSHADERS=${PROJECT_SOURCE_DIR}/src/shaders
                 -DOUT=${CMAKE_BINARY_DIR}/shader_texts_glslang
                 -P ${PROJECT_SOURCE_DIR}/tests/cmake/shader_texts_glslang.cmake)
