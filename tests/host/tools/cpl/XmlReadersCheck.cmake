# Every XML text the programs read passes the control panel's XML guard before the framework
# parses it: no program source but the guard's own calls the framework's XML parser, directly or
# through a framework class that parses files or values itself.
# cmake -DROOT=<source folder> -P XmlReadersCheck.cmake
include(${ROOT}/cmake/SourceScan.cmake)
zelk_source_scan(GLOBS host/*.cpp host/*.h tools/*.cpp tools/*.h user/*.cpp user/*.h midi_plugin/*.cpp midi_plugin/*.h
    platform/*.cpp platform/*.h uninstaller/*.cpp uninstaller/*.h
  EXCEPT "^host/tools/cpl/mixer/XmlGuard\\.cpp$"
  MATCH "parseXML|XmlDocument|(^|[^A-Za-z_])PropertiesFile|ApplicationProperties|getXmlValue|readEntireXmlStream|fromXml|createFromSVGFile"
  FAILURE "XML parsed outside the guard (host/tools/cpl/mixer/XmlGuard.h)"
  PASSED "XML read only through the guard")
