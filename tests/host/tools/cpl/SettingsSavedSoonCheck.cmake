# Every settings file the programs make writes a change a second after the last change (and at
# once on every stop the program sees, through saveAllNow): each place that makes one (the file object, or the storage parameters of the
# settings owner) names the shared delay EapPropertiesFile::saveSoonMilliseconds, on the same
# line, instead of a delay of its own or none.
# cmake -DROOT=<source folder> -P SettingsSavedSoonCheck.cmake
include(${ROOT}/cmake/SourceScan.cmake)
# The settings file's and its owner's own declarations and forwarding are not read.
zelk_source_scan(GLOBS host/*.cpp host/*.h tools/*.cpp tools/*.h
  EXCEPT "host/tools/cpl/mixer/EapProperties(File)?\\.(cpp|h)$"
  MATCH "setStorageParameters *\\(|EapPropertiesFile *\\(|EapPropertiesFile> *\\("
  UNLESS "saveSoonMilliseconds"
  FAILURE "A settings file made without the shared save delay (EapPropertiesFile::saveSoonMilliseconds)"
  PASSED "every settings file the programs make writes a change a second after the last change")
