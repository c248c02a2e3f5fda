# Speed of the driver's isochronous packet path (decode and fill of one group beside a memcpy of
# the same bytes; the largest configuration's share of one core per second of bus time).
add_executable(PacketPathBench ${CMAKE_CURRENT_LIST_DIR}/streams/PacketPathBench.cpp)
zelk_warnings(PacketPathBench)
target_link_libraries(PacketPathBench PRIVATE ZelkFireWireKext zelk_firewire benchmark::benchmark)
