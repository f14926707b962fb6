# Direct3D 12 interfaces come from Debian's DirectX-Headers (directx-headers-dev). The compiler
# sees only its directx/ and dxguids/ folders, through a folder of links, never the whole of
# /usr/include; its headers ask for a newer rpcndr.h than mingw-w64 ships, which they do not need.
set(MOVRA_DIRECTX_HEADERS /usr/include CACHE PATH "folder that holds directx/ and dxguids/")
foreach(dir directx dxguids)
  if(NOT EXISTS ${MOVRA_DIRECTX_HEADERS}/${dir})
    message(FATAL_ERROR "no ${MOVRA_DIRECTX_HEADERS}/${dir}: install directx-headers-dev (scripts/deps.sh)")
  endif()
endforeach()
set(MOVRA_DIRECTX_INCLUDE ${CMAKE_BINARY_DIR}/directx-include)
file(MAKE_DIRECTORY ${MOVRA_DIRECTX_INCLUDE})
foreach(dir directx dxguids)
  file(CREATE_LINK ${MOVRA_DIRECTX_HEADERS}/${dir} ${MOVRA_DIRECTX_INCLUDE}/${dir} SYMBOLIC)
endforeach()
include_directories(BEFORE SYSTEM ${MOVRA_DIRECTX_INCLUDE})
add_compile_definitions(__REQUIRED_RPCNDR_H_VERSION__=475)
