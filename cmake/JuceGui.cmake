# zelk_juce: the JUCE 7 modules the control panel uses, from Debian's juce-modules-source,
# compiled once into one static library that the program and its tests share. The settings
# below are PUBLIC: every translation unit that includes a JUCE header must see the same ones.
if(TARGET zelk_juce)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(ZELK_JUCE_DEPS REQUIRED IMPORTED_TARGET freetype2 libpng libjpeg zlib)

set(ZELK_JUCE_MODULES_DIR /usr/share/juce/modules CACHE PATH "JUCE modules folder")
set(zelk_juce_modules juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra)

set(zelk_juce_sources)
set(zelk_juce_available)
foreach(module IN LISTS zelk_juce_modules)
  list(APPEND zelk_juce_sources ${ZELK_JUCE_MODULES_DIR}/${module}/${module}.cpp)
  list(APPEND zelk_juce_available JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()

add_library(zelk_juce STATIC ${zelk_juce_sources})
# Framework code: its own warnings are not ours to fix.
target_compile_options(zelk_juce PRIVATE -w)
target_include_directories(zelk_juce SYSTEM PUBLIC ${ZELK_JUCE_MODULES_DIR})
target_compile_definitions(zelk_juce PUBLIC
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=1
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  # The start-up alerts are modal message boxes that wait for the user.
  JUCE_MODAL_LOOPS_PERMITTED=1
  # An exception never leaves a message, timer or window callback: the framework hands it to the
  # application (JUCEApplicationBase::unhandledException) and goes on.
  JUCE_CATCH_UNHANDLED_EXCEPTIONS=1
  JUCE_USE_XSHM=1
  ${zelk_juce_available}
  $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>
)
target_link_libraries(zelk_juce PUBLIC PkgConfig::ZELK_JUCE_DEPS Threads::Threads ${CMAKE_DL_LIBS} rt)
