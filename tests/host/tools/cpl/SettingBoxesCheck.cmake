# The bus page selects and fills its four setting boxes only through their SettingBox, which keeps
# a pick whose change message is still on its way: no source of the page selects, fills or clears
# one of the boxes itself.
# cmake -DROOT=<source folder> -P SettingBoxesCheck.cmake
set(sources host/tools/cpl/gui/BusGeneralComponent.cpp host/tools/cpl/gui/BusGeneralComponent.h)
set(calls "(rateBox|syncBox|opModeBox|masterBox|box)(\\.|->)(setSelectedId|setSelectedItemIndex|clear|addItem|addItemList|setText) *\\(")
set(offenders "")
foreach(source IN LISTS sources)
  file(STRINGS ${ROOT}/${source} lines REGEX "${calls}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    # A statement's own semicolon would split the list entry.
    string(REPLACE ";" "" line "${line}")
    list(APPEND offenders "${source}: ${line}")
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n" text)
  message(FATAL_ERROR "A setting box selected outside its SettingBox (host/tools/cpl/gui/SettingBox.h):\n${text}")
endif()
message(STATUS "The bus page selects its setting boxes only through SettingBox")
