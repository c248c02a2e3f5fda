# Where the programs are found: build/bin in the build tree, <prefix>/bin once installed
# (cmake --install). What they load, run or read beside them keeps the same relative place in
# both: the MIDI plug-in bundle in lib/zelkfw, the uninstaller's helper tools in libexec/zelkfw,
# the control panel's resources in share/zelkfw. Every installed path names the product, so the
# uninstaller recognises all of it (see cmake/InstallReceipt.cmake).
include(GNUInstallDirs)

# Relative to the build tree and to the install prefix alike (not the multiarch library folder:
# the programs find these from their own folder).
set(ZELK_INSTALL_PLUGIN_DIR lib/zelkfw)
set(ZELK_INSTALL_HELPER_DIR libexec/zelkfw)
set(ZELK_INSTALL_DATA_DIR share/zelkfw)
set(ZELK_PROGRAM_DIR ${CMAKE_BINARY_DIR}/bin)
set(ZELK_PLUGIN_DIR ${CMAKE_BINARY_DIR}/${ZELK_INSTALL_PLUGIN_DIR})
set(ZELK_HELPER_DIR ${CMAKE_BINARY_DIR}/${ZELK_INSTALL_HELPER_DIR})
set(ZELK_DATA_DIR ${CMAKE_BINARY_DIR}/${ZELK_INSTALL_DATA_DIR})

add_custom_target(programs)

# Every program and helper made by the two functions below is listed in the global property
# ZELK_PROGRAMS, so the command-line convention's test can check that it covers each.

# zelk_program(target): one of the programs a user runs.
function(zelk_program target)
  set_property(GLOBAL APPEND PROPERTY ZELK_PROGRAMS ${target})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZELK_PROGRAM_DIR})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(programs ${target})
endfunction()

# zelk_helper(target): a tool a program runs, not run by the user.
function(zelk_helper target)
  set_property(GLOBAL APPEND PROPERTY ZELK_PROGRAMS ${target})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZELK_HELPER_DIR})
  install(TARGETS ${target} RUNTIME DESTINATION ${ZELK_INSTALL_HELPER_DIR})
endfunction()
