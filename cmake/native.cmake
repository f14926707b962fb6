# Native (Linux) build of the console logic, whole, and its tests: under the address and
# undefined-behaviour sanitizers (MOVRA_SANITIZER=address, the default) or the thread sanitizer
# (MOVRA_SANITIZER=thread, the command processor's tests only). The Windows deliverables are
# built with the mingw toolchain only.
include(${PROJECT_SOURCE_DIR}/src/sources.cmake)
include(${PROJECT_SOURCE_DIR}/tests/cmake/pure_tests.cmake)

set(MOVRA_SANITIZER address CACHE STRING "address (with undefined behaviour) or thread")
if(MOVRA_SANITIZER STREQUAL "thread")
  set(MOVRA_SANITIZE -fsanitize=thread -fno-omit-frame-pointer)
  # The draw-worker ring pairs its wakes with fences, which the sanitizer does not model; it
  # says so for every file that includes <atomic>.
  add_compile_options(-Wno-tsan)
  # A report ends the process at once, so one in a child that leaves through _Exit is not lost.
  set(MOVRA_TEST_ENVIRONMENT ENVIRONMENT TSAN_OPTIONS=halt_on_error=1)
elseif(MOVRA_SANITIZER STREQUAL "address")
  set(MOVRA_SANITIZE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
else()
  message(FATAL_ERROR "MOVRA_SANITIZER is address or thread, not ${MOVRA_SANITIZER}")
endif()
add_compile_options(-Wall -Wextra ${MOVRA_SANITIZE})
add_link_options(${MOVRA_SANITIZE})

# Every source of xenos/, common/, translator/, command_processor/ and formats/ and the POSIX form of every
# piece of platform/ is built: a file the lists of src/sources.cmake miss stops the build here.
file(GLOB MOVRA_FOUND CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/xenos/*.cpp ${PROJECT_SOURCE_DIR}/src/common/*.cpp
     ${PROJECT_SOURCE_DIR}/src/translator/*.cpp ${PROJECT_SOURCE_DIR}/src/command_processor/*.cpp
     ${PROJECT_SOURCE_DIR}/src/platform/*.cpp ${PROJECT_SOURCE_DIR}/src/debug_protocol/*.cpp
     ${PROJECT_SOURCE_DIR}/src/formats/*.cpp)
set(MOVRA_NATIVE_SOURCES ${MOVRA_CONSOLE_SOURCES} ${MOVRA_PLATFORM_SOURCES}
    ${MOVRA_PLATFORM_POSIX_SOURCES} ${MOVRA_DEBUG_PROTOCOL_SOURCES})
foreach(file ${MOVRA_FOUND})
  if(NOT file IN_LIST MOVRA_NATIVE_SOURCES AND NOT file IN_LIST MOVRA_PLATFORM_WIN32_SOURCES)
    message(FATAL_ERROR "${file} is in none of the source lists of src/sources.cmake")
  endif()
endforeach()

find_package(Threads REQUIRED)
add_library(movra_native OBJECT ${MOVRA_NATIVE_SOURCES} ${MOVRA_PURE_SOURCES})
target_include_directories(movra_native PUBLIC ${PROJECT_SOURCE_DIR}/src)
add_library(movra_native_standins OBJECT ${MOVRA_NATIVE_STANDINS})
target_include_directories(movra_native_standins PUBLIC ${PROJECT_SOURCE_DIR}/src
                           ${PROJECT_SOURCE_DIR}/host)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

add_library(movra_native_test_support STATIC ${MOVRA_NATIVE_TEST_SUPPORT})
target_include_directories(movra_native_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests
                           ${PROJECT_SOURCE_DIR}/host ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(movra_native_test_support PUBLIC GTest::gtest Threads::Threads)

# movra_native_test(NAME source... [PROPERTIES name value...]): one test executable on the whole
# console logic and the stand-ins.
function(movra_native_test name)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE movra_native movra_native_standins
                        movra_native_test_support)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120 ${MOVRA_TEST_ENVIRONMENT} ${ARG_PROPERTIES})
endfunction()

foreach(test ${MOVRA_COMMAND_PROCESSOR_TESTS})
  get_filename_component(name ${test} NAME_WE)
  movra_native_test(${name} ${test})
endforeach()

# The EDRAM side's placement and tile-merge decisions include no Windows header (the frame
# counter is plain too): their tests run here as well, the merge's drawing threads under both
# sanitizers.
movra_native_test(pass_placement_test
                  ${PROJECT_SOURCE_DIR}/tests/edram/pass_placement_test.cpp
                  ${PROJECT_SOURCE_DIR}/tests/edram/tile_merge_test.cpp
                  ${PROJECT_SOURCE_DIR}/src/edram/pass_placement.cpp
                  ${PROJECT_SOURCE_DIR}/src/edram/surface_keys.cpp
                  ${PROJECT_SOURCE_DIR}/src/edram/tile_merge.cpp
                  ${PROJECT_SOURCE_DIR}/src/renderer/frame_counters.cpp)

if(MOVRA_SANITIZER STREQUAL "thread")
  movra_native_test(microcode_store_test
                    ${PROJECT_SOURCE_DIR}/tests/command_processor/microcode_store_test.cpp)
  # The texture hashes' hand-over between the frame end, the workers and the uploads.
  movra_native_test(prehash_batch_test ${PROJECT_SOURCE_DIR}/tests/common/prehash_batch_test.cpp)
  # The draw pieces' hand-out between the runner and its workers.
  movra_native_test(piece_handout_test ${PROJECT_SOURCE_DIR}/tests/common/piece_handout_test.cpp)
  # The harvest workers' shared state of the shader-container scan.
  movra_native_test(fxo_shaders_test ${PROJECT_SOURCE_DIR}/tests/formats/fxo_shaders_test.cpp)
  return()
endif()

foreach(test ${MOVRA_LOWER_LAYER_TESTS})
  get_filename_component(name ${test} NAME_WE)
  movra_native_test(${name} ${test})
endforeach()
movra_native_test(platform_test ${MOVRA_PLATFORM_TESTS})
# The packet executor's fuzzer inputs: natively only, for its guest memory is a POSIX mapping.
movra_native_test(pm4_robustness_test
                  ${PROJECT_SOURCE_DIR}/tests/command_processor/pm4_robustness_test.cpp
                  ${PROJECT_SOURCE_DIR}/tests/support/pm4_fuzz.cpp)

movra_native_test(movra_pure_test ${MOVRA_PURE_TESTS}
                  PROPERTIES FIXTURES_REQUIRED HlslClear FIXTURES_SETUP HlslTexts)
target_compile_definitions(movra_pure_test PRIVATE
                           MOVRA_HLSL_OUT="${CMAKE_BINARY_DIR}/translated_hlsl")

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
add_test(NAME BlitTexts.CompileWithGlslang
         COMMAND ${CMAKE_COMMAND} -DGLSLANG=${MOVRA_GLSLANG} -DSHADERS=${PROJECT_SOURCE_DIR}/src/shaders
                 -DOUT=${CMAKE_BINARY_DIR}/blit_texts_glslang
                 -P ${PROJECT_SOURCE_DIR}/tests/cmake/blit_texts_glslang.cmake)
