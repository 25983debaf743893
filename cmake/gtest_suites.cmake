# gtest_suites.cmake: run after a test executable is linked. Lists its tests and writes one
# ctest entry per test suite, so a suite's tests share one process start (the sanitizer
# builds take a good part of a second to start) while a failing test still shows by name in
# gtest's output.
#   -DEXE=<executable> -DNAME=<prefix of the entry names> -DOUT=<file to write>
#   -DTIMEOUT=<seconds per suite> -DENV=<NAME=value given to every entry>
include(${CMAKE_CURRENT_LIST_DIR}/test_costs.cmake)
# Suites that each drive an accessibility desktop of their own disturb one another when they
# run at once (the pointer tests miss their element), so ctest runs them one at a time.
set(yw_desktop_suites yw_daemon_test.DesktopTools yw_e2e_test.ComputerDesktop)
execute_process(COMMAND "${EXE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error RESULT_VARIABLE listed
                TIMEOUT 60)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "cannot list the tests of ${EXE}: ${listed}\n${listing}${listing_error}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(text "")
set(count 0)
# One entry: its name and its gtest filter, at the cost of `suite`.
macro(yw_entry entry filter suite)
  yw_test_cost("${NAME}.${suite}" cost)
  if(cost)
    set(cost " COST ${cost}")
  endif()
  list(FIND yw_desktop_suites "${NAME}.${suite}" desktop)
  if(desktop GREATER_EQUAL 0)
    string(APPEND cost " RESOURCE_LOCK desktop")
  endif()
  string(APPEND text
    "add_test([==[${entry}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==] --gtest_brief=1)\n"
    "set_tests_properties([==[${entry}]==] PROPERTIES TIMEOUT ${TIMEOUT}${cost} ENVIRONMENT [==[${ENV}]==])\n")
  math(EXPR count "${count} + 1")
endmacro()
set(split FALSE)
foreach(line IN LISTS lines)
  # A suite line stands at the start: "Suite." or "Instance/Suite.", maybe with a comment; its
  # tests follow indented ("  Test" or "  Test/0  # GetParam() = 1").
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(FIND yw_split_suites "${NAME}.${suite}" split_at)
    if(split_at GREATER_EQUAL 0)
      set(split TRUE)
    else()
      set(split FALSE)
      yw_entry("${NAME}.${suite}" "${suite}.*" "${suite}")
    endif()
  elseif(split AND line MATCHES "^  ([^ ]+)( .*)?$")
    yw_entry("${NAME}.${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}" "${suite}")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${EXE} lists no tests")
endif()
file(WRITE "${OUT}" "${text}")
