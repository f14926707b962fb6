# Console and settings logic without Windows headers: built into the plug-in and, natively,
# into the sanitizer tests.
set(MOVRA_PURE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cp_downstream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cvar_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/default_switches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guest_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writeback_policy.cpp
)
