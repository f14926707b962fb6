# Checks that no built program or library waits through std::atomic's wait and notify: this
# libstdc++ falls back there to a condition variable that can lose a wake-up, so a waiter may
# sleep for good. Every such wait instantiates the library's waiter pool, whose symbols nm finds;
# the address waits of platform/address_wait.h are the ones to use.
# -D NM=<the toolchain's nm> -D DIRS=<folders of built binaries, ;-separated>
set(found)
foreach(dir IN LISTS DIRS)
  file(GLOB_RECURSE binaries ${dir}/*.exe ${dir}/*.dll)
  foreach(binary IN LISTS binaries)
    execute_process(COMMAND ${NM} ${binary} OUTPUT_VARIABLE symbols ERROR_QUIET
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      continue()  # not an object file nm reads (a stand-in copied as data, say)
    endif()
    if(symbols MATCHES "__waiter_pool")
      list(APPEND found ${binary})
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " found)
  message(FATAL_ERROR "these wait through std::atomic wait/notify (use the address waits of "
                      "platform/address_wait.h):\n  ${found}")
endif()
