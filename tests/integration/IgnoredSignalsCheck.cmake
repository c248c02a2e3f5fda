# A signal a test process ignores is ignored in every program it starts, which then never meets
# what a user's shell gives it (SIGPIPE, SIGXFSZ under ulimit -f). Test sources ignore none:
# ChildProcess takes a gone child's SIGPIPE itself, and the transport sends without it.
file(GLOB_RECURSE sources ${ROOT}/tests/*.cpp ${ROOT}/tests/*.h)
set(offenders "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines REGEX "SIG_IGN")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(REPLACE ";" "" line "${line}")
    list(APPEND offenders "${source}: ${line}")
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n" text)
  message(FATAL_ERROR "A test ignores a signal its programs would inherit:\n${text}")
endif()
message(STATUS "No test ignores a signal")
