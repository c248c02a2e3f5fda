# Tests of the driver's streams: the driver with loopback mixers on a stepped simulated bus.
set(STREAMS_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/streams)

zelk_add_test(kext_streams_tests
  SOURCES ${STREAMS_TEST_DIR}/StreamsRig.cpp ${STREAMS_TEST_DIR}/StreamsTest.cpp
  LIBS kext_test_rig zelk_sim_logservice
  LABELS realtime)
target_include_directories(kext_streams_tests PRIVATE ${STREAMS_TEST_DIR})

# The packet path's sample loops on every instruction set, against each other, and the receive
# path across cycles the bus lost.
zelk_add_test(kext_packet_path_tests
  SOURCES ${STREAMS_TEST_DIR}/PacketPathVectorTest.cpp ${STREAMS_TEST_DIR}/ReceiveLostCyclesTest.cpp
  LIBS ZelkFireWireKext)

# A minute of bus time streaming with the engine running and the master's clock off the bus clock
# (its own executable: the rig is one per process).
if(TARGET zelk_audio_client)
  zelk_add_test(kext_streams_soak_tests
    SOURCES ${STREAMS_TEST_DIR}/StreamsRig.cpp ${STREAMS_TEST_DIR}/StreamsSoakTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/engine/RigHostClock.cpp
    LIBS kext_test_rig zelk_sim_logservice zelk_audio_client zelk_audio_test_transport
    LABELS realtime)
  target_include_directories(kext_streams_soak_tests PRIVATE ${STREAMS_TEST_DIR} ${CMAKE_CURRENT_LIST_DIR}/engine)
endif()
