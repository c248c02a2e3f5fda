# Streaming building blocks of the kernel driver: pure code that the stream set-up, the DCL
# programs, the packet path and the Core Audio engine call. Nothing here depends on the driver
# objects or the platform stand-ins; both libraries link only the standard library (and the
# system's page calls).

# Rate and timing tables, the MIDI buffer block with the kernel's ends of its rings, and the
# memory of the streams' large buffers.
add_library(SornStreamingCore STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SornUtils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SornMIDIBuffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SornMIDIRings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SornStreamMemory.cpp
)
target_include_directories(SornStreamingCore PUBLIC ${CMAKE_CURRENT_LIST_DIR})
zelk_warnings(SornStreamingCore)

# Sample conversion between the engine's floats and the bus's 24-bit quadlets.
add_library(AudioFloatLib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Sorn1394AudioBlitter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sorn1394AudioClip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sorn1394AudioPacketLayout.cpp
)
target_include_directories(AudioFloatLib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
zelk_warnings(AudioFloatLib)
