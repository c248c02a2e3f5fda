# Every test that looks for a window on its X display does so through the shared search
# (tests/integration/WindowSearch.h), which takes a search that failed on a window destroyed
# meanwhile for what it is: no test source but the search's own runs xdotool's search.
# cmake -DROOT=<source folder> -P WindowSearchCheck.cmake
set(search tests/integration/WindowSearch.cpp)
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/tests/*.cpp ${ROOT}/tests/*.h)
set(offenders "")
foreach(source IN LISTS sources)
  if(source STREQUAL search)
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} lines REGEX "\"search\"|xdotool search")
  if(lines)
    list(APPEND offenders ${source})
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n" text)
  message(FATAL_ERROR "A window searched for outside the shared search (${search}):\n${text}")
endif()
list(LENGTH sources count)
message(STATUS "${count} test sources look for windows only through the shared search")
