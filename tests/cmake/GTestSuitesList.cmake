# Run by ctest: lists the suites of VELTO_SUITES_PROGRAM into VELTO_SUITES_FILE
# (when the program is newer than the list) and adds one test per group of up
# to four suites, named after them joined by "+".
#
# Starting a sanitized test program costs about as much CPU as most of its
# suites take to run, so suites share a process four at a time: on two cores
# that is minutes of a run. Groups follow the program's own order, so a suite
# always runs beside the same neighbours.
set(velto_suites_per_process 4)
if(NOT EXISTS "${VELTO_SUITES_PROGRAM}")
  get_filename_component(missing "${VELTO_SUITES_PROGRAM}" NAME)
  add_test(${missing}_NOT_BUILT ${missing}_NOT_BUILT)
  return()
endif()

if(NOT EXISTS "${VELTO_SUITES_FILE}" OR
   NOT "${VELTO_SUITES_FILE}" IS_NEWER_THAN "${VELTO_SUITES_PROGRAM}" OR
   NOT "${VELTO_SUITES_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  execute_process(COMMAND "${VELTO_SUITES_PROGRAM}" --gtest_list_tests
                  WORKING_DIRECTORY "${VELTO_SUITES_DIR}"
                  TIMEOUT 120
                  OUTPUT_VARIABLE listing
                  ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${VELTO_SUITES_PROGRAM} failed (${status}):\n${listing}${errors}")
  endif()
  # Suites are the unindented lines ending in "." (typed and parameterised
  # ones carry a "/" and a trailing comment); cases are indented below them.
  # A case under a line not taken for a suite would silently never run, so
  # it stops the run instead.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  ")
      if(suite STREQUAL "")
        message(FATAL_ERROR "${VELTO_SUITES_PROGRAM} lists a case outside any suite: ${line}")
      endif()
    elseif(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
        continue()
      endif()
      list(APPEND suites "${suite}")
    else()
      set(suite "")
    endif()
  endforeach()
  set(content "")
  list(LENGTH suites count)
  set(first 0)
  while(first LESS count)
    list(SUBLIST suites ${first} ${velto_suites_per_process} group)
    math(EXPR first "${first} + ${velto_suites_per_process}")
    list(JOIN group "+" name)
    list(JOIN group ".*:" filter)
    string(APPEND content
      "add_test([==[${name}]==] [==[${VELTO_SUITES_PROGRAM}]==] [==[--gtest_filter=${filter}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${VELTO_SUITES_DIR}]==] "
      "LABELS [==[${VELTO_SUITES_LABELS}]==])\n")
  endwhile()
  file(WRITE "${VELTO_SUITES_FILE}" "${content}")
endif()
include("${VELTO_SUITES_FILE}")
