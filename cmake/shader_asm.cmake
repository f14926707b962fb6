# movra-sm5asm, the shader-model 5.0 assembler (cmake/shader_asm/), runs during the cross build,
# so it is compiled with the host's compiler into host-bin/. movra_shader_objects() turns
# assembly sources into headers of byte arrays that a target compiles in.
find_program(MOVRA_HOST_CXX NAMES c++ g++ REQUIRED)
set(MOVRA_SM5ASM_DIR ${CMAKE_CURRENT_LIST_DIR}/shader_asm)
set(MOVRA_SM5ASM ${CMAKE_BINARY_DIR}/host-bin/movra-sm5asm)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host-bin)
add_custom_command(
    OUTPUT ${MOVRA_SM5ASM}
    COMMAND ${MOVRA_HOST_CXX} -std=c++17 -O2 -Wall -Wextra -o ${MOVRA_SM5ASM}
            ${MOVRA_SM5ASM_DIR}/sm5asm_main.cpp ${MOVRA_SM5ASM_DIR}/sm5_assembler.cpp
    DEPENDS ${MOVRA_SM5ASM_DIR}/sm5asm_main.cpp ${MOVRA_SM5ASM_DIR}/sm5_assembler.cpp
            ${MOVRA_SM5ASM_DIR}/sm5_assembler.h
    COMMENT "Building movra-sm5asm natively"
    VERBATIM)
add_custom_target(movra_sm5asm DEPENDS ${MOVRA_SM5ASM})

# movra_shader_objects(TARGET DIR SOURCE...): assembles each SOURCE (name.asm) into
# DIR/name.h, whose array is named k + the name in camel case (thread_id_store.asm gives
# quab2gpu::shader_objects::kThreadIdStore), and lets TARGET include "name.h" from DIR.
function(movra_shader_objects target dir)
  set(headers)
  foreach(source ${ARGN})
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(name ${source} NAME_WE)
    string(REGEX MATCHALL "[^_]+" words ${name})
    set(symbol k)
    foreach(word ${words})
      string(SUBSTRING ${word} 0 1 first)
      string(SUBSTRING ${word} 1 -1 others)
      string(TOUPPER ${first} first)
      string(APPEND symbol ${first}${others})
    endforeach()
    set(header ${dir}/${name}.h)
    add_custom_command(
        OUTPUT ${header}
        COMMAND ${MOVRA_SM5ASM} ${source} ${header} ${symbol}
        DEPENDS ${source} ${MOVRA_SM5ASM} movra_sm5asm
        COMMENT "Assembling ${name}.asm"
        VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  target_sources(${target} PRIVATE ${headers})
  target_include_directories(${target} PRIVATE ${dir})
  add_dependencies(${target} movra_sm5asm)
endfunction()
