# The kernel driver's objects: the driver object ZelkFireWire with its device table, population,
# notifications and restart; the FireWire unit driver ZelkFireWireAudio; the personalities.
# A program (zelkfw-kerneld, tests) links ZelkFireWireKext and calls
# ZelkFireWireRegisterPersonalities() once the registry and the bus are up.
add_library(ZelkFireWireKext STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SornDeviceNames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SornSettingsDaemon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SornInterfaceDevice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SornInterfaceDevice_X.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SornInterfaceStreams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SornInterfaceStreamsDCL.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SornStreams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SornIsochPort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SornInterfaceCPLSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SornRealtimeClients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sorn1394AudioUserClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sorn1394AudioDevice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sorn1394AudioEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sorn1394AudioEngineIO.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sorn1394AudioEngineUserClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sorn1394AudioStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZelkFireWirePersonalities.cpp
)
target_include_directories(ZelkFireWireKext PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ZelkFireWireKext PUBLIC SornStreamingCore AudioFloatLib PWB_DriverLib zelk_kern zelk_audio zelk_firewire)
zelk_warnings(ZelkFireWireKext)
