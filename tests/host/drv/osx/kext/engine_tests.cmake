# Tests of the driver's Core Audio engine: the driver with loopback mixers on the stepped bus of
# the streams tests, clients through the Core Audio client library in this process.
if(TARGET zelkfw_audio_session)
  set(ENGINE_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/engine)
  zelk_add_test(kext_engine_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams/StreamsRig.cpp ${ENGINE_TEST_DIR}/EngineTest.cpp
            ${ENGINE_TEST_DIR}/RigHostClock.cpp
    LIBS kext_test_rig zelk_sim_logservice zelkfw_audio_session zelk_audio_test_transport
    LABELS realtime)
  target_include_directories(kext_engine_tests PRIVATE ${ENGINE_TEST_DIR} ${CMAKE_CURRENT_LIST_DIR}/streams)
endif()
