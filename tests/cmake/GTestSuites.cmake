# Registers a GoogleTest program with CTest as one test per suite.
#
# Every test process maps the host's sanitized shared libraries and applies
# their relocations (millions with ASan and UBSan), which costs most of a
# second on a small machine. One process per case spent more time starting
# than testing, so each suite runs its cases in one process; the suites still
# run in parallel with each other.
#
# Like gtest_discover_tests in PRE_TEST mode, the suites are listed when ctest
# starts, and again only after the program was rebuilt.
#
# A program whose cases skipped for want of something (GTEST_SKIP) exits 77,
# and CTest reports its test as skipped. So that a skip never hides suites
# that ran, the suites of a source file that can skip share processes only
# with each other.
set(VELTO_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesList.cmake)

function(velto_gtest_suites target)
  cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
  set(stem "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(include_file "${stem}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VELTO_SUITES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(VELTO_SUITES_FILE [==[${stem}_suites.cmake]==])
set(VELTO_SUITES_LABELS [==[${ARG_LABELS}]==])
set(VELTO_SUITES_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(VELTO_SUITES_SOURCES [==[$<TARGET_PROPERTY:${target},SOURCES>]==])
include([==[${VELTO_GTEST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
