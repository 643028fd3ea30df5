include(GoogleTest)

# morvane_add_tests(<library> <dir> [LABEL <label>] [LIBS <extra libs>...])
#
# Every <dir>/*_test.cpp becomes its own test program, linked with the
# library, GoogleTest and the shared test support, so that one broken test
# file never stops the others from building. Files named *_threads_test.cpp
# hold the concurrency tests that the ThreadSanitizer build runs; the others
# are unit tests (or end-to-end tests, with LABEL e2e).
function(morvane_add_tests lib dir)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(_src IN LISTS _tests)
    get_filename_component(_name ${_src} NAME_WE)
    if(_name MATCHES "_threads_test$")
      set(_label threads)
    else()
      set(_label ${ARG_LABEL})
    endif()
    if(MORVANE_TESTS STREQUAL "threads" AND NOT _label STREQUAL "threads")
      continue()
    endif()
    if(MORVANE_TESTS STREQUAL "unit" AND _label STREQUAL "e2e")
      continue()
    endif()
    # The playback timing tests measure a real-time stream thread against
    # the paced test device for a minute; with every CPU busy running other
    # tests the device underruns and the measurement says nothing. They
    # run alone.
    set(_serial)
    if(_name MATCHES "^playback_")
      set(_serial RUN_SERIAL TRUE)
    endif()
    add_executable(${_name} ${_src})
    target_link_libraries(${_name} PRIVATE ${lib} morvane_test_support ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main morvane_warnings)
    gtest_discover_tests(${_name}
      PROPERTIES LABELS ${_label} ${_serial}
      DISCOVERY_TIMEOUT 60
      DISCOVERY_MODE PRE_TEST)
  endforeach()
endfunction()
