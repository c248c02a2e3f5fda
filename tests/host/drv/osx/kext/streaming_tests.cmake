# Tests of the streaming building blocks: the rate and timing tables, the MIDI buffer block, the
# streams' buffer memory, and the sample conversion library.
zelk_add_test(SornStreamingCoreTest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/streaming/SornUtilsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/streaming/SornMIDIRingsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/streaming/SornStreamMemoryTest.cpp
  LIBS SornStreamingCore)

zelk_add_test(AudioFloatLibTest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/streaming/Sorn1394AudioBlitterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/streaming/Sorn1394AudioClipTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/streaming/Sorn1394AudioBlitterPathTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/streaming/Sorn1394AudioEdgeValueTest.cpp
  LIBS AudioFloatLib)
