# Every window of the control panel is centred through WindowPlacement::centre, which puts a
# window larger than the screen at the screen's top-left corner (its title bar in reach): no
# source of the panel centres a window itself. And a window's state is taken only through
# WindowPlacement::stateNow, which asks the X server where the window is: the framework's own
# state names the place of the last move event read, and a stop taken before the event of a move
# is read would keep the place of before.
# cmake -DROOT=<source folder> -P WindowsPlacedCheck.cmake
include(${ROOT}/cmake/SourceScan.cmake)
zelk_source_scan(GLOBS host/tools/cpl/*.cpp host/tools/cpl/*.h
  EXCEPT "host/tools/cpl/gui/WindowPlacement\\.cpp$"
  MATCH "(centreWithSize|centreAroundComponent) *\\("
  FAILURE "A window centred outside WindowPlacement::centre (host/tools/cpl/gui/WindowPlacement.h)"
  PASSED "every window of the panel is centred through WindowPlacement")
zelk_source_scan(GLOBS host/tools/cpl/*.cpp host/tools/cpl/*.h
  EXCEPT "host/tools/cpl/gui/WindowPlacement\\.cpp$"
  MATCH "getWindowStateAsString *\\("
  UNLESS "^ *//"
  FAILURE "A window's state taken outside WindowPlacement::stateNow (host/tools/cpl/gui/WindowPlacement.h)"
  PASSED "every window state of the panel is taken through WindowPlacement::stateNow")
