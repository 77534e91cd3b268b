# Run by ctest: lists the suites of VELTO_SUITES_PROGRAM into VELTO_SUITES_FILE
# (when the program is newer than the list) and adds one test per group of up
# to four suites, named after them joined by "+".
#
# A case that skips (GTEST_SKIP) makes its program exit 77, which
# SKIP_RETURN_CODE turns into a skipped test. Suites of a source that can
# skip (VELTO_SUITES_SOURCES names the program's sources) are grouped only
# with suites of the same source, so a skip marks no suite of another file.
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
  # The suites each source that can skip (GTEST_SKIP) defines, one list per
  # source; each suite goes to the group of its source's number, or to "all"
  # when no such source defines it. A typed or parameterised suite is
  # listed as "Prefix/Suite" or "Suite/0"; its name in the source is the
  # last part that is not a number.
  set(skipping_sources 0)
  foreach(source IN LISTS VELTO_SUITES_SOURCES)
    if(NOT source MATCHES "\\.cpp$" OR NOT EXISTS "${source}")
      continue()
    endif()
    file(READ "${source}" text)
    if(NOT text MATCHES "GTEST_SKIP")
      continue()
    endif()
    math(EXPR skipping_sources "${skipping_sources} + 1")
    string(REGEX MATCHALL "TEST[A-Z_]*\\([ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*" defined "${text}")
    set(velto_skipping_${skipping_sources} "")
    foreach(definition IN LISTS defined)
      string(REGEX REPLACE ".*[( \t\r\n]" "" defined_suite "${definition}")
      list(APPEND velto_skipping_${skipping_sources} "${defined_suite}")
    endforeach()
  endforeach()
  set(kinds "all")
  set(velto_group_all "")
  foreach(suite IN LISTS suites)
    string(REGEX REPLACE "/[0-9]+$" "" bare "${suite}")
    string(REGEX REPLACE "^.*/" "" bare "${bare}")
    set(kind "all")
    set(index 0)
    while(index LESS skipping_sources)
      math(EXPR index "${index} + 1")
      # list(FIND), not IN_LIST: ctest reads this file under old policies.
      list(FIND velto_skipping_${index} "${bare}" found)
      if(NOT found EQUAL -1)
        set(kind "${index}")
        break()
      endif()
    endwhile()
    list(FIND kinds "${kind}" found)
    if(found EQUAL -1)
      list(APPEND kinds "${kind}")
      set(velto_group_${kind} "")
    endif()
    list(APPEND velto_group_${kind} "${suite}")
  endforeach()
  set(content "")
  foreach(kind IN LISTS kinds)
    list(LENGTH velto_group_${kind} count)
    set(first 0)
    while(first LESS count)
      list(SUBLIST velto_group_${kind} ${first} ${velto_suites_per_process} group)
      math(EXPR first "${first} + ${velto_suites_per_process}")
      list(JOIN group "+" name)
      list(JOIN group ".*:" filter)
      string(APPEND content
        "add_test([==[${name}]==] [==[${VELTO_SUITES_PROGRAM}]==] [==[--gtest_filter=${filter}.*]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${VELTO_SUITES_DIR}]==] "
        "LABELS [==[${VELTO_SUITES_LABELS}]==] SKIP_RETURN_CODE 77)\n")
    endwhile()
  endforeach()
  file(WRITE "${VELTO_SUITES_FILE}" "${content}")
endif()
include("${VELTO_SUITES_FILE}")
