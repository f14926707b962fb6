# Checks that the deliverables' folder holds the plug-in, its compiler worker and the two
# post-processing plug-ins, and nothing but the deliverables: no stand-in, test program, sample
# stream or file a run left behind, and no folder of any kind.
# -D BIN=<build>/bin
set(deliverables jovgpu-movra.dll movra-dxc.exe movra-upscalers.dll movra-nr.dll)
foreach(built jovgpu-movra.dll movra-dxc.exe movra-upscalers.dll movra-nr.dll)
  if(NOT EXISTS ${BIN}/${built})
    message(FATAL_ERROR "${BIN} has no ${built}")
  endif()
endforeach()
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${BIN} ${BIN}/* ${BIN}/.*)
set(strays)
foreach(entry IN LISTS entries)
  list(FIND deliverables "${entry}" at)
  if(at EQUAL -1)
    list(APPEND strays "${entry}")
  endif()
endforeach()
if(strays)
  list(JOIN strays ", " strays)
  message(FATAL_ERROR "${BIN} holds what is no deliverable: ${strays} (test programs and "
                      "stand-ins belong in test-bin; a tree built before they moved there needs "
                      "its bin folder removed once)")
endif()
