# Tests of the driver objects: pure helpers, and the driver against simulated mixers on the
# simulated bus inside the test process. One program per process-wide set-up, since the driver
# object exists once per process.
set(KEXT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/kext)

zelk_add_test(kext_names_tests
  SOURCES ${KEXT_TEST_DIR}/SornDeviceNamesTest.cpp
  LIBS ZelkFireWireKext)

add_library(kext_test_rig STATIC ${KEXT_TEST_DIR}/DriverRig.cpp)
target_include_directories(kext_test_rig PUBLIC ${KEXT_TEST_DIR})
target_link_libraries(kext_test_rig PUBLIC ZelkFireWireKext zelk_sim_mixer GTest::gtest Threads::Threads)
zelk_warnings(kext_test_rig)

zelk_add_test(kext_bus_tests
  SOURCES ${KEXT_TEST_DIR}/ZelkFireWireBusTest.cpp
  LIBS kext_test_rig zelk_sim_logservice zelk_sim_settingsd)

zelk_add_test(kext_bare_tests
  SOURCES ${KEXT_TEST_DIR}/ZelkFireWireBareTest.cpp
  LIBS kext_test_rig)

zelk_add_test(kext_start_tests
  SOURCES ${KEXT_TEST_DIR}/ZelkFireWireStartTest.cpp
  LIBS ZelkFireWireKext zelk_sim_settingsd)

# The user client, driven in-process through newUserClient and externalMethod.
add_library(kext_userclient_rig STATIC ${KEXT_TEST_DIR}/UserClientRig.cpp)
target_include_directories(kext_userclient_rig PUBLIC ${KEXT_TEST_DIR})
target_link_libraries(kext_userclient_rig PUBLIC ZelkFireWireKext)
zelk_warnings(kext_userclient_rig)

zelk_add_test(kext_userclient_tests
  SOURCES ${KEXT_TEST_DIR}/ZelkFireWireUserClientTest.cpp
  LIBS kext_test_rig kext_userclient_rig)
