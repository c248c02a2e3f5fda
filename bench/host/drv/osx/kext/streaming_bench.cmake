# Speed of the sample conversion, each next to a memcpy of the same bytes in the same run.
add_executable(SampleConversionBench ${CMAKE_CURRENT_LIST_DIR}/streaming/SampleConversionBench.cpp)
zelk_warnings(SampleConversionBench)
target_link_libraries(SampleConversionBench PRIVATE AudioFloatLib benchmark::benchmark)
