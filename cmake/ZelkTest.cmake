# zelk_add_test(name SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest program; each of its tests becomes a CTest test with a time limit.
function(zelk_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  zelk_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(labels ${T_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  # The discovered tests' properties pass through a script that splits any list, so a test given
  # several labels carries them as one ("gui+integration"), which `ctest -L`/`-LE` match by each
  # of its words.
  list(JOIN labels "+" labels)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 120 LABELS "${labels}")
endfunction()
