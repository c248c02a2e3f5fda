# Every XML text the programs read passes the control panel's XML guard before the framework
# parses it: no program source but the guard's own calls the framework's XML parser, directly or
# through a framework class that parses files or values itself.
# cmake -DROOT=<source folder> -P XmlReadersCheck.cmake
set(guard host/tools/cpl/mixer/XmlGuard.cpp)
set(parsers "parseXML|XmlDocument|(^|[^A-Za-z_])PropertiesFile|ApplicationProperties|getXmlValue|readEntireXmlStream|fromXml|createFromSVGFile")
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/host/*.cpp ${ROOT}/host/*.h ${ROOT}/tools/*.cpp ${ROOT}/tools/*.h
  ${ROOT}/user/*.cpp ${ROOT}/user/*.h ${ROOT}/midi_plugin/*.cpp ${ROOT}/midi_plugin/*.h ${ROOT}/platform/*.cpp
  ${ROOT}/platform/*.h ${ROOT}/uninstaller/*.cpp ${ROOT}/uninstaller/*.h)
set(offenders "")
foreach(source IN LISTS sources)
  if(source STREQUAL guard)
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} lines REGEX "${parsers}")
  if(lines)
    list(APPEND offenders ${source})
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n" text)
  message(FATAL_ERROR "XML parsed outside the guard (host/tools/cpl/mixer/XmlGuard.h):\n${text}")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources read XML only through the guard")
