# Every window of the control panel is centred through WindowPlacement::centre, which puts a
# window larger than the screen at the screen's top-left corner (its title bar in reach): no
# source of the panel centres a window itself.
# cmake -DROOT=<source folder> -P WindowsPlacedCheck.cmake
include(${ROOT}/cmake/SourceScan.cmake)
zelk_source_scan(GLOBS host/tools/cpl/*.cpp host/tools/cpl/*.h
  EXCEPT "host/tools/cpl/gui/WindowPlacement\\.cpp$"
  MATCH "(centreWithSize|centreAroundComponent) *\\("
  FAILURE "A window centred outside WindowPlacement::centre (host/tools/cpl/gui/WindowPlacement.h)"
  PASSED "every window of the panel is centred through WindowPlacement")
