# Every settings file the programs make writes a change within about a second, whatever stops
# the program later: each place that makes one (the file object, or the storage parameters of the
# settings owner) names the shared delay EapPropertiesFile::saveSoonMilliseconds, on the same
# line, instead of a delay of its own or none.
# cmake -DROOT=<source folder> -P SettingsSavedSoonCheck.cmake
set(makers "setStorageParameters *\\(|EapPropertiesFile *\\(|EapPropertiesFile> *\\(")
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/host/*.cpp ${ROOT}/host/*.h ${ROOT}/tools/*.cpp ${ROOT}/tools/*.h)
set(offenders "")
foreach(source IN LISTS sources)
  # The settings file's and its owner's own declarations and forwarding.
  if(source MATCHES "host/tools/cpl/mixer/EapProperties(File)?\\.(cpp|h)$")
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} lines REGEX "${makers}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "saveSoonMilliseconds")
      string(APPEND offenders "\n${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(offenders)
  message(FATAL_ERROR "A settings file made without the shared save delay (EapPropertiesFile::saveSoonMilliseconds):${offenders}")
endif()
message(STATUS "every settings file the programs make writes a change within about a second")
