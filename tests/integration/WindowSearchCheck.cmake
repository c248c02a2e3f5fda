# Every test that looks for a window on its X display does so through the shared search
# (tests/integration/WindowSearch.h), which takes a search that failed on a window destroyed
# meanwhile for what it is: no test source but the search's own runs xdotool's search.
# cmake -DROOT=<source folder> -P WindowSearchCheck.cmake
include(${ROOT}/cmake/SourceScan.cmake)
zelk_source_scan(GLOBS tests/*.cpp tests/*.h EXCEPT "^tests/integration/WindowSearch\\.cpp$"
  MATCH "\"search\"|xdotool search"
  FAILURE "A window searched for outside the shared search (tests/integration/WindowSearch.cpp)"
  PASSED "test sources look for windows only through the shared search")
