# The bus page selects and fills its four setting boxes only through their SettingBox, which keeps
# a pick whose change message is still on its way: no source of the page selects, fills or clears
# one of the boxes itself.
# cmake -DROOT=<source folder> -P SettingBoxesCheck.cmake
include(${ROOT}/cmake/SourceScan.cmake)
zelk_source_scan(SOURCES host/tools/cpl/gui/BusGeneralComponent.cpp host/tools/cpl/gui/BusGeneralComponent.h
  MATCH "(rateBox|syncBox|opModeBox|masterBox|box)(\\.|->)(setSelectedId|setSelectedItemIndex|clear|addItem|addItemList|setText) *\\("
  FAILURE "A setting box selected outside its SettingBox (host/tools/cpl/gui/SettingBox.h)"
  PASSED "the bus page selects its setting boxes only through SettingBox")
