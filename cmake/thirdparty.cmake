# spdlog and fmt are used header-only. Only their own folders go on the include path:
# the rest of the Linux /usr/include must never reach the Windows compiler.
set(MOVRA_THIRDPARTY_INCLUDE ${CMAKE_BINARY_DIR}/thirdparty-include)
file(MAKE_DIRECTORY ${MOVRA_THIRDPARTY_INCLUDE})
foreach(dir fmt spdlog)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${MOVRA_THIRDPARTY_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(movra_spdlog INTERFACE)
target_include_directories(movra_spdlog SYSTEM INTERFACE ${MOVRA_THIRDPARTY_INCLUDE})
target_compile_definitions(movra_spdlog INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)

# GoogleTest from the Debian sources, built with this toolchain.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
